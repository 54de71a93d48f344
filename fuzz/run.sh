#!/usr/bin/env bash
# Runs every fuzz target of a MODBUS_FUZZ build for a bounded time, each on a copy of its seeds
# in the build directory, and fails when any of them finds a crash, a leak or a hang.
#
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail

build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]}" && pwd)
seconds=${2:-30}
seeds_root=$(cd "$(dirname "$0")" && pwd)/corpus
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=()
for seeds in "$seeds_root"/*/; do
  name=$(basename "$seeds")
  work="$build/fuzz-run/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # The fuzzer adds what it finds to its corpus: never to the seeds in the repository.
  cp "$seeds"* "$work/corpus/"
  status=0
  # libFuzzer stops itself after max_total_time; the outer bound catches a run that cannot stop.
  timeout --kill-after=10 $((seconds + 60)) "$build/fuzz/${name}_fuzzer" \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log.txt" 2>&1 || status=$?
  if ((status == 0)); then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt")
    echo "fuzz $name: ok, ${runs:-?} runs in ${seconds} s, $(ls "$work/corpus" | wc -l) inputs"
  else
    echo "fuzz $name: FAILED (exit status $status), full log in $work/log.txt"
    tail -n 40 "$work/log.txt"
    for artifact in "$work"/artifacts/*; do
      [[ -e "$artifact" ]] && echo "reproduce: $build/fuzz/${name}_fuzzer $artifact"
    done
    failed+=("$name")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
  exit 1
fi
