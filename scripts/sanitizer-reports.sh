# Sourced by sanitize.sh and tsan.sh: the sanitizers write their reports as
# files into one folder, so that a report from a kelm process whose exit
# status no test checked still fails the run.

# Empties the report folder $1 before a run.
reports_reset() {
  rm -rf "$1"
  mkdir -p "$1"
}

# reports_check DIR NAME LINES KIND: prints the first LINES lines of each
# report in DIR under the heading "NAME: N KIND report(s):"; fails when
# there is one.
reports_check() {
  local dir=$1 name=$2 lines=$3
  shopt -s nullglob
  local found=("$dir"/*)
  [ ${#found[@]} -eq 0 ] && return 0
  echo "$name: ${#found[@]} $4 report(s):" >&2
  local f
  for f in "${found[@]}"; do
    echo "---- $f" >&2
    head -n "$lines" "$f" >&2
  done
  return 1
}
