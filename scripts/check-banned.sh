#!/usr/bin/env bash
# Fails when the program's sources call a C function that reads or writes
# without a bound, or parses numbers without range checks.
set -euo pipefail
cd "$(dirname "$0")/.."
hits=$(grep -nE '(^|[^_[:alnum:]])(atoi|atol|atoll|sscanf|strcpy|strcat|sprintf|vsprintf|gets)[[:space:]]*\(' \
         src/*.cpp src/*.h src/app/*.cpp || true)
if [ -n "$hits" ]; then
  echo "Unbounded or unchecked C calls in src/ (use snprintf, std::from_chars, std::string):" >&2
  echo "$hits" >&2
  exit 1
fi
