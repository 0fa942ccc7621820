#pragma once
// Shared helpers of the test suite: paths to vectors and interop rigs, and
// running an outside program (an oracle or a peer) with a time limit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace svptest {

// ../shared/testdata, beside the repository.
std::filesystem::path testdataDir();

// In a test body: skips the test, saying why, when the official samples it
// reads are absent (a checkout outside this project's machines; CI always
// has them). Suites made of such tests carry the `vectors` label instead.
#define SVP_SKIP_WITHOUT_TESTDATA(path)                                                        \
  do {                                                                                         \
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "official samples absent: " << (path); \
  } while (0)
// tests/interop (node_modules installed by scripts/setup).
std::filesystem::path interopDir();
std::filesystem::path sourceDir();

std::string readTextFile(const std::filesystem::path& path);
std::vector<uint8_t> readBinaryFile(const std::filesystem::path& path);

struct CommandResult {
  int exitCode = -1;  // -1 when the command did not exit normally
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs `argv` with `input` on its standard input; kills it after
// `timeoutSeconds` (a hang is a failure, never a stuck test run).
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "", int timeoutSeconds = 120);

// Runs `node <interopDir>/<script> args...`.
CommandResult runNode(const std::string& script, const std::vector<std::string>& args = {},
                      const std::string& input = "", int timeoutSeconds = 120);

// What the process writes to descriptor `fd` (STDOUT_FILENO, STDERR_FILENO)
// while `f` runs; both stdio streams are flushed around it.
std::string captureFd(int fd, const std::function<void()>& f);

// The short hash (eight digits) of the commit checked out in the source
// tree, asked of git now; "00000000" for a tree without git.
std::string checkedOutCommit();

// Runs `f` in a child process whose address space is held to `limitBytes`
// and answers the count of failures it returns, or -1 when the child did not
// exit normally (an allocation beyond the limit ends it). Sanitizer builds
// reserve address space beyond any such limit: skip there.
int failuresUnderAddressSpaceLimit(size_t limitBytes, const std::function<int()>& f);

// `f`'s text as a process without root's rights over files sees it: a child
// of uid and gid 65534 when the test runs as root, `f` itself otherwise.
std::string unprivileged(const std::function<std::string()>& f);

std::string toHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fromHex(std::string_view hex);

}  // namespace svptest
