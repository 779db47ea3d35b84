#!/usr/bin/env bash
# Runs each fuzz target built in BUILD_DIR for SECONDS (default 60), one after
# another, starting from the inputs kept in corpus/<target>. Inputs found on
# the way go to BUILD_DIR/corpus/<target>, crashes to BUILD_DIR/crashes/.
# Prints executions and findings per target; fails when anything was found.
# Usage: run.sh BUILD_DIR [SECONDS] [TARGET]...
set -euo pipefail

build=$1
seconds=${2:-60}
shift $(($# >= 2 ? 2 : 1))
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/tools/windows/test/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build/crashes"
summary=()
failed=0
for target in "${targets[@]}"; do
  work=$build/corpus/$target
  mkdir -p "$work"
  log=$build/fuzz_$target.log
  echo "fuzz: $target for $seconds s" >&2
  status=0
  "$bin/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=1024 \
    -artifact_prefix="$build/crashes/$target-" "$work" "$here/corpus/$target" >"$log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(grep -c 'Test unit written to' "$log" || true)
  summary+=("$(printf '%-14s %12s executions  %5s inputs  %s finding(s)' "$target" "${runs:-?}" \
    "$(find "$work" -type f | wc -l)" "$found")")
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    grep -m 5 -E 'invariant does not hold|ERROR: |runtime error|Test unit written' "$log" >&2 || true
  fi
done
printf '%s\n' "${summary[@]}"
exit $failed
