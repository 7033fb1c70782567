#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a short while, each from its corpus
# under fuzz/corpus/<name> (seed inputs kept in the repository).
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
status=0
failed=()
for src in "$root"/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  bin="$build/fuzz/$name"
  [ -x "$bin" ] || { echo "missing fuzzer $bin"; exit 1; }
  work=$(mktemp -d)
  corpus_args=("$work")
  [ -d "$root/fuzz/corpus/$name" ] && corpus_args+=("$root/fuzz/corpus/$name")
  echo "== fuzz $name for ${seconds}s"
  # An input that runs for more than 10 s is a hang (libFuzzer's own limit
  # is 20 minutes, and its check may come later still).
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/" "${corpus_args[@]}" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    # What went wrong, and the input that did it, last, where a short view
    # of the output still shows them.
    echo "== $name failed:"
    grep -E '^==[0-9]+==ERROR|ALARM|^SUMMARY|deadly signal|out-of-memory' "$work/log" | head -n 5 || true
    for unit in "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-*; do
      [ -f "$unit" ] && { echo "input ($unit):"; od -An -tx1 "$unit" | head -n 20; }
    done
    status=1
    failed+=("$name")
  else
    grep -E 'stat::number_of_executed_units|Done' "$work/log" | tail -n 2 || true
  fi
  rm -rf "$work"
done
[ $status -eq 0 ] || echo "fuzzers that failed: ${failed[*]}"
exit $status
