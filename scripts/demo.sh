#!/usr/bin/env bash
# Installs what is missing, builds Kelm, and shows it at work: the version
# report, then the settings a demo startup file and the command line apply
# (the debug trace prints every setting as it is made).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
kelm="$PWD/${BUILD_DIR:-build}/kelm"

demo_dir=$(mktemp -d)
trap 'rm -rf "$demo_dir"' EXIT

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
(cd "$demo_dir" && env -u KELMRC HOME="$demo_dir" SYSTEM_KELMRC=/dev/null \
  "$kelm" --config="$demo_dir/kelmrc" -e 'reject = png' --no-verbose) || true
