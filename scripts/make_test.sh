#!/usr/bin/env bash
# The body of `make test`: builds the three trees the Makefile configured
# and runs their suites, overlapping what does not depend on each other so
# that the cores idle neither at the end of a build nor at the end of a
# suite.
#
#   scripts/make_test.sh
#
# The release tree builds first, on three quarters of the jobs, and beside
# it the thread-sanitizer tree on the last quarter (about three minutes
# from a fresh clone on 16 cores; the thread-sanitizer tree is the smaller
# and ends first, and its suite runs then). Then, side by side:
#   - the sanitizer tree builds on every job at a lower priority (nice 5);
#     with its suite after it, it is most of the time of `make test`;
#   - the release suite (the program's own runs: end to end, hostile, the
#     field sweep; minutes of waiting on slots and peers) runs on a quarter
#     of the test jobs, its clocks ahead of the compilers for the cores.
# The sanitizer suite runs once its tree is built, on one and a half times
# the test jobs: a third of its time is end-to-end runs that mostly wait on
# slots and peers, and the cores left idle at the job count end it in
# about three quarters of the time. The quarters keep a 16-job run within
# 24 GB: the sanitizer build peaks near 18 GB at 16 jobs, and the release
# suite takes about 12 GB at 16 jobs (anvil, node and a proxy a run), 3 GB
# at 4.
#
# Each step writes its own log (build/<tree>/make_test.build.log and
# make_test.ctest.log); the steps' ends are printed as they come, and a
# failed step prints its log's failures and names its tree. A tree that
# does not build stops every step; a suite that fails lets the others
# finish. The exit code is 0 only if every step passed.
#
# Environment (the Makefile sets them): JOBS (build jobs), TEST_JOBS (ctest
# jobs), TESTDATA (the official vectors; without them the suites run
# everything but the label `vectors`).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

JOBS=${JOBS:-$(nproc)}
TEST_JOBS=${TEST_JOBS:-$(nproc)}
TESTDATA=${TESTDATA:-$(cd .. && pwd)/shared/testdata}
start=$SECONDS

declare -A pid_of start_of log_of after_of cmd_of state_of
order=()
failed=()

say() { printf '== [%s] %s\n' "$(elapsed $((SECONDS - start)))" "$*"; }
elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# plan <name> <after> <log> <command...>: a step that starts once the step
# <after> has passed ("" for at once).
plan() {
  local name=$1
  order+=("$name")
  after_of[$name]=$2
  log_of[$name]=$3
  shift 3
  cmd_of[$name]=$(printf '%q ' "$@")
  state_of[$name]=waiting
}
build() {
  local tree=$1 after=$2 prio=$3
  shift 3
  plan "build $tree" "$after" "build/$tree/make_test.build.log" nice -n "$prio" cmake --build "build/$tree" "$@"
}
suite() {
  local tree=$1
  local args=(--output-on-failure -j"$2")
  if [[ ! -d $TESTDATA ]]; then
    args+=(-LE vectors)
  fi
  plan "ctest $tree" "build $tree" "build/$tree/make_test.ctest.log" ctest --test-dir "build/$tree" "${args[@]}"
}

# Each step runs in a process group of its own, so that stopping it stops
# its compilers and test processes too.
launch() {
  local name=$1 log=${log_of[$1]}
  mkdir -p "$(dirname "$log")"
  set -m
  eval "${cmd_of[$name]}" >"$log" 2>&1 &
  set +m
  pid_of[$name]=$!
  start_of[$name]=$SECONDS
  state_of[$name]=running
  say "$name: started (log: $log)"
}

