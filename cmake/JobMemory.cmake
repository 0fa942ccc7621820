# What the jobs of `make test` take in memory, and what is sized from it:
# each tree's Ninja job pools (when the tree is configured: the top
# CMakeLists.txt includes this file), the plan that shares the memory free
# at the start among the steps that run at once, and a suite's CTest
# resource spec, written when it starts (both from the Makefile):
#   cmake -DMODE=plan [-DMEM_AVAILABLE_GB=<GB>] -DCORES=<n> -DJOBS_<step>=<n>... \
#         -DJOBS_FROM=<why> -DTEST_JOBS_FROM=<why> -DOUT=<plan> -P cmake/JobMemory.cmake
#   cmake -DMODE=spec -DPLAN=<plan> -DTREE=<tree> -DOUT=<spec> [-DFREE_MIB=<MiB>] -P cmake/JobMemory.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Kept free of every plan: the kernel, the page cache of the sources,
# headers and programs the jobs read (without it every compile rereads
# them), ninja and ctest themselves, and a little of what other work starts
# meanwhile.
set(SVP_MEMORY_MARGIN_MIB 1024)

# Every compile and link of a tree is in the pool svp_jobs, n at once for
# the most n whose memory fits (a link takes less than most compiles: 0.2
# GB under the sanitizers, 0.6 GB for the release program). Where n is the
# build's full count of jobs, three pools of four keep the heaviest sources
# apart, and the compiles of their targets are in them instead
# (SVP_POOL_<pool>; svp_jobs where the memory is short, every compile then
# counting in the one pool):
#   heavy_compile: the beacon-chain test sources that took 2-3 GB each to
#     compile under the sanitizers, and longest (tests/beacon_chain); with
#     the states' and blocks' SSZ entries compiled once in the consensus
#     library most take 1.2-1.3 GB and at most 31 s of CPU.
#   beacon_compile: the rest of tests/beacon_chain, under 1.6 GB each. Four
#     of each at a time kept a full -j16 build within a 24 GB machine, while
#     the second no longer waited behind the first (the heavy ones alone
#     used to set the length of a clean sanitizer build).
#   variant_compile: the minimal-preset copies of the consensus libraries
#     (svp_library_variant): their heaviest sources are their copies of the
#     states' and blocks' SSZ entries, 1.4-1.9 GB and 30-60 s of CPU each
#     under the sanitizers, started early in a clean build. In the heavy
#     pool they were once half its CPU, and that pool alone set the last
#     250 s of a clean build, run at six jobs or fewer.
set(svp_kept_apart heavy_compile=4 beacon_compile=4 variant_compile=4)

# What a compile of each tree takes, in MiB: the peak resident memory of
# any but the heaviest, then of the heaviest. Measured on 2027-01-01 on 16
# cores: the peak resident memory of each compiler proper and linker (their
# VmHWM, read from /proc every 0.15 s while each tree built, as
# /usr/bin/time -v gives it), and the heaviest sources again alone with
# scripts/job_memory.py compile.
set(svp_compile_mib_asan 1539 2350 2068 2052 1982 1972 1913 1891 1891 1872 1855 1846 1778 1660 1632 1574 1543)
set(svp_compile_mib_release 923 1711 1550 1456 1358 1172 1134 1124 1113 1094 1070 1065 1052 1038 986 959 945)
set(svp_compile_mib_tsan 390 749 749 742 685 681 588 584 584 525 521 500 492 484 417 413 408)
# Jobs do not peak at the same moment: a step is counted at its heaviest
# jobs at once, at the share of the sum of their peaks that such a step
# reached at its peak, never at less than its heaviest job alone. 68 of the
# sanitizer tree's heaviest sources built at -j8 peaked at 69 % of the eight
# heaviest at once; the sanitizer suite at -j6 at 7.6 GB, 77 % of its six
# heaviest tests; the release suite at -j4 at 2.5 GB, 68 % of its four.
set(svp_share_build 69)
set(svp_share_asan 77)
set(svp_share_release 68)

