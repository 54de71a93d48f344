#!/usr/bin/env bash
# Fails when a function of the agent, its tools or its benchmarks (tests and fakes aside) runs over
# MAX lines, 60 by default, counted from its first line to its closing brace.
# Usage: check_function_length.sh SOURCE_ROOT
set -euo pipefail
root=${1:?usage: check_function_length.sh SOURCE_ROOT}
max=${MAX:-60}
cd "$root"
mapfile -t files < <(find base agentkit modbus device agent tools bench main.cpp -name '*.cpp' -o -name '*.h' |
                     grep -v -e '_test\.cpp$' -e '/testing/' | sort)
long=$(ctags --sort=no --output-format=json --c++-kinds=f --fields=+ne -o - "${files[@]}" |
       python3 -c '
import json, sys
limit = int(sys.argv[1])
for line in sys.stdin:
    tag = json.loads(line)
    if "end" not in tag:
        continue
    length = tag["end"] - tag["line"] + 1
    if length > limit:
        print("%s:%d: %s has %d lines" % (tag["path"], tag["line"], tag["name"], length))
' "$max")
if [[ -n $long ]]; then
  echo "$long"
  echo "function length: $(wc -l <<<"$long") function(s) over $max lines" >&2
  exit 1
fi
echo "function length: none over $max lines"
