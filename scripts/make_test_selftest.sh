#!/usr/bin/env bash
# The job counts of scripts/make_test.sh: its plan for machines of other
# sizes (--plan, with the memory and the cores stood in for), and a run of
# the script itself with cmake and ctest replaced by stand-ins that end at
# once, on a memory that shrinks while it runs.
#
#   scripts/make_test_selftest.sh
set -uo pipefail
# Run from a `make test JOBS=8`, it must not take that run's settings.
unset JOBS TEST_JOBS MEM_AVAILABLE_GB CORES MEMINFO MAKEFLAGS MFLAGS MAKELEVEL
here=$(cd "$(dirname "$0")/.." && pwd)
script=$here/scripts/make_test.sh
problems=0
bad() {
  echo "FAIL: $*"
  problems=$((problems + 1))
}

# counts_of <plan>: its "step=jobs" lines; count <plan> <step>: one step's
# jobs; group_mib <plan>: the MiB of each group of steps that run at once.
counts_of() { grep -o -E '(build|ctest) [a-z]+ on [0-9]+ jobs?' <<<"$1" | sed -E 's/ on /=/; s/ jobs?$//'; }
count() { counts_of "$1" | awk -F= -v s="$2" '$1 == s { print $2 }'; }
group_mib() { grep -o -E 'up to [0-9]+\.[0-9] GB' <<<"$1" | awk '{ split($3, a, "."); print a[1] * 1024 + a[2] * 102.4 }'; }

# A machine of 24 GB with nothing else running has about 23 GB free: the
# plan there is the cores' (CI's machine must not get slower).
out=$(MEM_AVAILABLE_GB=23 CORES=16 "$script" --plan)
want="build release=12 build tsan=4 ctest tsan=4 build asan=16 ctest release=4 ctest asan=24"
got=$(counts_of "$out" | tr '\n' ' ')
[[ "$got" == "$want " ]] || bad "16 cores, 23 GB free: got '$got', want '$want'"$'\n'"$out"

# Less memory: fewer jobs, never more than the cores give, never more than
# with more memory, and every group within what is free (less the margin),
# unless one job of a step is already more (then the plan says so).
margin_mib=$(awk -F= '/^MARGIN_MIB=/ { print $2 }' "$script")
for cores in 16 2; do
  previous=
  for gb in 24 16 12 8 4 2; do
    out=$(MEM_AVAILABLE_GB=$gb CORES=$cores "$script" --plan)
    if [[ $? -ne 0 || $(counts_of "$out" | wc -l) -ne 6 ]]; then
      bad "$cores cores, $gb GB: no plan of six steps"$'\n'"$out"
      continue
    fi
    budget=$((gb * 1024 - margin_mib))
    while read -r mib; do
      if ((${mib%.*} > budget)) && ! grep -q 'expect swapping' <<<"$out"; then
        bad "$cores cores, $gb GB: a group takes $mib MiB of $budget and the plan does not say it may swap"$'\n'"$out"
      fi
    done < <(group_mib "$out")
    cores_plan=$(MEM_AVAILABLE_GB=1000 CORES=$cores "$script" --plan)
    for step in "build release" "build tsan" "ctest tsan" "ctest release" "build asan" "ctest asan"; do
      n=$(count "$out" "$step")
      ((n <= $(count "$cores_plan" "$step"))) || bad "$cores cores, $gb GB: $step on $n jobs, more than the cores give"
      if [[ -n $previous ]] && ((n > $(count "$previous" "$step"))); then
        bad "$cores cores, $gb GB: $step on $n jobs, more than with more memory"
      fi
    done
    grep -q -E "^== \[0m0[0-9]s\] memory: $gb\.0 GB free, $cores cores" <<<"$out" || bad "$cores cores, $gb GB: the plan's first line"$'\n'"$out"
    previous=$out
  done
done
# 12 GB of 16 cores (24 GB with half taken by other work): the sanitizer
# build, the longest step, is not left a job or two beside the release suite.
out=$(MEM_AVAILABLE_GB=12 CORES=16 "$script" --plan)
(($(count "$out" "build asan") >= 5)) || bad "16 cores, 12 GB: the sanitizer build starved"$'\n'"$out"