stop_all() {
  local pids=()
  for name in "${order[@]}"; do
    if [[ ${state_of[$name]} == running ]]; then
      kill -TERM -- "-${pid_of[$name]}" 2>/dev/null
      state_of[$name]=stopped
      pids+=("${pid_of[$name]}")
    fi
  done
  [[ ${#pids[@]} -gt 0 ]] && wait "${pids[@]}" 2>/dev/null
}
trap 'echo; say "interrupted: stopping every step"; kill "${progress_pid:-}" 2>/dev/null; stop_all; exit 130' INT TERM

# What a failed step's log says: a build's failed commands and errors, a
# suite's output without the lines of the tests that passed.
show_failure() {
  local name=$1 log=${log_of[$1]}
  echo "---- $name failed; from $log:"
  case $name in
    build*)
      if grep -q '^FAILED:' "$log"; then
        grep -E -A40 '^FAILED:' "$log" | head -200
      else
        tail -50 "$log"
      fi
      ;;
    *) grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -400 ;;
  esac
  echo "----"
}

finish() {
  local name=$1 rc=$2 log=${log_of[$1]}
  local took
  took=$(elapsed $((SECONDS - start_of[$name])))
  if [[ $rc -eq 0 ]]; then
    state_of[$name]=passed
    case $name in
      ctest*) say "$name: passed in $took ($(grep -E 'tests passed' "$log" | tail -1))" ;;
      *)
        # Without -Werror a warning does not stop the build: say that the
        # log has some, since the build's output is not on the terminal.
        local warnings
        warnings=$(grep -c 'warning:' "$log")
        if [[ $warnings -gt 0 ]]; then
          say "$name: done in $took (compiler warnings in its log: $warnings)"
        else
          say "$name: done in $took"
        fi
        ;;
    esac
  else
    state_of[$name]=failed
    failed+=("$name")
    say "$name: FAILED (exit $rc) after $took"
    show_failure "$name"
  fi
}

# The plan (see the top of this file).
quarter=$((JOBS / 4 > 0 ? JOBS / 4 : 1))
test_quarter=$((TEST_JOBS / 4 > 2 ? TEST_JOBS / 4 : TEST_JOBS < 2 ? TEST_JOBS : 2))
build release "" 0 -j"$((JOBS - quarter > 0 ? JOBS - quarter : 1))"
build tsan "" 0 -j"$quarter" --target svp_tsan_tests
build asan "build release" 5 -j"$JOBS"
suite release "$test_quarter"
suite tsan "$test_quarter"
suite asan "$((TEST_JOBS * 3 / 2 > 0 ? TEST_JOBS * 3 / 2 : 1))"

# Every two minutes, where the running steps are (the last progress line
# of each one's log), so that a long build is not a silent one.
running_list=build/.make_test.running
progress() {
  # The nap ends with the loop, not two minutes later on an open terminal
  # or pipe.
  local nap
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  while :; do
    sleep 120 &
    nap=$!
    wait "$nap"
    local line="" name log at
    while IFS='|' read -r name log; do
      [[ -f $log ]] || continue
      at=$(tail -c 4096 "$log" | grep -o -E '^\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test' | tail -1)
      at=${at% Test}
      [[ -n $at ]] && line+=" $name ${at// /};"
    done <"$running_list"
    [[ -n $line ]] && say "progress:${line%;}"
  done
}

if [[ ! -d $TESTDATA ]]; then
  say "vector suites not run: $TESTDATA is missing (official test vectors live beside the repository)"
fi
# The logs of an earlier run would read as this run's progress.
for name in "${order[@]}"; do
  rm -f "${log_of[$name]}"
done
mkdir -p build
: >"$running_list"
progress &
progress_pid=$!
while :; do
  running=0
  for name in "${order[@]}"; do
    if [[ ${state_of[$name]} == waiting ]]; then
      dep=${after_of[$name]}
      if [[ -z $dep || ${state_of[$dep]} == passed ]]; then
        launch "$name"
      elif [[ ${state_of[$dep]} == failed || ${state_of[$dep]} == skipped ]]; then
        state_of[$name]=skipped
      fi
    fi
    [[ ${state_of[$name]} == running ]] && running=$((running + 1))
  done
  for name in "${order[@]}"; do
    [[ ${state_of[$name]} == running ]] && echo "$name|${log_of[$name]}"
  done >"$running_list"
  ((running > 0)) || break
  done_pid=
  wait -n -p done_pid
  rc=$?
  for name in "${order[@]}"; do
    if [[ ${state_of[$name]} == running && ${pid_of[$name]} == "$done_pid" ]]; then
      finish "$name" "$rc"
      # A tree that does not build leaves nothing worth waiting for.
      if [[ $rc -ne 0 && $name == build* ]]; then
        say "stopping every step"
        stop_all
      fi
    fi
  done
done

kill "$progress_pid" 2>/dev/null
rm -f "$running_list"
if [[ ${#failed[@]} -gt 0 ]]; then
  say "make test FAILED: ${failed[*]}"
  exit 1
fi
say "make test passed: every tree built, every suite passed"
