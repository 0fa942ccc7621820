# Run at build time (cmake -P): writes OUT, a source file defining
# utils::gitCommit() as the short hash of the commit checked out in SRC, or
# "00000000" outside a git checkout. The file is rewritten only when the hash
# changes, so an unchanged checkout rebuilds nothing.
execute_process(COMMAND git rev-parse --short=8 HEAD
                WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "00000000")
endif()
set(text "// Generated at build time by cmake/GitCommit.cmake.\n#include \"utils/version.hpp\"\nnamespace utils {\nstd::string_view gitCommit() { return \"${commit}\"; }\n}  // namespace utils\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