# The README's figures are the plan's: the memory from which every step of
# a machine runs on the cores' count (and short of it 0.1 GB below), the
# counts of its examples, and where the plan starts to expect swapping.
readme=$(tr '\n' ' ' <"$here/README.md" | tr -s ' ')
short() { grep -q "the memory's count" <<<"$1"; }
figures=$(grep -o -E 'Every core is used from [0-9.]+ GB free on [0-9]+ cores, [0-9.]+ GB on [0-9]+ and [0-9.]+ GB on [0-9]+;' <<<"$readme")
pairs=$(grep -o -E '[0-9.]+ GB (free )?on [0-9]+' <<<"$figures" | sed -E 's/ GB (free )?on / /')
[[ $(wc -l <<<"$pairs") -eq 3 ]] || bad "the README's sentence of the memory that uses every core is not found"
while read -r gb cores; do
  [[ -n $gb ]] || continue
  out=$(MEM_AVAILABLE_GB=$gb CORES=$cores "$script" --plan)
  ! short "$out" || bad "README: $gb GB on $cores cores does not use every core"$'\n'"$out"
  below=$(awk -v g="$gb" 'BEGIN { printf "%.1f", g - 0.1 }')
  short "$(MEM_AVAILABLE_GB=$below CORES=$cores "$script" --plan)" ||
    bad "README: $below GB on $cores cores uses every core already; the figure is not $gb"
done <<<"$pairs"
examples=$(grep -o -E 'with 12 GB free on 16 cores, the sanitizer tree builds on [0-9]+ jobs and its suite runs on [0-9]+, and with 13 GB free on 8 cores on [0-9]+ and [0-9]+\.' <<<"$readme")
read -r b16 t16 b8 t8 < <(grep -o -E '[0-9]+' <<<"$examples" | sed -n '3p;4p;7p;8p' | tr '\n' ' ')
out16=$(MEM_AVAILABLE_GB=12 CORES=16 "$script" --plan)
out8=$(MEM_AVAILABLE_GB=13 CORES=8 "$script" --plan)
[[ -n $examples && $b16 == "$(count "$out16" "build asan")" && $t16 == "$(count "$out16" "ctest asan")" &&
  $b8 == "$(count "$out8" "build asan")" && $t8 == "$(count "$out8" "ctest asan")" ]] ||
  bad "README: the sanitizer tree's jobs with 12 GB on 16 cores and 13 GB on 8 are not the plan's ('$examples')"
swap=$(grep -o -E 'Below [0-9.]+ GB free one job of a step may not fit' <<<"$readme" | grep -o -E '[0-9.]+')
last=$(awk -v g="$swap" 'BEGIN { printf "%.1f", g - 0.1 }')
[[ -n $swap ]] && ! grep -q 'expect swapping' <<<"$(MEM_AVAILABLE_GB=$swap CORES=16 "$script" --plan)" &&
  grep -q 'expect swapping' <<<"$(MEM_AVAILABLE_GB=$last CORES=16 "$script" --plan)" ||
  bad "README: the plan does not start to expect swapping below ${swap:-?} GB free"

# JOBS and TEST_JOBS are taken as given, whatever the memory; the plan says
# what that may cost.
out=$(MEM_AVAILABLE_GB=8 CORES=16 JOBS=16 TEST_JOBS=16 "$script" --plan)
got=$(counts_of "$out" | tr '\n' ' ')
[[ "$got" == "$want " ]] || bad "JOBS=16 TEST_JOBS=16 on 8 GB: got '$got', want '$want'"$'\n'"$out"
grep -q 'JOBS=16; more than the .* free for it: expect swapping' <<<"$out" || bad "JOBS=16 on 8 GB: no warning"$'\n'"$out"
out=$(MEM_AVAILABLE_GB=8 CORES=16 TEST_JOBS=2 "$script" --plan)
[[ $(count "$out" "ctest asan") == 3 && $(count "$out" "ctest release") == 2 ]] || bad "TEST_JOBS=2: not taken"$'\n'"$out"
(($(count "$out" "build asan") < 16)) || bad "TEST_JOBS alone lets the builds ignore the memory"$'\n'"$out"

# A kernel that does not say what is free leaves the counts to the cores.
out=$(MEMINFO=/nonexistent CORES=16 "$script" --plan)
got=$(counts_of "$out" | tr '\n' ' ')
[[ "$got" == "$want " && $out == *"memory: not known here"* ]] || bad "no MemAvailable: got '$got'"$'\n'"$out"

# The Makefile passes JOBS and TEST_JOBS on only when the user set them,
# on its command line or in the environment.
recipe() { env "$@" make -s -n -C "$here" test | grep 'scripts/make_test.sh'; }
line=$(recipe)
[[ $line != *JOBS=* ]] || bad "make test passes a JOBS nobody set: $line"
line=$(make -s -n -C "$here" test JOBS=3 | grep 'scripts/make_test.sh')
[[ $line == "JOBS=3 "* && $line != *TEST_JOBS=* ]] || bad "make test JOBS=3: $line"
line=$(recipe TEST_JOBS=5)
[[ $line == *"TEST_JOBS=5 "* && $line != "JOBS="* ]] || bad "TEST_JOBS=5 make test: $line"

