#!/usr/bin/env bash
# make test's sizing and graph: its plan for machines of other sizes (`make
# test-plan`, with the memory and the cores stood in for), the README's
# example plan and table of limits against the program's, the pools a
# configured tree gets, the resource spec a suite starts on, and a run of
# the Makefile's graph with cmake's builds and ctest replaced by stand-ins
# that end at once.
#
#   scripts/make_test_selftest.sh [<a configured tree, e.g. build/asan>]
set -uo pipefail
# Run from a `make test JOBS=8`, it must not take that run's settings.
unset JOBS TEST_JOBS MEM_AVAILABLE_GB CORES MAKEFLAGS MFLAGS MAKELEVEL
here=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-}
problems=0
bad() {
  echo "FAIL: $*"
  problems=$((problems + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the Makefile and what its graph runs, in a repository of its
# own, with a set-up that installs nothing: plans and runs there touch no
# tree of this checkout.
repo=$work/repo
mkdir -p "$repo/scripts"
cp "$here/Makefile" "$repo/"
cp "$here/scripts/make_test_plan.py" "$here/scripts/make_test.figures" "$here/scripts/make_test_step.sh" "$repo/scripts/"
figures=$here/scripts/make_test.figures
printf '#!/bin/sh\n' >"$repo/scripts/setup"
chmod +x "$repo/scripts/setup"
plan() { env "$@" make -s -C "$repo" test-plan 2>&1; }
# count <plan> <step>: a step's jobs; at_once <plan> <tree>: the compiles
# of its build at once; suite_gb <plan> <tree>: its tests' memory at once;
# groups: what each group of steps that run at once takes, in MiB, from
# the plan's file.
count() { grep -o -E "$2 on [0-9]+ jobs?" <<<"$1" | grep -o -E '[0-9]+'; }
at_once() {
  local n
  n=$(grep -o -E "build $2 on [0-9]+ jobs? \([0-9]+ at once" <<<"$1" | grep -o -E '[0-9]+ at once' | grep -o -E '^[0-9]+')
  echo "${n:-$(count "$1" "build $2")}"
}
suite_gb() { grep -o -E "ctest $2 on [0-9]+ jobs?, its tests up to [0-9.]+ GB" <<<"$1" | grep -o -E '[0-9.]+ GB' | grep -o -E '^[0-9.]+'; }
short() { grep -q -E "the memory's count|its heaviest test alone" <<<"$1"; }
plan_field() { python3 -c 'import json, sys; d = json.load(open(sys.argv[1]))
for k in sys.argv[2:]: d = d.get(k, {}) if isinstance(d, dict) else {}
print("" if d == {} else d)' "$repo/build/make_test_plan.json" "$@"; }
groups() { python3 -c 'import json, sys; print("\n".join(map(str, json.load(open(sys.argv[1]))["groups_mib"])))' "$repo/build/make_test_plan.json"; }
margin_mib=$(sed -n -E 's/^margin_mib ([0-9]+)/\1/p' "$figures")
steps=("build release" "build tsan" "ctest tsan" "build asan" "ctest release" "ctest asan")

# A machine of 24 GB with nothing else running has about 23 GB free: every
# step runs on the cores' count there and every tree compiles on every
# core (CI's machine must not get slower).
out=$(plan MEM_AVAILABLE_GB=23 CORES=16)
want="12 4 4 16 4 24"
got=$(for s in "${steps[@]}"; do count "$out" "$s"; done | tr '\n' ' ')
[[ "$got" == "$want " ]] && ! grep -q "build [a-z]* on [0-9]* jobs ([0-9]* at once" <<<"$out" && (($(groups | sort -n | tail -1) <= 23 * 1024 - margin_mib)) ||
  bad "16 cores, 23 GB free: '$got', want '$want', every compile on the cores' count"$'\n'"$out"

# Less memory: fewer compiles and test memory at once, never more than with
# more memory, and every group within what is free less the margin unless
# one job of a step is already more (then the plan says so).
for cores in 16 2; do
  previous=
  for gb in 24 16 12 8 4 2; do
    out=$(plan MEM_AVAILABLE_GB="$gb" CORES="$cores")
    if [[ $? -ne 0 || $(groups | grep -c -E '^[1-9]') -ne 3 ]]; then
      bad "$cores cores, $gb GB: no plan of three groups"$'\n'"$out"
      continue
    fi
    budget=$((gb * 1024 - margin_mib))
    while read -r mib; do
      if ((mib > budget)) && ! grep -q 'expect swapping' <<<"$out"; then
        bad "$cores cores, $gb GB: a group takes $mib MiB of $budget and the plan does not say it may swap"$'\n'"$out"
      fi
    done < <(groups)
    for t in release tsan asan; do
      if [[ -n $previous ]] && (($(at_once "$out" "$t") > $(at_once "$previous" "$t"))); then
        bad "$cores cores, $gb GB: build $t compiles more at once than with more memory"$'\n'"$out"
      fi
    done
    grep -q -E "^== plan: $gb\.0 GB free, $cores cores" <<<"$out" || bad "$cores cores, $gb GB: the plan's first line"$'\n'"$out"
    previous=$out
  done
done

# The README's example plan and table of limits are the program's: each
# is a block of the README that starts with the command that prints it.
block() {
  awk -v cmd="$1" '$0 == "$ " cmd { on = 1; next } on && /^```/ { exit } on { print }' "$here/README.md"
}
for cmd in "MEM_AVAILABLE_GB=12 CORES=16 make test-plan" "scripts/make_test_plan.py limits"; do
  shown=$(block "$cmd")
  # (This copy has no official vectors beside it, and says so.)
  if [[ $cmd == *test-plan ]]; then actual=$(plan MEM_AVAILABLE_GB=12 CORES=16 | grep -v '^== vector suites not run'); else
    actual=$(python3 "$repo/scripts/make_test_plan.py" limits)
  fi
  [[ -n $shown && $shown == "$actual" ]] || bad "README: the block of '$cmd' is not what it prints"$'\n'"$shown"$'\n'"---"$'\n'"$actual"
done
# The limits are the plans': on 16 cores, every core is used from the
# table's figure and not 0.1 GB below it, and one job fits from its figure
# and not below.
read -r every fits < <(python3 "$repo/scripts/make_test_plan.py" limits | awk '$1 == 16 { print $2, $4 }')
! short "$(plan MEM_AVAILABLE_GB="$every" CORES=16)" && short "$(plan MEM_AVAILABLE_GB="$(awk -v g="$every" 'BEGIN { printf "%.1f", g - 0.1 }')" CORES=16)" ||
  bad "limits: every core on 16 cores is not from $every GB"
! grep -q 'expect swapping' <<<"$(plan MEM_AVAILABLE_GB="$fits" CORES=16)" &&
  grep -q 'expect swapping' <<<"$(plan MEM_AVAILABLE_GB="$(awk -v g="$fits" 'BEGIN { printf "%.1f", g - 0.1 }')" CORES=16)" ||
  bad "limits: one job on 16 cores does not fit from $fits GB"
# A size given to the tenth is shown as given.
grep -q -E '^== plan: 23\.6 GB free' <<<"$(plan MEM_AVAILABLE_GB=23.6 CORES=16)" || bad "MEM_AVAILABLE_GB=23.6 is not shown as 23.6 GB"

# JOBS and TEST_JOBS set the counts in place of the cores, and the recipes
# run on them; the memory still bounds what runs at once. Neither is passed
# on when nobody set it.
out=$(plan MEM_AVAILABLE_GB=8 CORES=16 JOBS=16 TEST_JOBS=16)
got=$(for s in "${steps[@]}"; do count "$out" "$s"; done | tr '\n' ' ')
[[ "$got" == "$want " && $out == *"(JOBS=16)"* && $out == *"(TEST_JOBS=16)"* ]] && short "$out" ||
  bad "JOBS=16 TEST_JOBS=16 on 8 GB: got '$got', or the memory does not bound them"$'\n'"$out"
out=$(plan MEM_AVAILABLE_GB=8 CORES=16 TEST_JOBS=2)
[[ $(count "$out" "ctest asan") == 3 && $(count "$out" "ctest release") == 2 && $(count "$out" "build asan") == 16 ]] ||
  bad "TEST_JOBS=2: not taken"$'\n'"$out"
recipes=$(make -n -C "$repo" test JOBS=3 TEST_JOBS=5 CORES=16 2>&1)
for want_line in "cmake --build build/release -j2" "cmake --build build/tsan -j1 --target svp_tsan_tests" \
  "cmake --build build/asan -j3" "ctest --test-dir build/asan --output-on-failure -j7" \
  "ctest --test-dir build/release --output-on-failure -j2" '--jobs="3"' '--test-jobs="5"'; do
  [[ $recipes == *"$want_line"* ]] || bad "make test JOBS=3 TEST_JOBS=5: no '$want_line'"$'\n'"$recipes"
done
recipes=$(make -n -C "$repo" test CORES=16 2>&1)
[[ $recipes == *"make_test_plan.py plan"* && $recipes != *"--jobs="* && $recipes != *"--test-jobs="* ]] ||
  bad "make test counts from a JOBS nobody set"
[[ $(TEST_JOBS=5 make -n -C "$repo" test 2>&1) == *'--test-jobs="5"'* ]] ||
  bad "TEST_JOBS=5 make test: not taken from the environment"

# A kernel that does not say what is free leaves the counts to the cores.
out=$(python3 "$repo/scripts/make_test_plan.py" plan --free-mib= --cores=16 --out="$work/unknown" 2>&1)
[[ $out == *"memory free is not known here"* ]] && ! short "$out" &&
  [[ $(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["ctest"]["asan"].get("mib"))' "$work/unknown.json") == None ]] ||
  bad "no MemAvailable: '$out'"

# Values that are not counts or sizes stop it with the variable named.
for env in JOBS=0 TEST_JOBS=many CORES=-2 MEM_AVAILABLE_GB=8G; do
  err=$(plan "$env")
  rc=$?
  [[ $rc -ne 0 && $err == *"${env%%=*}=${env#*=} is not"* ]] || bad "$env: exit $rc, '$err'"
done

# A suite's spec: the plan's memory in slots of its tests' figures, less
# when less is free when it starts, never less than its heaviest test; and
# ctest runs a test that asks for all of it, but fails one asking more.
plan MEM_AVAILABLE_GB=12 CORES=16 >/dev/null
spec() { python3 "$repo/scripts/make_test_plan.py" spec --plan="$repo/build/make_test_plan.json" --tree=asan --out="$work/spec.json" "$@" 2>&1; }
slots() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["local"][0]["memory"][0]["slots"])' "$work/spec.json"; }
largest=$(plan_field ctest asan heaviest)
spec --free-mib=100000 >/dev/null
planned=$(slots)
out=$(spec --free-mib=6000)
now=$(slots)
[[ -n $planned && -n $now ]] && ((now < planned && now >= largest)) && [[ $out == *"5.8 GB free now: its tests take 4.8 GB at once, not the"* ]] ||
  bad "the spec with less free: $planned then $now slots (at least $largest): '$out'"
spec --free-mib=500 >/dev/null
[[ $(slots) == "$largest" ]] || bad "the spec with nearly nothing free holds $(slots) slots, not the heaviest test's $largest"
cp "$work/unknown.json" "$repo/build/make_test_plan.json"
spec >/dev/null
[[ ! -e $work/spec.json ]] || bad "the memory not known: a spec was written"
mkdir -p "$work/ask"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(ask NONE)\nenable_testing()\nadd_test(NAME ask COMMAND true)\nset_tests_properties(ask PROPERTIES RESOURCE_GROUPS memory:%s)\n' \
  "$largest" >"$work/ask/CMakeLists.txt"
cmake -S "$work/ask" -B "$work/ask/build" >/dev/null 2>&1
plan MEM_AVAILABLE_GB=12 CORES=16 >/dev/null
spec --free-mib=500 >/dev/null
ctest --test-dir "$work/ask/build" --resource-spec-file "$work/spec.json" >/dev/null 2>&1 || bad "ctest does not run a test that asks for the spec's slots"
sed -i -E "s/\"slots\": [0-9]+/\"slots\": $((largest - 1))/" "$work/spec.json"
! ctest --test-dir "$work/ask/build" --resource-spec-file "$work/spec.json" >/dev/null 2>&1 || bad "ctest runs a test that asks for more than the spec holds"

# The pools a configure gets: those of make test's plan, in the tree's
# ninja rules (a tree of the program alone, quick to configure).
plan MEM_AVAILABLE_GB=12 CORES=16 >/dev/null
n=$(plan_field build asan at_once)
pools="beacon_compile=4;heavy_compile=4;svp_jobs=$n;variant_compile=4;"
configured() { awk '/^pool / { name = $2 } /^  depth = / { print name "=" $3 }' "$1/CMakeFiles/rules.ninja" | sort | tr '\n' ';'; }
compilers=()
if [[ -n $tree ]]; then
  for lang in C CXX; do
    compilers+=("-DCMAKE_${lang}_COMPILER=$(sed -n -E "s/^CMAKE_${lang}_COMPILER:[A-Z]+=(.*)/\1/p" "$tree/CMakeCache.txt")")
  done
fi
if cmake -S "$here" -B "$work/tree" -G Ninja "${compilers[@]}" -DSVP_SANITIZE=ON -DSVP_TESTS=OFF -DSVP_BENCH=OFF \
  -DSVP_MAKE_TEST_PLAN="$repo/build/make_test_plan.json" >"$work/configure.log" 2>&1; then
  [[ -n $n && $(configured "$work/tree") == "$pools" ]] ||
    bad "the configured pools $(configured "$work/tree") are not the plan's $pools"
  grep -q '^SVP_MAKE_TEST_PLAN' "$work/tree/CMakeCache.txt" && bad "the plan is kept for the next configure"
else
  bad "the tree does not configure with the plan"$'\n'"$(tail -20 "$work/configure.log")"
fi
# The tree this runs in: its pools are those it was configured with, and no
# test of it asks for more memory than its suite's spec holds at least.
if [[ -n $tree ]]; then
  recorded=$(sed -n -E 's/^SVP_JOB_POOLS:INTERNAL=(.*)/\1/p' "$tree/CMakeCache.txt")
  [[ -n $recorded && $(configured "$tree") == "$(tr ';' '\n' <<<"$recorded" | sort | tr '\n' ';')" ]] ||
    bad "$tree: its pools $(configured "$tree") are not the configured $recorded"
  # Short of every core, no compile is kept apart from the one pool.
  at=$(sed -n -E 's/^SVP_JOB_POOLS:INTERNAL=svp_jobs=([0-9]+);.*/\1/p' "$tree/CMakeCache.txt")
  jobs=$(sed -n -E 's/^SVP_JOB_POOLS_JOBS:INTERNAL=([0-9]+)/\1/p' "$tree/CMakeCache.txt")
  if [[ -n $at && -n $jobs ]] && ((at < jobs)) && grep -q -E '^  pool = (heavy|beacon|variant)_compile$' "$tree/build.ninja"; then
    bad "$tree: compiles $at at once of $jobs, and some are kept apart in pools of their own"
  fi
  kind=$(sed -n -E 's/^SVP_TREE:INTERNAL=(.*)/\1/p' "$tree/CMakeCache.txt")
  largest=$(plan_field ctest "$kind" heaviest)
  # The test of the heaviest figure in the file's table.
  heaviest_test=$(awk -v tree="$kind" '/^[^ ]/ { on = ($1 == "test_mib." tree) } on { print }' "$figures" | tr ' ' '\n' |
    grep -E "^[A-Za-z0-9_.-]+=$largest\$" | head -1 | cut -d= -f1)
  asks=$(ctest --test-dir "$tree" --show-only=json-v1 2>/dev/null | python3 -c '
import json, sys
asking, largest, most = 0, int(sys.argv[1] or 0), 0
for t in json.load(sys.stdin)["tests"]:
    groups = [p["value"] for p in t.get("properties", []) if p["name"] == "RESOURCE_GROUPS"]
    if not groups:
        continue
    asking += 1
    asks = [(r[".type"], r["slots"]) for g in groups[0] for r in g["requirements"]]
    most = max([most] + [n for _, n in asks])
    if t["name"] == sys.argv[2] and asks != [("memory", largest)]:
        print("%s asks for %s, not its figure %d" % (t["name"], asks, largest))
    if len(asks) != 1 or asks[0][0] != "memory" or asks[0][1] > largest:
        print("%s asks for %s, not one memory figure of %d at most" % (t["name"], asks, largest))
print("%d tests ask for memory, %d at most" % (asking, most))' "$largest" "$heaviest_test")
  if [[ -z $largest ]]; then
    # A suite the plan sizes by no memory (the thread-sanitizer one): none
    # of its tests asks for any, or its spec-less ctest would refuse them.
    [[ $asks == "0 tests ask for memory, 0 at most" ]] ||
      bad "$tree: its suite has no memory figure, yet tests ask for memory ($(tail -1 <<<"$asks"))"
  else
    [[ -n $heaviest_test ]] || bad "$tree: the table names no test of the heaviest figure $largest"
    # The heaviest test asks for its own figure, the most any test asks for.
    [[ $asks == *[1-9]*" tests ask for memory, ${largest:-?} at most" ]] ||
      bad "$tree: no test asks for the heaviest figure, $largest ($(tail -1 <<<"$asks"))"
  fi
  while read -r line; do
    bad "$tree: $line"
  done < <(grep -v ' tests ask for memory, ' <<<"$asks")
fi

# A run of the graph, with stand-ins for cmake's configures and builds and
# for ctest that log when each starts and ends: the sanitizer tree builds
# once the release tree is built, each suite runs once its tree is built,
# a failed suite lets the others finish and a failed build stops what needs
# its tree.
mkdir -p "$work/bin"
real_cmake=$(command -v cmake)
cat >"$work/bin/cmake" <<EOF
#!/usr/bin/env bash
case " \$* " in
  *" -P "*) exec "$real_cmake" "\$@" ;;
  *" --build "*)
    tree=\${2#build/}
    echo "start build \$tree" >>"$work/events"
    sleep 0.3
    echo "end build \$tree" >>"$work/events"
    [[ " \$FAIL " != *" build_\$tree "* ]] ;;
  *) exit 0 ;;
esac
EOF
cat >"$work/bin/ctest" <<EOF
#!/usr/bin/env bash
tree=\${2#build/}
echo "start ctest \$tree \$*" >>"$work/events"
sleep 0.3
echo "end ctest \$tree" >>"$work/events"
echo "100% tests passed, 0 tests failed out of 1"
[[ " \$FAIL " != *" ctest_\$tree "* ]]
EOF
chmod +x "$work/bin/cmake" "$work/bin/ctest"
graph() {
  rm -f "$work/events"
  env PATH="$work/bin:$PATH" MEM_AVAILABLE_GB=12 CORES=16 TESTDATA="$work/none" "$@" make -s -C "$repo" test 2>&1
}
line_of() { grep -n -F "$1" "$work/events" | head -1 | cut -d: -f1; }
out=$(graph)
rc=$?
[[ $rc -eq 0 && $out == *"make test passed"* && $out == *"vector suites not run"* ]] || bad "the stand-in run: exit $rc"$'\n'"$out"
for t in release tsan asan; do
  [[ -n $(line_of "end build $t") && -n $(line_of "start ctest $t") ]] && (($(line_of "end build $t") < $(line_of "start ctest $t"))) ||
    bad "ctest $t does not start after its build"$'\n'"$(cat "$work/events")"
done
(($(line_of "end build release") < $(line_of "start build asan"))) || bad "build asan starts before build release ends"$'\n'"$(cat "$work/events")"
grep -q -E "start ctest asan .*--resource-spec-file $repo/build/asan/make_test.resources.json" "$work/events" &&
  grep -q -E 'start ctest asan .*-LE vectors' "$work/events" || bad "ctest asan runs without its spec or with the vectors"$'\n'"$(cat "$work/events")"
out=$(graph FAIL=ctest_tsan)
[[ $? -ne 0 && $out == *"ctest tsan: FAILED"* && $out == *"make test FAILED"* && -n $(line_of "end ctest asan") ]] ||
  bad "a failed thread-sanitizer suite: the others do not finish, or the run passes"$'\n'"$out"
out=$(graph FAIL=build_release)
[[ $? -ne 0 && $out == *"build release: FAILED"* && -z $(line_of "build asan") && -z $(line_of "ctest release") &&
  -n $(line_of "end ctest tsan") ]] || bad "a failed release build: the steps that need it run, or the others do not"$'\n'"$out"$'\n'"$(cat "$work/events")"

if ((problems)); then
  echo "make test's plan: $problems problems"
  exit 1
fi
echo "make test's plan: every case as expected"
