#!/usr/bin/env bash
# The body of `make test`: builds the three trees the Makefile configured
# and runs their suites, overlapping what does not depend on each other so
# that the cores idle neither at the end of a build nor at the end of a
# suite, on as many jobs as the cores and the memory free at the time allow.
#
#   scripts/make_test.sh          builds and tests
#   scripts/make_test.sh --plan   prints the job counts it would choose here
#                                 and why, and exits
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
# about three quarters of the time.
#
# Those are the counts the cores give. The memory gives its own, and a step
# runs on the smaller: what is free when it starts (MemAvailable, less a
# margin kept for what this plan does not count), less what the steps
# already running may still take, divided among the jobs of the steps that
# start together by what their jobs take (the figures below). Steps that
# start together are served in the order of the plan, the release build
# before the thread-sanitizer build and the sanitizer build before the
# release suite, each leaving the later ones their least (one job, two for
# the release suite). The first lines printed are the plan, worked out from
# the memory free at the start for the steps' usual overlaps (the
# thread-sanitizer suite beside the release build, the release suite done
# before the sanitizer suite starts). A step that finds less memory when it
# starts than the plan counted (other work started meanwhile, or a step it
# was not expected to overlap still runs) starts on fewer jobs and says so.
# A build short of jobs for want of memory is started again on more when
# they fit later (see regrow); otherwise a step keeps its count: memory
# that other work takes during a step meets the margin only.
#
# Each step writes its own log (build/<tree>/make_test.build.log and
# make_test.ctest.log); the steps' ends are printed as they come, and a
# failed step prints its log's failures and names its tree. A tree that
# does not build stops every step; a suite that fails lets the others
# finish. The exit code is 0 only if every step passed.
#
# Environment:
#   JOBS        build jobs (the Makefile passes it only when given): the
#               builds run on the counts above from it, whatever the memory
#   TEST_JOBS   ctest jobs, the same for the suites
#   TESTDATA    the official vectors; without them the suites run
#               everything but the label `vectors`
#   MEM_AVAILABLE_GB, CORES   stand in for the memory free at the start (in
#               GB, e.g. 11.8) and the number of cores, to see the plan of
#               another machine: MEM_AVAILABLE_GB=8 CORES=16 scripts/make_test.sh --plan
#   MEMINFO     a file read in place of /proc/meminfo (for the self-test,
#               scripts/make_test_selftest.sh)
#   REGROW_SECONDS  how often a build short of jobs looks for more memory
#               (30; the self-test's is shorter)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

plan_only=
case ${1:-} in
  --plan) plan_only=1 ;;
  "") ;;
  *)
    echo "usage: $0 [--plan]" >&2
    exit 2
    ;;
esac

positive() {
  if [[ ! $2 =~ ^[0-9]+$ || $2 -lt 1 ]]; then
    echo "make test: $1=$2 is not a count of jobs (a whole number from 1)" >&2
    exit 2
  fi
}
cores=${CORES:-$(nproc)}
positive CORES "$cores"
jobs_given=${JOBS:+JOBS=$JOBS}
test_jobs_given=${TEST_JOBS:+TEST_JOBS=$TEST_JOBS}
JOBS=${JOBS:-$cores}
TEST_JOBS=${TEST_JOBS:-$cores}
positive JOBS "$JOBS"
positive TEST_JOBS "$TEST_JOBS"
TESTDATA=${TESTDATA:-$(cd .. && pwd)/shared/testdata}
start=$SECONDS

declare -A pid_of start_of log_of after_of cmd_of state_of kind_of cap_of given_of jobs_of planned_of reserve_of why_of
order=()
failed=()

