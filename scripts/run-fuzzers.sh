#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a short while, each from its corpus
# under fuzz/corpus/<name> (seed inputs kept in the repository).
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
status=0
for src in "$root"/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  bin="$build/fuzz/$name"
  [ -x "$bin" ] || { echo "missing fuzzer $bin"; exit 1; }
  work=$(mktemp -d)
  corpus_args=("$work")
  [ -d "$root/fuzz/corpus/$name" ] && corpus_args+=("$root/fuzz/corpus/$name")
  echo "== fuzz $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/" "${corpus_args[@]}" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$work/log" | tail -n 2 || true
  fi
  rm -rf "$work"
done
exit $status