# The suites: what each test takes at its peak, in MiB (its processes'
# anonymous and shared memory summed: the driver, the proxy, anvil, the
# consensus nodes; the programs' text is read again from the page cache),
# per tree: an end-to-end run (svp_interop_run) not named, a case of a test
# executable (svp_test) not named, then the runs named by their test, the
# executables by their name (each of their cases) and cases by their
# executable's name and theirs (<executable>:<case>). Each asks for its figure
# as memory slots of its suite's resource spec (RESOURCE_GROUPS); a spec of
# m slots runs at once only tests whose figures sum to m at most. The
# source checks and the thread-sanitizer suite (0.3 GB on 4 jobs, beside the
# release build in its tree's place) ask for none. Measured with
# scripts/job_memory.py test on 16 cores on 2027-01-01, the suite at -j4
# (release) and -j6 (sanitizers).
set(svp_test_mib_asan run=700 case=300
    Wallets.subs=3377 ProxyE2E.catchup-p2p=1489 ProxyE2E.p2p=1487 ProxyE2E.p2p-live=1002 ProxyE2E.p2p-live-fulu=1002
    Wallets.pending=972 Wallets.pending-restart=953 OpE2E.lies=929 ProxyE2E.catchup=927 Wallets.fees=916
    OpE2E.serve=910 ProxyE2E.calls=770
    state_tests.stStaticCall=759 state_test_runner=500 blockchain_test_runner=461
    state_transition_oracle_test=644 zeze2r_upgrade_interop_test=548 block_rows_test=500 zeze2r_mux_interop_test=481
    block_oracle_test=479 lc_server_interop_test=455 verified_proxy_p2p_lc_backend_test=350
    discv5_service_test:Discv5Test.LookupOverThousandNodesFindsTheClosestSixteen=1447
    beacon_batch_state_test:BatchStateInterop.LightClientBranchesAndRandomIndexSetsOfEveryFork=1070
    beacon_ssz_interop_test:SszStateInterop.StatesOfEveryForkRoundTripAndHashCachedAndChanged=1030
    beacon_batch_roots_test:BatchRootsInterop.CachedListsAndKeyVectorColdWarmAndChanged=676
    verified_proxy_p2p_lc_backend_test:P2pLcBackend.StartUpFailureAfterTheNodeStartedStopsItFirst=623
    verified_proxy_p2p_lc_backend_test:P2pLcBackend.ProgramEndsWithStatusOneOnBootstrapFileAndPortErrors=613
    verified_proxy_p2p_lc_backend_test:P2pLcBackend.NetworkDirectoryGenesisBlockRootFromItsState=448
    verified_proxy_p2p_lc_backend_test:P2pLcBackend.FourRequestsToTheJsPeer=406
    beacon_db_test:BeaconStateDb.GeneratedStatesOfEveryForkRoundTrip=591
    zeze2r_dcutr_test:DcutrExchange.HolePunchServiceUpgradesAJoinedRelayedPeer=574
    zeze2r_kad_interop_test:KadInterop.ServerAgainstScriptedClients=497
    beacon_rest_light_client_test:LightClientRequestTest.MisbehavingServerGivesTheErrorFamily=496
    verified_proxy_evm_test:EthCall.AnswersFromProvedState=462
    execution_chain_test:Seeds/LedgerModel.AgreesOnSeededSequences/0=446
    execution_chain_test:Seeds/LedgerModel.AgreesOnSeededSequences/1=446
    execution_chain_test:Seeds/LedgerModel.AgreesOnSeededSequences/2=446
    execution_chain_test:Seeds/LedgerModel.AgreesOnSeededSequences/3=446
    fork_upgrade_test:ForkUpgradeOracle.ProcessSlotsAcrossForksGivesTheJsStates=435
    verified_proxy_engine_test:VerifiedBlockCache.StaysWithinItsBoundOverASweepOfTenThousandBlocks=413
    reqresp_test:ChunkInterop.FramingPeers=408 reqresp_test:ChunkCodec.FramedReaderGrowsWithTheData=405
    gossip_setup_test:ConsensusGossipInterop.RelayAndIDontWantTo12And13PeersOnly=404)
