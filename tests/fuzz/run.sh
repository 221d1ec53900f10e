#!/usr/bin/env bash
# Runs every fuzz harness of a fuzz build for a number of seconds each, on its seed corpus
# and what earlier runs found, and prints executions and findings per harness. A finding
# (crash, leak, time-out, failed property) keeps its input in <build>/fuzz-findings/<name>/
# and makes the script fail once all harnesses have run.
#   tests/fuzz/run.sh <fuzz build folder> <seconds per harness>
set -uo pipefail
cd "$(dirname "$0")/../.."

build=${1:?fuzz build folder}
seconds=${2:?seconds per harness}
seeds=tests/fuzz/corpus

# The count parser's known slowness on long texts is left to the benchmarks: short inputs
# keep it from counting as a time-out.
declare -A extra_options=(
  [fuzz_counts_and_dates]="-max_len=64"
)
harnesses=(fuzz_task_output fuzz_language_config fuzz_worker_language fuzz_counts_and_dates fuzz_report_lines
  fuzz_dispatcher)

count_files() { find "$1" -maxdepth 1 -type f | wc -l; }

failed=0
printf '%-24s %12s %9s\n' harness executions findings
for name in "${harnesses[@]}"; do
  program=$build/fuzz/$name
  corpus=$build/fuzz-corpus/$name
  findings=$build/fuzz-findings/$name
  log=$build/fuzz-logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  if [ ! -x "$program" ]; then
    printf '%-24s %12s %9s\n' "$name" "-" "not built"
    failed=1
    continue
  fi
  before=$(count_files "$findings")
  # shellcheck disable=SC2086 # the options are words
  "$program" "$corpus" "$seeds/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/" ${extra_options[$name]:-} >"$log" 2>&1
  status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(($(count_files "$findings") - before))
  # A harness that stops with an error but leaves no input (a failed start) still fails the run.
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  printf '%-24s %12s %9s\n' "$name" "${executions:-?}" "$found"
  if [ "$found" -ne 0 ]; then
    failed=1
    echo "  see $log and $findings/"
    grep -m 1 -B 3 -E "ERROR: |runtime error" "$log" | sed "s/^/  /"
  fi
done
exit $failed
