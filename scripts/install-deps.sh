#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kelm need; only
# those that are missing, after one `apt-get update`.
set -euo pipefail

packages=(
  # build
  g++ make cmake pkg-config
  libssl-dev zlib1g-dev libidn2-dev uuid-dev libpcre2-dev libpsl-dev publicsuffix
  gettext
  # tests
  libgtest-dev libgmock-dev python3 openssl curl socat tmux
  nginx-light lighttpd tinyproxy squid
  clang libclang-rt-14-dev
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(libbenchmark-dev aria2 hyperfine valgrind)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
