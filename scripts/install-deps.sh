#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kelm need; only
# those that are missing, after one `apt-get update`.
set -euo pipefail

packages=(
  # build
  g++ make cmake pkg-config
  libssl-dev zlib1g-dev libidn2-dev uuid-dev libpcre2-dev libpsl-dev publicsuffix
  libbrotli-dev libzstd-dev libhiredis-dev
  gettext
  # tests
  libgtest-dev libgmock-dev python3 openssl curl socat tmux brotli zstd
  nginx-light lighttpd tinyproxy squid vsftpd python3-pyftpdlib redis-server
  clang libclang-rt-14-dev
  # independent readers of mirrors, pages and archives; the manual page
  nodejs chromium-headless-shell jq groff man-db
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(libbenchmark-dev aria2 httrack hyperfine valgrind strace)
fi

# The node packages the tests read output with (tests/node/package.json),
# installed beside that file from the lock, never globally.
install_node_packages() {
  local dir=tests/node
  # npm ci writes node_modules/.package-lock.json last: without it the
  # directory is empty or half installed.
  local done_mark="$dir/node_modules/.package-lock.json"
  if [ ! -f "$done_mark" ] || [ "$dir/package-lock.json" -nt "$done_mark" ]; then
    echo "Installing node packages into $dir"
    (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
    touch "$done_mark"
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  install_node_packages
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_node_packages
