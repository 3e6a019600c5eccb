#!/usr/bin/env bash
# The long form of the kill-loop test: the real tundro-drive and tundro-mount killed at random
# moments while a program saves and rewrites files in a mounted project, many times over, each
# run with a seed of its own (printed, so that a failing run can be run again alike), every
# check a failure.
#
#   bench/kill_loop.sh [RUNS] [KILLS_PER_RUN] [path/to/drive_mounts_tests]
#
# Defaults: 10 runs of 50 kills. Needs /dev/fuse; mounts under /var/tmp.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
kills=${2:-50}
tests=${3:-}
if [[ -z "$tests" ]]; then
  tests=$(ls -t "$root"/build/*/drive/mounts/drive_mounts_tests 2>/dev/null | head -n 1 || true)
fi
[[ -x "$tests" ]] || { echo "kill_loop: no drive_mounts_tests built (cmake --build ... --target drive_mounts_tests)" >&2; exit 2; }

failed=0
for ((run = 1; run <= runs; run++)); do
  seed=$((RANDOM * 32768 + RANDOM))
  echo "kill_loop: run $run of $runs, $kills kills, TUNDRO_KILL_SEED=$seed"
  if ! TUNDRO_KILL_HELPER=1 TUNDRO_KILL_STRICT=1 TUNDRO_KILL_ROUNDS=$kills TUNDRO_KILL_SEED=$seed E2E_LOG=1 \
      "$tests" --gtest_filter='KillLoop.*' --gtest_brief=1; then
    failed=$((failed + 1))
  fi
done
echo "kill_loop: $failed of $runs runs failed"
[[ $failed -eq 0 ]]
