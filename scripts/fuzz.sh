#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, with AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-fuzz and runs every one at once, each for a bounded time, over its seeds, its kept
# crashes and what earlier runs found.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 60 seconds each, every target
#
# A crash fails the run and is left in build-fuzz/findings/TARGET/; copy it into
# fuzz/corpus/TARGET/ so that the corpus runner of the normal suite replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build_dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DQUON_FUZZ=ON -DBUILD_TESTING=OFF \
  >/dev/null
cmake --build "$build_dir"

declare -A pids=()
while read -r name folders; do
  [[ -n $name ]] || continue
  if (($# > 0)) && [[ " $* " != *" $name "* ]]; then continue; fi
  work="$build_dir/work/$name"
  findings="$build_dir/findings/$name"
  mkdir -p "$work" "$findings"
  # shellcheck disable=SC2086  # the folders are separate words
  "$build_dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" $folders \
    >"$build_dir/fuzz-$name.log" 2>&1 &
  pids[$name]=$!
done <"$build_dir/fuzz/targets.txt"

status=0
for name in "${!pids[@]}"; do
  if wait "${pids[$name]}"; then
    echo "fuzz $name: no crash in ${seconds}s ($(grep -o 'stat::number_of_executed_units: [0-9]*' \
      "$build_dir/fuzz-$name.log" | grep -o '[0-9]*$') runs)"
  else
    status=1
    echo "fuzz $name: FAILED; log $build_dir/fuzz-$name.log, input in $build_dir/findings/$name/" >&2
    grep -E 'property broken|ERROR:|SUMMARY' "$build_dir/fuzz-$name.log" | head -5 >&2 || true
  fi
done
exit "$status"
