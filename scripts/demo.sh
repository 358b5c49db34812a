#!/usr/bin/env bash
# Installs what is missing, builds Kelm, and shows it at work on the small
# site in demo/, served on a loopback port: a mirror of the whole site
# (-m -p) into demo/out/, breadth-first through its levels and its style
# sheet's images, keeping out of what robots.txt disallows and off the link
# to a second loopback host, with its links converted for offline browsing
# (-k, the originals kept as .orig with -K, type suffixes with -E); then
# the same mirror again, which with time-stamping fetches nothing that has
# not changed.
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

echo "== kelm --version"
run_kelm --version | head -n 3
rm -rf "$out"

echo
echo "== kelm -m -k -K -p -E -nH -nv -P demo/out $site/"
run_kelm -m -k -K -p -E -nH -nv -P "$out" "$site/"

echo
echo "== files saved under demo/out/ (no private/, nothing from 127.0.0.2)"
(cd "$out" && find . -type f | sort | sed 's|^\./|    |')

echo
echo "== the same mirror again: time-stamping finds nothing newer; only robots.txt is fetched anew"
run_kelm -m -k -K -p -E -nH -P "$out" "$site/" 2>&1 | grep -E "^--|not retrieving|saved|FINISHED" || true

echo
echo "== the mirror browses offline: open file://$out/index.html in a browser"
