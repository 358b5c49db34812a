#!/bin/sh
# small_disk.sh SIZE FREE COMMAND...: runs COMMAND in ./disk, a tmpfs of SIZE
# bytes with only about FREE bytes left free, in a mount namespace of its
# own; afterwards copies what COMMAND left in disk/ to ./after/, so that it
# can be checked once the namespace (and the tmpfs) are gone. Exits with
# COMMAND's status; 125 when no namespace can be had.
size=$1 free=$2
shift 2
mkdir -p disk after || exit 125
if [ "$(id -u)" -eq 0 ]; then flags=-m; else flags=-rm; fi
exec unshare $flags sh -c '
  size=$1 free=$2
  shift 2
  mount -t tmpfs -o size="$size" kelm-small-disk disk || exit 125
  cd disk || exit 125
  head -c $((size - free)) /dev/zero > .filler 2>/dev/null
  "$@"
  status=$?
  rm -f .filler
  cp -a . ../after/ || exit 125
  exit $status
' sh "$size" "$free" "$@"
