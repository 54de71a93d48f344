#!/usr/bin/env bash
# Runs every test binary of a build whole, in a shuffled order and twice over, two binaries at a
# time. CTest runs each test in a process of its own, which hides a test that leaves
# process-wide state (the logger, the clock, a limit) behind for the next one; this run does not.
# Usage: shuffled_tests.sh BUILD_DIR
set -euo pipefail
build_dir=$1
list="$build_dir/test-binaries.txt"
[[ -s $list ]] || { echo "no test binaries listed in $list" >&2; exit 1; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() {
  local binary=$1 logs=$2 log
  log="$logs/$(basename "$binary").log"
  if (cd "$(dirname "$binary")" && timeout 900 "$binary" --gtest_shuffle --gtest_repeat=2 \
        --gtest_brief=1 >"$log" 2>&1); then
    echo "ok      $(basename "$binary")"
  else
    echo "FAILED  $(basename "$binary") (seed and output below)"
    grep -E "Note: Randomizing tests' orders with a seed of|FAILED|Failure" "$log" | head -20
    tail -40 "$log"
    return 1
  fi
}
export -f run_one

xargs -a "$list" -P 2 -I{} bash -c 'run_one "$1" "$2"' _ {} "$logs"
