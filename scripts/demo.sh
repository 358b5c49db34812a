#!/usr/bin/env bash
# Installs what is missing, builds Kelm, and shows it at work: the version
# report, the settings a demo startup file and the command line apply (the
# debug trace prints every setting as it is made), and a mirror of the
# bundled demo site served on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
kelm="$PWD/${BUILD_DIR:-build}/kelm"

demo_dir=$(mktemp -d)
server_pid=
cleanup_demo() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$demo_dir"
}
trap cleanup_demo EXIT
# Every run sees the same settings: no startup file but the demo's.
run_kelm() {
  (cd "$demo_dir" && env -u KELMRC -u http_proxy -u https_proxy -u ftp_proxy -u no_proxy \
     HOME="$demo_dir" SYSTEM_KELMRC=/dev/null "$kelm" "$@")
}

echo "== kelm --version"
"$kelm" --version

cat >"$demo_dir/kelmrc" <<'RC'
# A demo startup file: one setting per line, "name = value".
debug = on
tries = 3
wait = 1.5
reject = gif, jpg
dir_prefix = ~/downloads
RC
echo
echo "== startup file $demo_dir/kelmrc"
cat "$demo_dir/kelmrc"
echo
echo "== kelm --config=FILE -e 'reject = png' --no-verbose"
# No URL is given, so the run stops after the settings with "missing URL".
run_kelm --config="$demo_dir/kelmrc" -e 'reject = png' --no-verbose || true

# The demo site, served by Python's own file server on an ephemeral port.
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$PWD/demo" \
  >"$demo_dir/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$demo_dir/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo server did not start" >&2; exit 1; }

echo
echo "== kelm --no-config -r -p -k -nv -P site http://127.0.0.1:$port/"
run_kelm --no-config -r -p -k -nv -P site "http://127.0.0.1:$port/" || true
echo
echo "== files saved"
(cd "$demo_dir/site" && find . -type f | sort)
