# What the jobs of `make test` take in memory, as a configure uses it:
# each tree's Ninja job pools and the memory slots each test asks for of
# its suite's CTest resource spec. The figures are those of
# scripts/make_test.figures; make test's plan (scripts/make_test_plan.py)
# gives the pools of the trees it configures, and a tree configured by hand
# gets the pools of the memory free then, for a build of that tree alone on
# every core (the same program's `pools`).

# The figures file's entries, as lists: svp_figure_<name> (an indented line
# goes on with the entry above it; `#` starts a comment).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../scripts/make_test.figures svp_figure_lines)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../scripts/make_test.figures)
set(svp_figure "")
foreach(svp_line IN LISTS svp_figure_lines)
  string(REGEX REPLACE "#.*" "" svp_line "${svp_line}")
  if(svp_line MATCHES "^[ \t]+[^ \t]" AND svp_figure)
    string(STRIP "${svp_line}" svp_line)
    string(REGEX REPLACE "[ \t]+" ";" svp_line "${svp_line}")
    list(APPEND svp_figure_${svp_figure} ${svp_line})
  elseif(svp_line MATCHES "^([^ \t]+)[ \t]*(.*)$")
    set(svp_figure "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" svp_values)
    string(REGEX REPLACE "[ \t]+" ";" svp_values "${svp_values}")
    set(svp_figure_${svp_figure} ${svp_values})
  endif()
endforeach()

# The tree, by the figures it takes.
if(SVP_SANITIZE)
  set(SVP_TREE asan CACHE INTERNAL "the figures this tree takes")
elseif(SVP_TSAN)
  set(SVP_TREE tsan CACHE INTERNAL "the figures this tree takes")
else()
  set(SVP_TREE release CACHE INTERNAL "the figures this tree takes")
endif()
set(svp_test_mib_${SVP_TREE} ${svp_figure_test_mib.${SVP_TREE}})

# Its pools: from make test's plan (SVP_MAKE_TEST_PLAN, given to the
# configure it runs and not kept for the next one), or from the memory free
# now. SVP_JOB_POOLS keeps what was configured.
cmake_host_system_information(RESULT svp_jobs QUERY NUMBER_OF_LOGICAL_CORES)
set(svp_at_once ${svp_jobs})
if(SVP_MAKE_TEST_PLAN)
  file(READ ${SVP_MAKE_TEST_PLAN} svp_plan)
  string(JSON svp_jobs GET "${svp_plan}" build ${SVP_TREE} jobs)
  string(JSON svp_at_once GET "${svp_plan}" build ${SVP_TREE} at_once)
  unset(SVP_MAKE_TEST_PLAN CACHE)
else()
  find_program(SVP_PYTHON3 python3)
  if(SVP_PYTHON3)
    execute_process(COMMAND ${SVP_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/../scripts/make_test_plan.py pools --tree ${SVP_TREE}
                    OUTPUT_VARIABLE svp_pools RESULT_VARIABLE svp_pools_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(svp_pools_rc EQUAL 0 AND svp_pools MATCHES "^([0-9]+) ([0-9]+)$")
      set(svp_jobs ${CMAKE_MATCH_1})
      set(svp_at_once ${CMAKE_MATCH_2})
    endif()
  endif()
endif()
set(SVP_JOB_POOLS svp_jobs=${svp_at_once} ${svp_figure_kept_apart})
set(SVP_JOB_POOLS "${SVP_JOB_POOLS}" CACHE INTERNAL "the job pools configured")
set(SVP_JOB_POOLS_JOBS ${svp_jobs} CACHE INTERNAL "the jobs they were sized for")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS ${SVP_JOB_POOLS})
set(CMAKE_JOB_POOL_COMPILE svp_jobs)
set(CMAKE_JOB_POOL_LINK svp_jobs)
# Short of every core, every compile counts in the one pool.
foreach(svp_pool IN LISTS svp_figure_kept_apart)
  string(REGEX REPLACE "=.*" "" svp_pool "${svp_pool}")
  set(SVP_POOL_${svp_pool} ${svp_pool})
  if(svp_at_once LESS svp_jobs)
    set(SVP_POOL_${svp_pool} svp_jobs)
  endif()
endforeach()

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

