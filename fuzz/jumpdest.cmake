# Contract code comes from untrusted servers (proved, but chosen by anyone
# who deploys): the word scan must agree with the plain walk on any bytes.
svp_fuzz(jumpdest SOURCES ${CMAKE_CURRENT_LIST_DIR}/jumpdest.cpp DEPS execution_chain)
