#!/usr/bin/env bash
# Fails when an include crosses a layer the wrong way: base/ knows no other layer, modbus/ knows
# no agent framework, device/ speaks no gateway messages and reports only through its own sink,
# agentkit/ knows no Modbus, device or agent. Usage: check_layers.sh SOURCE_ROOT
set -euo pipefail
root=${1:?usage: check_layers.sh SOURCE_ROOT}
cd "$root"

# folder | include pattern it must not use (extended regex on the quoted path) | why
rules=(
  'base|(^|/)(agentkit|modbus|device|agent|tools)/|base is under every layer'
  'base|\.pb\.h$|base is under every layer'
  'modbus|(^|/)(agentkit|device|agent|tools)/|modbus is a Modbus library of its own'
  'modbus|\.pb\.h$|modbus is a Modbus library of its own'
  'device|(^|/)(agent|tools)/|device is under the agent'
  'device|(^|/)gateway/|(^|/)common\.pb\.h$|device speaks its own types, not gateway messages'
  'device|(^|/)agentkit/(link/|service\.h$)|device reports through its own sink, not the gateway service'
  'agentkit|(^|/)(modbus|device|agent|tools)/|the framework knows nothing of Modbus'
)

violations=0
for rule in "${rules[@]}"; do
  folder=${rule%%|*}
  rest=${rule#*|}
  why=${rest##*|}
  pattern=${rest%|*}
  [[ -d $folder ]] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    included=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
    if [[ $included =~ $pattern ]]; then
      echo "$file includes \"$included\": $why"
      violations=$((violations + 1))
    fi
  done < <(grep -rHE '^\s*#\s*include "' --include='*.h' --include='*.cpp' "$folder" || true)
done
if ((violations > 0)); then
  echo "layering: $violations include(s) cross a layer the wrong way" >&2
  exit 1
fi
echo "layering: ok"
