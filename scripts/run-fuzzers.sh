#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a short while, each from its corpus
# under fuzz/corpus/<name> (seed inputs kept in the repository):
#   run-fuzzers.sh [BUILD_DIR [SECONDS [PARALLEL]]]
# A fuzzer is one process on one core, so PARALLEL of them (default: the
# number of cores) run at once; each still runs for SECONDS.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
parallel=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob

names=()
for src in "$root"/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  [ -x "$build/fuzz/$name" ] || { echo "missing fuzzer $build/fuzz/$name"; exit 1; }
  names+=("$name")
done

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT

# One fuzzer's run, its output in $top/<name>/log and its verdict in
# $top/<name>/status.
fuzz_one() {
  local name=$1 work="$top/$1"
  mkdir -p "$work/corpus"
  local corpus_args=("$work/corpus")
  [ -d "$root/fuzz/corpus/$name" ] && corpus_args+=("$root/fuzz/corpus/$name")
  # An input that runs for more than 10 s is a hang (libFuzzer's own limit
  # is 20 minutes, and its check may come later still).
  if "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "${corpus_args[@]}" >"$work/log" 2>&1; then
    echo 0 >"$work/status"
  else
    echo 1 >"$work/status"
  fi
}

# What became of one fuzzer, printed when it has ended.
report() {
  local name=$1 work="$top/$1"
  echo "== fuzz $name for ${seconds}s"
  if [ "$(cat "$work/status")" = 0 ]; then
    grep -E 'stat::number_of_executed_units|Done' "$work/log" | tail -n 2 || true
    return 0
  fi
  tail -n 40 "$work/log"
  # What went wrong, and the input that did it, last, where a short view
  # of the output still shows them.
  echo "== $name failed:"
  grep -E '^==[0-9]+==ERROR|ALARM|^SUMMARY|deadly signal|out-of-memory' "$work/log" | head -n 5 || true
  for unit in "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-*; do
    [ -f "$unit" ] && { echo "input ($unit):"; od -An -tx1 "$unit" | head -n 20; }
  done
  return 1
}

echo "== ${#names[@]} fuzzers, ${seconds}s each, $parallel at a time"
failed=()
running=()  # names of the fuzzers started and not yet reported, in order
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  fuzz_one "$name" &
  running+=("$name")
done
wait
for name in "${running[@]}"; do
  report "$name" || failed+=("$name")
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzzers that failed: ${failed[*]}"; exit 1; }
