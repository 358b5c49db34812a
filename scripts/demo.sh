#!/usr/bin/env bash
# Installs what is missing, builds Kelm, and shows it at work on the small
# site in demo/, served on a loopback port: a few downloads with the normal
# progress output into demo/out/, then the same URLs again with
# time-stamping, which fetches nothing that has not changed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
kelm="$PWD/${BUILD_DIR:-build}/kelm"
out="$PWD/demo/out"

work=$(mktemp -d)
server_pid=
cleanup_demo() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup_demo EXIT

# Every run sees the same settings: no startup file, no proxy.
run_kelm() {
  env -u KELMRC -u http_proxy -u https_proxy -u ftp_proxy -u no_proxy \
    HOME="$work" SYSTEM_KELMRC=/dev/null "$kelm" "$@"
}

# The demo site, served by Python's own file server on an ephemeral port.
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$PWD/demo" \
  >"$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo server did not start" >&2; exit 1; }
site="http://127.0.0.1:$port"
urls=("$site/index.html" "$site/about.html" "$site/style.css" "$site/logo.svg" "$site/docs/notes.txt")

echo "== kelm --version"
run_kelm --version | head -n 3
rm -rf "$out"

echo
echo "== kelm -P demo/out ${urls[*]}"
run_kelm -P "$out" "${urls[@]}"

echo
echo "== again with -N (time-stamping): nothing has changed, nothing is fetched"
run_kelm -N -P "$out" "${urls[@]}" 2>&1 | grep -E "^--|no newer|saved" || true

echo
echo "== files saved under demo/out/"
(cd "$out" && find . -type f | sort | sed 's|^\./|    |')