set(svp_test_mib_release run=350 case=200 state_tests.stStaticCall=509 state_test_runner=50 blockchain_test_runner=50
    ProxyE2E.p2p=1183 Hostile.big_batches_ws=916 ProxyE2E.catchup-p2p=828 ProxyE2E.sweep=768 Hostile.subs=725
    ProxyE2E.p2p-live-fulu=692 ProxyE2E.p2p-live=636 Hostile.calls=584 Hostile.load=574 ProxyE2E.readme=561
    Hostile.filters=555 Hostile.large_messages=523 Wallets.subs=499 Hostile.hedge=495 Hostile.servers=483
    ProxyE2E.catchup=412 Hostile.big_batches_threads=412 Wallets.filters=399 Hostile.million_batch=368
    ProxyE2E.calls=366)
# svp_peak(<out> <share> <jobs> <MiB>...): the <jobs> heaviest of the
# figures given at once, at that share, never less than the heaviest alone.
function(svp_peak out share jobs)
  set(each ${ARGN})
  list(SORT each COMPARE NATURAL ORDER DESCENDING)
  list(GET each 0 heaviest)
  list(SUBLIST each 0 ${jobs} each)
  string(REPLACE ";" " + " sum "0;${each}")
  math(EXPR sum "(${sum}) * ${share} / 100")
  if(sum LESS heaviest)
    set(sum ${heaviest})
  endif()
  set(${out} ${sum} PARENT_SCOPE)
endfunction()

# svp_build_mib(<out> <tree> <n>): what a build takes with n compiles at
# once.
function(svp_build_mib out tree n)
  set(mibs ${svp_compile_mib_${tree}})
  list(POP_FRONT mibs other)
  foreach(i RANGE 1 ${n})
    list(APPEND mibs ${other})
  endforeach()
  svp_peak(mib ${svp_share_build} ${n} ${mibs})
  set(${out} ${mib} PARENT_SCOPE)
endfunction()

# svp_build_pools(<out n> <out MiB> <tree> <jobs> <budget MiB or "">): the
# most jobs at once, up to <jobs>, whose memory fits the budget (one at
# least), and that memory.
function(svp_build_pools out_n out_mib tree jobs budget)
  set(n ${jobs})
  svp_build_mib(mib ${tree} ${n})
  while(NOT budget STREQUAL "" AND mib GREATER budget AND n GREATER 1)
    math(EXPR n "${n} - 1")
    svp_build_mib(mib ${tree} ${n})
  endwhile()
  set(${out_n} ${n} PARENT_SCOPE)
  set(${out_mib} ${mib} PARENT_SCOPE)
endfunction()

# svp_suite_mib(<out need> <out heaviest> <tree> <jobs>): what a suite takes
# with its <jobs> heaviest tests at once, and its heaviest test.
function(svp_suite_mib out_need out_heaviest tree jobs)
  set(each "")
  set(unnamed 0)
  foreach(entry IN LISTS svp_test_mib_${tree})
    string(REGEX MATCH "[0-9]+$" mib "${entry}")
    if(NOT entry MATCHES "^(run|case)=")
      list(APPEND each ${mib})
    elseif(mib GREATER unnamed)
      set(unnamed ${mib})
    endif()
  endforeach()
  foreach(i RANGE 1 ${jobs})
    list(APPEND each ${unnamed})
  endforeach()
  svp_peak(need ${svp_share_${tree}} ${jobs} ${each})
  list(SORT each COMPARE NATURAL ORDER DESCENDING)
  list(GET each 0 heaviest)
  set(${out_need} ${need} PARENT_SCOPE)
  set(${out_heaviest} ${heaviest} PARENT_SCOPE)
endfunction()

# svp_test_memory(<out> <kind: run or case> <name>): the RESOURCE_GROUPS a
# test of this tree asks for (memory:<MiB>), "" for none: the figure of its
# name, or of its kind.
function(svp_test_memory out kind name)
  set(own "")
  set(unnamed "")
  foreach(entry IN LISTS svp_test_mib_${SVP_TREE})
    if(entry MATCHES "^(.*)=([0-9]+)$")
      if(CMAKE_MATCH_1 STREQUAL name)
        set(own memory:${CMAKE_MATCH_2})
      elseif(CMAKE_MATCH_1 STREQUAL kind)
        set(unnamed memory:${CMAKE_MATCH_2})
      endif()
    endif()
  endforeach()
  if(own STREQUAL "")
    set(own "${unnamed}")
  endif()
  set(${out} "${own}" PARENT_SCOPE)
