#!/usr/bin/env bash
# The documents follow the programs: every option a program's --help lists is in its man page,
# and the agent's options, environment variables and device keys are in the README as well.
# Usage: documents_test.sh SOURCE_DIR AGENT MODBUS_SIM GATEWAY_SIM
set -euo pipefail
source_dir=$1
shift
failures=0

# The long options of a program's --help, one per line.
options_of() {
  { "$1" --help 2>&1 || true; } | grep -oE '^ +(-[a-zA-Z], )?--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z][a-z0-9-]*' |
    sort -u
}

missing() {
  echo "$1"
  failures=$((failures + 1))
}

for program in "$@"; do
  name=$(basename "$program")
  page="$source_dir/packaging/$name.1"
  options=$(options_of "$program")
  [ -n "$options" ] || missing "$name: --help lists no option"
  for option in $options; do
    grep -qF -- "${option//-/\\-}" "$page" || missing "$name: $option is not in $name.1"
    if [ "$name" = modbus-tcp ]; then
      grep -qF -- "\`$option" "$source_dir/README.md" || missing "$name: $option is not in the README"
      variable="MODBUS_$(echo "${option#--}" | tr a-z A-Z)"
      # Every option but --help is a key, and so a variable too.
      if [ "$option" != --help ]; then
        grep -qF -- "\`$variable\`" "$source_dir/README.md" || missing "$variable is not in the README"
        grep -qF -- "${variable//-/\\-}" "$page" || missing "$variable is not in $name.1"
      fi
    fi
  done
done
[ "$failures" -eq 0 ] || { echo "$failures missing"; exit 1; }
echo "every option is documented"
