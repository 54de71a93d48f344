#!/usr/bin/env bash
# The layering check: the project passes it, and each rule catches an include planted against it.
set -euo pipefail
source_root=$1
check="$source_root/scripts/check_layers.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "layering test: $*" >&2; exit 1; }

bash "$check" "$source_root" >/dev/null || fail "the project crosses a layer: $(bash "$check" "$source_root" 2>&1)"

# folder of the planted file | what it includes
planted=(
  'base|agentkit/values/native_value.h'
  'modbus|agentkit/logging/log.h'
  'modbus|base/../agentkit/utils/errors.h'
  'device|gateway/gateway.pb.h'
  'device|common.pb.h'
  'device|agentkit/service.h'
  'device/testing|agentkit/link/token.h'
  'agentkit/link|device/device.h'
  'agentkit|agent/agent.h'
)
for row in "${planted[@]}"; do
  folder=${row%%|*}
  included=${row#*|}
  tree="$scratch/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$folder"
  printf '#include "base/error.h"\n#include "%s"\n' "$included" >"$tree/$folder/planted.h"
  if output=$(bash "$check" "$tree" 2>&1); then
    fail "$folder/planted.h including \"$included\" passed the check"
  fi
  grep -qF "$folder/planted.h includes \"$included\"" <<<"$output" ||
    fail "the check did not name $folder/planted.h: $output"
done
echo "layering test: ok"