say() { printf '== [%s] %s\n' "$(elapsed $((SECONDS - start)))" "$*"; }
elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# The memory the jobs of each kind of step take, in MiB: the peaks of its
# heaviest jobs, what any other job of it takes at most, and the share of
# the sum of its heaviest peaks that a real run of them at once reached
# (they do not peak at the same moment). A step on j jobs is counted at its
# j heaviest at once, at that share, and never at less than its heaviest
# job alone. Measured on 2026-12-31 on 16 cores with scripts/job_memory.py:
#   - builds: each compile alone with the compiler cache off, its peak
#     resident memory (the sources heaviest by their .ninja_log and those of
#     the consensus and proxy libraries, then a sample of the rest); the
#     sanitizer tree's list takes no more than four from each of its job
#     pools (CMakeLists.txt), as ninja runs them. The share: 68 of its
#     heaviest sources built at -j8 peaked at 11.0 GB, 69 % of the eight
#     heaviest at once (15.9 GB); the other trees' compiles are counted so
#     too.
#   - suites: each test's processes summed (the driver, the proxy, anvil,
#     the consensus nodes), their anonymous and shared memory: what must
#     stay resident, the programs' text being read again from the page
#     cache. The sanitizer suite at -j8 peaked at 9.6 GB, 82 % of its eight
#     heaviest (Wallets.subs: nine proxies, 3.2 GB); the release suite at
#     -j4 at 2.4 GB, 65 % of its four heaviest (ProxyE2E.p2p and its six
#     consensus nodes, 1.2 GB); the thread-sanitizer suite at -j4 at 0.3 GB.
# kind | share (%) | any other job | the heaviest jobs
declare -A heaviest_of other_of share_of
while IFS='|' read -r kind share other heaviest; do
  share_of[$kind]=$share
  other_of[$kind]=$other
  heaviest_of[$kind]=$heaviest
done <<'FIGURES'
release build|69|918|1655 1539 1456 1358 1134 1125 1125 1094 1071 1065 1052 1034 1032 986 958 923
tsan build|69|414|751 749 747 690 686 591 587 585 529 524 495 484
asan build|69|1348|2342 2053 1982 1955 1946 1891 1873 1861 1845 1739 1655 1543 1542 1535 1487 1487 1476 1469 1460 1437 1423 1359 1348 1348
release suite|65|386|1207 870 806 749 727 667 659 570 558 547 531 512 501 492 486 388
tsan suite|89|58|86 75 71 67 65 61 61 59
asan suite|82|607|3239 1525 1464 1438 1091 994 967 966 942 905 890 889 871 796 760 754 688 685 684 674 667 645 643 641 636 626 624 620 615 614 612 610
FIGURES
# Kept free of the plan: the kernel, the page cache of the sources, headers
# and programs the jobs read (without it every compile rereads them), ninja
# and ctest themselves, and a little of what other work starts meanwhile.
MARGIN_MIB=1024

gb() { printf '%d.%d GB' $(($1 / 1024)) $(($1 % 1024 * 10 / 1024)); }
n_jobs() { if (($1 == 1)); then echo "1 job"; else echo "$1 jobs"; fi; }