# Values that are not counts or sizes stop it with the variable named.
for env in JOBS=0 TEST_JOBS=many CORES=-2 MEM_AVAILABLE_GB=8G; do
  err=$(env "$env" "$script" --plan 2>&1 >/dev/null)
  rc=$?
  [[ $rc -eq 2 && $err == *"${env%%=*}=${env#*=} is not"* ]] || bad "$env: exit $rc, '$err'"
done
err=$("$script" --bogus 2>&1)
[[ $? -eq 2 && $err == usage:* ]] || bad "an unknown argument: '$err'"

# A run, with stand-ins for cmake and ctest: each step starts on the count
# its plan line printed, until the memory shrinks (other work takes 6 GB
# while the release tree builds): the steps started after that are counted
# on what is left, and say so.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$script" "$work/repo/scripts/"
printf 'MemTotal: 25165824 kB\nMemAvailable: 12582912 kB\n' >"$work/meminfo"
cat >"$work/bin/cmake" <<EOF
#!/usr/bin/env bash
# The release tree's build: other work starts, then the build ends.
if [[ \$2 == build/release ]]; then
  sleep 1
  printf 'MemTotal: 25165824 kB\nMemAvailable: 6291456 kB\n' >"$work/meminfo"
fi
echo "[1/1] \$*"
EOF
cat >"$work/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "100% tests passed, 0 tests failed out of 1"
EOF
chmod +x "$work/bin/cmake" "$work/bin/ctest"
out=$(cd "$work" && PATH=$work/bin:$PATH MEMINFO=$work/meminfo CORES=16 TESTDATA=$work/none repo/scripts/make_test.sh 2>&1)
rc=$?
[[ $rc -eq 0 && $out == *"make test passed"* ]] || bad "the stand-in run: exit $rc"$'\n'"$out"
planned=$(CORES=16 MEM_AVAILABLE_GB=12 "$script" --plan)
for step in "build release" "build tsan"; do
  n=$(grep -o -E "$step: started on [0-9]+" <<<"$out" | grep -o -E '[0-9]+$')
  [[ $n == "$(count "$planned" "$step")" ]] || bad "$step started on '$n' jobs, not the plan's"$'\n'"$out"
done
for step in "build asan" "ctest asan"; do
  n=$(grep -o -E "$step: started on [0-9]+" <<<"$out" | grep -o -E '[0-9]+$')
  (( n < $(count "$planned" "$step") )) || bad "$step started on '$n' jobs after the memory shrank"$'\n'"$out"
  grep -q -E "$step: [0-9.]+ GB free for the steps starting now: $n jobs? \(the memory.s count, [0-9]+ by the cores\), not the [0-9]+ planned" <<<"$out" ||
    bad "$step does not say why it has fewer jobs"$'\n'"$out"
done
[[ -f $work/repo/build/asan/make_test.build.log ]] || bad "the stand-in run left no log of the sanitizer build"

# A run whose memory comes back while the sanitizer tree builds short of
# jobs (the other work ends): the build is started again on more, goes on,
# and the run passes.
printf 'MemTotal: 25165824 kB\nMemAvailable: 8388608 kB\n' >"$work/meminfo"
rm -rf "$work/repo/build"
cat >"$work/bin/cmake" <<EOF
#!/usr/bin/env bash
# The sanitizer tree's first build: the other work ends, and it runs until
# it is stopped.
if [[ \$2 == build/asan ]]; then
  echo "\$3" >>"$work/asan_starts"
  if [[ \$(wc -l <"$work/asan_starts") == 1 ]]; then
    printf 'MemTotal: 25165824 kB\nMemAvailable: 24117248 kB\n' >"$work/meminfo"
    sleep 60
    exit 1
  fi
fi
echo "[1/1] \$*"
EOF
out=$(cd "$work" && PATH=$work/bin:$PATH MEMINFO=$work/meminfo CORES=16 TESTDATA=$work/none REGROW_SECONDS=1 \
  repo/scripts/make_test.sh 2>&1)
rc=$?
[[ $rc -eq 0 && $out == *"make test passed"* ]] || bad "the run whose memory comes back: exit $rc"$'\n'"$out"
mapfile -t starts <"$work/asan_starts"
if [[ ${#starts[@]} -ne 2 || ${starts[1]#-j} -le ${starts[0]#-j} ]]; then
  bad "the sanitizer build was not started again on more jobs: ${starts[*]}"$'\n'"$out"
fi
grep -q -E "build asan: [0-9.]+ GB free for it now: started again on ${starts[1]#-j} jobs \(it ran on ${starts[0]#-j}, 16 by the cores\)" \
  <<<"$out" || bad "the sanitizer build does not say it was started again"$'\n'"$out"

if ((problems)); then
  echo "make test's plan: $problems problems"
  exit 1
fi
echo "make test's plan: every case as expected"