endfunction()

# svp_case_memory(<out> <executable> <prefix>): the lines of a ctest file,
# read after the one that lists the executable's cases (<executable>_TESTS,
# once it is built), that give each case its figure: its own
# (<executable>:<case>), or its executable's. A case asks once: a second
# RESOURCE_GROUPS would add a group.
function(svp_case_memory out executable prefix)
  svp_test_memory(memory case ${executable})
  set(named "")
  set(own "")
  foreach(entry IN LISTS svp_test_mib_${SVP_TREE})
    if(entry MATCHES "^([^:=]+):(.+)=([0-9]+)$")
      if(CMAKE_MATCH_1 STREQUAL executable)
        string(APPEND named " [==[${prefix}${CMAKE_MATCH_2}]==]")
        string(APPEND own "set_tests_properties([==[${prefix}${CMAKE_MATCH_2}]==] PROPERTIES RESOURCE_GROUPS memory:${CMAKE_MATCH_3})\n")
      endif()
    endif()
  endforeach()
  set(lines "")
  if(memory)
    set(lines "set(svp_named${named})
foreach(svp_case IN LISTS ${executable}_TESTS)
  list(FIND svp_named \"\${svp_case}\" svp_at)
  if(svp_at LESS 0)
    set_tests_properties(\"\${svp_case}\" PROPERTIES RESOURCE_GROUPS ${memory})
  endif()
endforeach()
${own}")
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# svp_ask_memory(<executable> <test>...): the tests given, runs of that
# executable, ask for their own figure or the executable's.
function(svp_ask_memory executable)
  svp_test_memory(memory case ${executable})
  foreach(test IN LISTS ARGN)
    svp_test_memory(own none ${test})
    if(NOT own)
      set(own ${memory})
    endif()
    if(own)
      set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS ${own})
    endif()
  endforeach()
endfunction()

function(svp_gb out mib)
  math(EXPR whole "${mib} / 1024")
  math(EXPR tenth "${mib} % 1024 * 10 / 1024")
  set(${out} "${whole}.${tenth} GB" PARENT_SCOPE)
endfunction()

# svp_free_mib(<out>): MemAvailable in MiB; "" where the kernel does not
# say (before Linux 3.14).
function(svp_free_mib out)
  set(mib "")
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo line REGEX "^MemAvailable:")
    if(line MATCHES "([0-9]+)")
      math(EXPR mib "${CMAKE_MATCH_1} / 1024")
    endif()
  endif()
  set(${out} "${mib}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  # The tree, by the figures it takes.
  if(SVP_SANITIZE)
    set(SVP_TREE asan CACHE INTERNAL "the figures this tree takes")
  elseif(SVP_TSAN)
    set(SVP_TREE tsan CACHE INTERNAL "the figures this tree takes")
  else()
    set(SVP_TREE release CACHE INTERNAL "the figures this tree takes")
  endif()
  # Its pools: from make test's plan (SVP_MAKE_TEST_PLAN, given to the
  # configure it runs and not kept for the next one), or from the memory
  # free now less the margin, for a build of this tree alone on every core.
  # SVP_JOB_POOLS keeps what was configured.
  if(SVP_MAKE_TEST_PLAN)
    include(${SVP_MAKE_TEST_PLAN})
    set(svp_jobs ${SVP_PLAN_build_${SVP_TREE}_JOBS})
    set(svp_at_once ${SVP_PLAN_build_${SVP_TREE}_AT_ONCE})
    unset(SVP_MAKE_TEST_PLAN CACHE)
  else()
    cmake_host_system_information(RESULT svp_jobs QUERY NUMBER_OF_LOGICAL_CORES)
    svp_free_mib(svp_budget)
    if(NOT svp_budget STREQUAL "")
      math(EXPR svp_budget "${svp_budget} - ${SVP_MEMORY_MARGIN_MIB}")
    endif()
    svp_build_pools(svp_at_once svp_mib ${SVP_TREE} ${svp_jobs} "${svp_budget}")
  endif()
  set(SVP_JOB_POOLS svp_jobs=${svp_at_once} ${svp_kept_apart})
  set(SVP_JOB_POOLS "${SVP_JOB_POOLS}" CACHE INTERNAL "the job pools configured")
  set(SVP_JOB_POOLS_JOBS ${svp_jobs} CACHE INTERNAL "the jobs they were sized for")
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS ${SVP_JOB_POOLS})
  set(CMAKE_JOB_POOL_COMPILE svp_jobs)
  set(CMAKE_JOB_POOL_LINK svp_jobs)
  foreach(svp_pool IN LISTS svp_kept_apart)
    string(REGEX REPLACE "=.*" "" svp_pool "${svp_pool}")
    set(SVP_POOL_${svp_pool} ${svp_pool})
    if(svp_at_once LESS svp_jobs)
      set(SVP_POOL_${svp_pool} svp_jobs)
    endif()
  endforeach()
  return()
endif()

if(MODE STREQUAL "plan")
  # The steps and what runs beside each, as the Makefile's graph runs them:
  #   build release, beside build tsan and then ctest tsan;
  #   then build asan, beside ctest release;
  #   then ctest asan, beside what is left of ctest release.
  # The thread-sanitizer build, small, is served first; then each build
  # before the suite beside it, leaving the suite its heaviest test's
  # memory (its other tests still run beside the build on their slots:
  # most of the release suite's take a third of its heaviest). Each suite
  # takes the rest, and at least its heaviest test.
  if(NOT "${MEM_AVAILABLE_GB}" STREQUAL "")
    if(NOT MEM_AVAILABLE_GB MATCHES "^([0-9]+)(\\.([0-9]))?[0-9]*$")
      message(FATAL_ERROR "make test: MEM_AVAILABLE_GB=${MEM_AVAILABLE_GB} is not a size in GB (e.g. 11.8)")
    endif()
    set(tenths "${CMAKE_MATCH_3}")
    if(tenths STREQUAL "")
      set(tenths 0)
    endif()
    math(EXPR FREE_MIB "${CMAKE_MATCH_1} * 1024 + ${tenths} * 1024 / 10")
  elseif(NOT DEFINED FREE_MIB)
    svp_free_mib(FREE_MIB)
  endif()
  set(known FALSE)
  set(budget "")
  if(FREE_MIB MATCHES "^[0-9]+$")
    set(known TRUE)
    math(EXPR budget "${FREE_MIB} - ${SVP_MEMORY_MARGIN_MIB}")
  endif()
  set(lines "")
  set(text "")
  # build(<tree> <MiB beside it>), suite(<tree> <MiB beside it>): a step's
  # memory (<tree>_build, <tree>_suite) and its line.
  macro(build tree beside)
    set(room "")
    if(known)
      math(EXPR room "${budget} - ${beside}")
    endif()
    svp_build_pools(at_once ${tree}_build ${tree} ${JOBS_build_${tree}} "${room}")
    svp_gb(gb ${${tree}_build})
    set(why "${JOBS_FROM}")
    if(at_once LESS JOBS_build_${tree})
      set(why "${at_once} at once: the memory's count")
    endif()
    jobs(on ${JOBS_build_${tree}})
    string(APPEND lines "build ${tree} on ${on} (${why}), up to ${gb}")
    string(APPEND text "set(SVP_PLAN_build_${tree}_JOBS ${JOBS_build_${tree}})\n"
                       "set(SVP_PLAN_build_${tree}_AT_ONCE ${at_once})\nset(SVP_PLAN_build_${tree}_MIB ${${tree}_build})\n")
    swapping(${${tree}_build})
  endmacro()
  macro(suite tree beside)
    svp_suite_mib(need heaviest_${tree} ${tree} ${JOBS_ctest_${tree}})
    set(${tree}_suite ${need})
    set(why "${TEST_JOBS_FROM}")
    set(room "")
    if(known)
      math(EXPR room "${budget} - ${beside}")
      if(need GREATER room)
        set(${tree}_suite ${room})
        set(why "the memory's count")
      endif()
      if(${tree}_suite LESS heaviest_${tree})
        set(${tree}_suite ${heaviest_${tree}})
        set(why "its heaviest test alone")
      endif()
    endif()
    svp_gb(gb ${${tree}_suite})
    jobs(on ${JOBS_ctest_${tree}})
    string(APPEND lines "ctest ${tree} on ${on}, its tests up to ${gb} at once (${why})")
    if(known)
      string(APPEND text "set(SVP_PLAN_ctest_${tree}_MIB ${${tree}_suite})\n")
    endif()
    string(APPEND text "set(SVP_PLAN_ctest_${tree}_HEAVIEST ${heaviest_${tree}})\n")
    swapping(${${tree}_suite})
  endmacro()
  function(jobs out n)
    set(word jobs)
    if(n EQUAL 1)
      set(word job)
    endif()
    set(${out} "${n} ${word}" PARENT_SCOPE)
  endfunction()
  macro(swapping mib)
    if(known AND ${mib} GREATER room)
      if(room LESS 0)
        set(room 0)
      endif()
      svp_gb(gb ${room})
      string(APPEND lines ", more than the ${gb} free for it: expect swapping")
    endif()
  endmacro()

  svp_build_pools(n release_least release ${JOBS_build_release} 0)
  build(tsan ${release_least})
  jobs(on ${JOBS_ctest_tsan})
  string(APPEND lines ", then ctest tsan on ${on} (${TEST_JOBS_FROM});\n==     beside it ")
  build(release ${tsan_build})
  svp_suite_mib(need release_heaviest release ${JOBS_ctest_release})
  string(APPEND lines "\n==   then ")
  build(asan ${release_heaviest})
  string(APPEND lines ";\n==     beside it ")
  suite(release ${asan_build})
  string(APPEND lines "\n==   then ")
  suite(asan ${release_suite})
  file(WRITE ${OUT} "${text}")
  if(known)
    svp_gb(free ${FREE_MIB})
    svp_gb(margin ${SVP_MEMORY_MARGIN_MIB})
    message("== plan: ${free} free, ${CORES} cores; ${margin} kept free, the rest shared by the steps that run at once:")
  else()
    message("== plan: the memory free is not known here (no MemAvailable in /proc/meminfo), ${CORES} cores: the counts alone")
  endif()
  message("==   ${lines}")
elseif(MODE STREQUAL "spec")
  # A suite's resource spec: the memory its plan gave it, less if less is
  # free now (other work took some since the start), in slots of its tests'
  # figures (their peaks: the plan's memory at the suite's share), never
  # fewer than its heaviest test asks for (CTest fails a test that asks for
  # more than the spec holds). No memory in the plan (not known there, or
  # the thread-sanitizer suite): no spec, and the tests run on the count
  # alone.
  include(${PLAN})
  file(REMOVE ${OUT})
  set(mib "${SVP_PLAN_ctest_${TREE}_MIB}")
  if(mib STREQUAL "")
    return()
  endif()
  if(NOT DEFINED FREE_MIB)
    svp_free_mib(FREE_MIB)
  endif()
  if(FREE_MIB MATCHES "^[0-9]+$")
    math(EXPR now "${FREE_MIB} - ${SVP_MEMORY_MARGIN_MIB}")
    if(now LESS mib)
      svp_gb(free ${FREE_MIB})
      svp_gb(planned ${mib})
      set(mib ${now})
      svp_gb(gb ${mib})
      message("== ctest ${TREE}: ${free} free now: its tests take ${gb} at once, not the ${planned} planned")
    endif()
  endif()
  math(EXPR slots "${mib} * 100 / ${svp_share_${TREE}}")
  if(slots LESS SVP_PLAN_ctest_${TREE}_HEAVIEST)
    set(slots ${SVP_PLAN_ctest_${TREE}_HEAVIEST})
  endif()
  file(WRITE ${OUT} "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"memory\": [{\"id\": \"0\", \"slots\": ${slots}}]}]}\n")
else()
  message(FATAL_ERROR "cmake/JobMemory.cmake: MODE=plan or MODE=spec")
endif()