# peak <kind> <jobs>: the MiB a step of that kind takes on that many jobs.
peak() {
  local -a heavy
  read -r -a heavy <<<"${heaviest_of[$1]}"
  local j=$2 total=0 i
  for ((i = 0; i < j && i < ${#heavy[@]}; i++)); do
    total=$((total + heavy[i]))
  done
  total=$(((total + (j - i) * ${other_of[$1]}) * ${share_of[$1]} / 100))
  echo $((total > heavy[0] ? total : heavy[0]))
}

# fit <kind> <MiB> <cap>: the most jobs, up to cap, whose peak fits in the
# MiB given; 1 if not even one does.
fit() {
  local j=$3
  while ((j > 1)) && (($(peak "$1" "$j") > $2)); do
    j=$((j - 1))
  done
  echo "$j"
}

# The memory free now, in MiB: MemAvailable (MEMINFO names a file read in
# its place, for the self-test). MEM_AVAILABLE_GB stands in for it at the
# start; later it is that less what this run's own steps take (the MiB
# given), or what the machine says if that is less. A kernel that does not
# say (before Linux 3.14) leaves the counts to the cores.
unknown_mib=$((1 << 40))
mem_free_mib() {
  local kib
  kib=$(awk '$1 == "MemAvailable:" { print $2 }' "${MEMINFO:-/proc/meminfo}" 2>/dev/null)
  local free=$unknown_mib
  [[ $kib =~ ^[0-9]+$ ]] && free=$((kib / 1024))
  if [[ -n ${MEM_AVAILABLE_GB:-} ]]; then
    local stand_in=$((override_mib - ${1:-0}))
    ((stand_in < free)) && free=$stand_in
  fi
  echo "$free"
}
if [[ -n ${MEM_AVAILABLE_GB:-} ]]; then
  if [[ ! $MEM_AVAILABLE_GB =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
    echo "make test: MEM_AVAILABLE_GB=$MEM_AVAILABLE_GB is not a size in GB (e.g. 11.8)" >&2
    exit 2
  fi
  override_mib=$(awk -v gb="$MEM_AVAILABLE_GB" 'BEGIN { printf "%d", gb * 1024 }')
  free_at_start=$override_mib
else
  free_at_start=$(mem_free_mib)
fi

# tree_mib <pid>: the anonymous and shared memory of a process and of
# everything below it, in MiB (what the figures above count).
tree_mib() {
  local pids
  pids=$(ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      mine[root] = 1
      do {
        grew = 0
        for (p in parent)
          if (!(p in mine) && (parent[p] in mine)) { mine[p] = 1; grew = 1 }
      } while (grew)
      for (p in mine) print "/proc/" p "/status"
    }')
  # A process may end meanwhile.
  # shellcheck disable=SC2086
  cat $pids 2>/dev/null | awk '$1 == "RssAnon:" || $1 == "RssShmem:" { kib += $2 } END { printf "%d\n", kib / 1024 }'
}

# The MiB the steps about to start share: what is free now, less the margin
# and what the running steps may take beyond what they hold already.
budget_now() {
  local name used ours=0 ahead=0
  for name in "${order[@]}"; do
    [[ ${state_of[$name]} == running ]] || continue
    used=$(tree_mib "${pid_of[$name]}")
    ours=$((ours + used))
    ((reserve_of[$name] > used)) && ahead=$((ahead + reserve_of[$name] - used))
  done
  echo $(($(mem_free_mib "$ours") - MARGIN_MIB - ahead))
}

# allocate <MiB> <step>...: the job counts of steps that start together,
# in the order given, each leaving the later ones their least (floor_of; one
# job if not set): jobs_of, reserve_of, why_of.
allocate() {
  local budget=$1 name kind later=0
  shift
  for name; do
    later=$((later + $(peak "${kind_of[$name]}" "${floor_of[$name]:-1}")))
  done
  for name; do
    kind=${kind_of[$name]}
    later=$((later - $(peak "$kind" "${floor_of[$name]:-1}")))
    if [[ -n ${given_of[$name]} ]]; then
      jobs_of[$name]=${cap_of[$name]}
      why_of[$name]=${given_of[$name]}
    else
      jobs_of[$name]=$(fit "$kind" $((budget - later)) "${cap_of[$name]}")
      if ((jobs_of[$name] == cap_of[$name])); then
        why_of[$name]="the cores' count"
      else
        why_of[$name]="the memory's count, ${cap_of[$name]} by the cores"
      fi
    fi
    reserve_of[$name]=$(peak "$kind" "${jobs_of[$name]}")
    if ((reserve_of[$name] > budget - later)); then
      why_of[$name]+="; more than the $(gb $((budget > later ? budget - later : 0))) free for it: expect swapping"
    fi
    budget=$((budget - reserve_of[$name]))
  done
}

# plan <name> <kind> <after> <jobs by the cores> <given> <log> <command...>:
# a step that starts once the step <after> has passed ("" for at once); its
# command's @JOBS@ becomes its job count then. <given> names the override
# that fixed its count ("" to count the memory too).
plan() {
  local name=$1
  order+=("$name")
  kind_of[$name]=$2
  after_of[$name]=$3
  cap_of[$name]=$4
  given_of[$name]=$5
  log_of[$name]=$6
  shift 6
  cmd_of[$name]=$(printf '%q ' "$@")
  state_of[$name]=waiting
}
build() {
  local tree=$1 after=$2 prio=$3 cap=$4
  shift 4
  plan "build $tree" "$tree build" "$after" "$cap" "$jobs_given" "build/$tree/make_test.build.log" \
    nice -n "$prio" cmake --build "build/$tree" -j@JOBS@ "$@"
}
suite() {
  local tree=$1
  local args=(--output-on-failure -j@JOBS@)
  if [[ ! -d $TESTDATA ]]; then
    args+=(-LE vectors)
  fi
  plan "ctest $tree" "$tree suite" "build $tree" "$2" "$test_jobs_given" "build/$tree/make_test.ctest.log" \
    ctest --test-dir "build/$tree" "${args[@]}"
}

# Each step runs in a process group of its own, so that stopping it stops
# its compilers and test processes too.
launch() {
  local name=$1 log=${log_of[$1]}
  mkdir -p "$(dirname "$log")"
  set -m
  if [[ ${state_of[$name]} == regrowing ]]; then
    eval "${cmd_of[$name]//@JOBS@/${jobs_of[$name]}}" >>"$log" 2>&1 &
  else
    eval "${cmd_of[$name]//@JOBS@/${jobs_of[$name]}}" >"$log" 2>&1 &
    start_of[$name]=$SECONDS
  fi
  set +m
  pid_of[$name]=$!
  state_of[$name]=running
  say "$name: started on $(n_jobs "${jobs_of[$name]}") (log: $log)"
}

# A build that started on fewer jobs than the cores give, for want of
# memory, is started again on more once they fit (a step beside it has
# ended, other work has gone): ninja stops the compiles it runs and removes
# what they left half-written, and the build goes on from what is done. At
# least half as many jobs again, and two, so that the compiles lost are
# worth it. Every REGROW_SECONDS (30) while a build runs short.
REGROW_SECONDS=${REGROW_SECONDS:-30}
regrow() {
  local name other used ahead more kind
  for name in "${order[@]}"; do
    [[ ${state_of[$name]} == running && $name == build* && -z ${given_of[$name]} ]] || continue
    ((jobs_of[$name] < cap_of[$name])) || continue
    kind=${kind_of[$name]}
    # What the build may have: the memory free, less the margin and what
    # the other steps may still take, and what it holds itself now.
    used=$(tree_mib "${pid_of[$name]}")
    ahead=0
    local ours=$used theirs
    for other in "${order[@]}"; do
      [[ $other != "$name" && ${state_of[$other]} == running ]] || continue
      theirs=$(tree_mib "${pid_of[$other]}")
      ours=$((ours + theirs))
      ((reserve_of[$other] > theirs)) && ahead=$((ahead + reserve_of[$other] - theirs))
    done
    local room=$(($(mem_free_mib "$ours") - MARGIN_MIB - ahead + used))
    more=$(fit "$kind" "$room" "${cap_of[$name]}")
    local want=$((jobs_of[$name] + (jobs_of[$name] / 2 > 2 ? jobs_of[$name] / 2 : 2)))
    ((more >= want || (more == cap_of[$name] && more > jobs_of[$name] + 1))) || continue
    say "$name: $(gb "$room") free for it now: started again on $(n_jobs "$more") (it ran on ${jobs_of[$name]}, ${cap_of[$name]} by the cores)"
    kill -TERM -- "-${pid_of[$name]}" 2>/dev/null
    wait "${pid_of[$name]}" 2>/dev/null
    # ninja outlives the step's own process while it removes what its
    # compiles left: the build starts again once the whole group is gone
    # (within a minute; ninja is killed then).
    local waited=0
    while kill -0 -- "-${pid_of[$name]}" 2>/dev/null && ((waited < 300)); do
      sleep 0.2
      waited=$((waited + 1))
    done
    kill -KILL -- "-${pid_of[$name]}" 2>/dev/null
    state_of[$name]=regrowing
    jobs_of[$name]=$more
    reserve_of[$name]=$(peak "$kind" "$more")
    launch "$name"
  done
}

# start_steps <step>...: steps whose turn has come, on the memory free now
# (the plan's own figure for the first ones).
started_any=
start_steps() {
  local budget name
  if [[ -n $started_any ]]; then
    budget=$(budget_now)
  else
    budget=$((free_at_start - MARGIN_MIB))
  fi
  started_any=1
  allocate "$budget" "$@"
  for name; do
    if ((jobs_of[$name] < planned_of[$name])) || [[ ${why_of[$name]} == *swapping* ]]; then
      say "$name: $(gb $((budget > 0 ? budget : 0))) free for the steps starting now: $(n_jobs "${jobs_of[$name]}") (${why_of[$name]}), not the ${planned_of[$name]} planned"
    fi
    launch "$name"
  done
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
trap 'echo; say "interrupted: stopping every step"; kill "${progress_pid:-}" ${tick_pid:-} 2>/dev/null; stop_all; exit 130' INT TERM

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
build release "" 0 "$((JOBS - quarter > 0 ? JOBS - quarter : 1))"
build tsan "" 0 "$quarter" --target svp_tsan_tests
suite tsan "$test_quarter"
build asan "build release" 5 "$JOBS"
suite release "$test_quarter"
suite asan "$((TEST_JOBS * 3 / 2 > 0 ? TEST_JOBS * 3 / 2 : 1))"
# Where memory is short, the sanitizer build (the longest step) comes first
# and the release suite takes what it leaves, two jobs at least: on two its
# runs, which mostly wait on clocks, end before the sanitizer tree's build
# and suite do (about 1,300 s of runs in all).
declare -A floor_of=([ctest release]=$((test_quarter < 2 ? test_quarter : 2)))

# The counts of the plan's usual course, from the memory free at the start.
# Each group is what starts together; the thread-sanitizer suite runs
# beside the release build.
groups=("build release|build tsan" "ctest tsan" "build asan|ctest release" "ctest asan")
budget=$((free_at_start - MARGIN_MIB))
if ((free_at_start == unknown_mib)); then
  say "memory: not known here (no MemAvailable in ${MEMINFO:-/proc/meminfo}), $cores cores: the counts of the cores"
else
  say "memory: $(gb "$free_at_start") free, $cores cores; $(gb "$MARGIN_MIB") kept free, the rest shared by the steps that run at once:"
fi
then=
for group in "${groups[@]}"; do
  IFS='|' read -r -a steps <<<"$group"
  if [[ $group == "ctest tsan" ]]; then
    beside=${reserve_of["build release"]}
    allocate $((budget - beside)) "${steps[@]}"
  else
    allocate "$budget" "${steps[@]}"
  fi
  line=""
  total=0
  for name in "${steps[@]}"; do
    planned_of[$name]=${jobs_of[$name]}
    total=$((total + reserve_of[$name]))
    line+="${line:+, }$name on $(n_jobs "${jobs_of[$name]}") (${why_of[$name]})"
  done
  [[ $group == "ctest tsan" ]] && line+=" beside build release"
  say "  $then$line: up to $(gb "$total")"
  then="then "
done
[[ -n $plan_only ]] && exit 0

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
  ready=()
  for name in "${order[@]}"; do
    if [[ ${state_of[$name]} == waiting ]]; then
      dep=${after_of[$name]}
      if [[ -z $dep || ${state_of[$dep]} == passed ]]; then
        ready+=("$name")
      elif [[ ${state_of[$dep]} == failed || ${state_of[$dep]} == skipped ]]; then
        state_of[$name]=skipped
      fi
    fi
  done
  ((${#ready[@]} > 0)) && start_steps "${ready[@]}"
  running=0
  for name in "${order[@]}"; do
    [[ ${state_of[$name]} == running ]] && running=$((running + 1))
  done
  for name in "${order[@]}"; do
    [[ ${state_of[$name]} == running ]] && echo "$name|${log_of[$name]}"
  done >"$running_list"
  ((running > 0)) || break
  short=
  for name in "${order[@]}"; do
    if [[ ${state_of[$name]} == running && $name == build* && -z ${given_of[$name]} ]] &&
      ((jobs_of[$name] < cap_of[$name])); then
      short=1
    fi
  done
  if [[ -n $short && -z ${tick_pid:-} ]]; then
    sleep "$REGROW_SECONDS" &
    tick_pid=$!
  fi
  done_pid=
  wait -n -p done_pid
  rc=$?
  if [[ -n ${tick_pid:-} && $done_pid == "$tick_pid" ]]; then
    tick_pid=
    regrow
    continue
  fi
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

kill "$progress_pid" ${tick_pid:-} 2>/dev/null
rm -f "$running_list"
if [[ ${#failed[@]} -gt 0 ]]; then
  say "make test FAILED: ${failed[*]}"
  exit 1
fi
say "make test passed: every tree built, every suite passed"
