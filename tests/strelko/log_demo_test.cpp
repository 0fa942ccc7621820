// Drives log_demo as a separate process: the exact bytes of its lines, time
// zones, colours on a terminal only, undelivered lines on a full device,
// run-time filter strings, and the fatal path's stack traces checked
// against addr2line.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

const std::string kDemo = LOG_DEMO_PATH;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

svptest::CommandResult runDemo(const std::string& env, const std::string& args) {
  return svptest::runCommand({"sh", "-c", "exec env -u NO_COLOR " + env + " '" + kDemo + "' " + args}, "", 60);
}

// Checks a 29-byte timestamp against the clock: its zone suffix must be
// `zone` and the local time it shows must be within a minute of now.
void expectTimestamp(const std::string& ts, const std::string& zone) {
  // Shape: dddd-dd-dd dd:dd:dd.ddd+dd:dd
  const std::string shape = "0000-00-00 00:00:00.000+00:00";
  ASSERT_EQ(ts.size(), shape.size()) << ts;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0') ASSERT_TRUE(ts[i] >= '0' && ts[i] <= '9') << ts;
    else if (shape[i] == '+') ASSERT_TRUE(ts[i] == '+' || ts[i] == '-') << ts;
    else ASSERT_EQ(ts[i], shape[i]) << ts;
  }
  EXPECT_EQ(ts.substr(23), zone);
  auto num = [&](size_t pos, size_t len) { return std::stoi(ts.substr(pos, len)); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  long offset = (num(24, 2) * 3600L + num(27, 2) * 60L) * (ts[23] == '-' ? -1 : 1);
  long shown = static_cast<long>(timegm(&tm)) - offset;
  EXPECT_LE(std::labs(shown - static_cast<long>(std::time(nullptr))), 60L) << ts;
}

// The demo's "lines" output without level and timestamp; the timestamps are
// checked on the way.
std::vector<std::string> bodies(const std::string& out, const std::string& zone) {
  std::vector<std::string> result;
  for (const std::string& l : lines(out)) {
    if (l.size() < 34) {
      ADD_FAILURE() << "short line: " << l;
      continue;
    }
    expectTimestamp(l.substr(4, 29), zone);
    result.push_back(l.substr(0, 3) + l.substr(33));
  }
  return result;
}

const std::vector<std::string> kExpectedLines = {
    "INF Query completed                            topics=\"vp_main\" n=3",
    "INF 12345678901234567890123456789012345678901 ",
    "INF 123456789012345678901234567890123456789012 x=1",
    "INF                                            empty=",
    "WRN Quoting                                    topics=\"vp_engine vp_frontend\" plain=abc blank=\"a b\" "
    "eq=\"=\" tab=\"a\\x09b\" quote=\"say \\\"hi\\\"\" utf8=\xC3\xA9 nl=\"x\\ny\"",
    "ERR Values                                     topics=\"vp_main\" i=-9223372036854775808 "
    "u=18446744073709551615 f=0.5 b=true seq=\"[\"a b\", c]\" none=[] peer=\"(name: n\\\"1, port: 30303)\" "
    "url=https://rpc.example:8545/\xE2\x80\xA6",
};

TEST(LogDemo, LinesAreExactInEveryZone) {
  for (const auto& [tz, zone] : std::vector<std::pair<std::string, std::string>>{
           {"UTC", "+00:00"}, {"Asia/Kathmandu", "+05:45"}, {"EST5", "-05:00"}, {"<+0330>-3:30", "+03:30"}}) {
    SCOPED_TRACE(tz);
    auto r = runDemo("TZ='" + tz + "'", "lines");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(bodies(r.out, zone), kExpectedLines);
  }
}

// Runs the demo on a pseudo-terminal and returns what it wrote there.
std::string runOnTerminal(const char* noColor) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (noColor != nullptr) setenv("NO_COLOR", noColor, 1);
    else unsetenv("NO_COLOR");
    setenv("TZ", "UTC", 1);
    execl(kDemo.c_str(), kDemo.c_str(), "lines", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(LogDemo, ColoursOnlyOnATerminalWithoutNoColor) {
  const std::string esc = "\x1b[";
  std::string colored = runOnTerminal(nullptr);
  auto ls = lines(colored);
  ASSERT_EQ(ls.size(), kExpectedLines.size()) << colored;
  // The ERROR line: level in bright red, message bold, names in the level's
  // colour, topics in bright yellow, values in bright blue.
  const std::string& err = ls[5];
  EXPECT_EQ(err.substr(0, 13), "\x1b[91mERR\x1b[0m ");
  EXPECT_EQ(err.substr(43, 4 + 42 + 4), "\x1b[1mValues                                    \x1b[0m");
  EXPECT_NE(err.find(" \x1b[91mtopics\x1b[0m=\x1b[93m\"vp_main\"\x1b[0m \x1b[91mi\x1b[0m=\x1b[94m-9223372036854775808"
                     "\x1b[0m"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\x1b[91mseq\x1b[0m=\x1b[94m\"[\"a b\", c]\"\x1b[0m"), std::string::npos) << err;
  EXPECT_EQ(runOnTerminal("")[0], '\x1b') << "an empty NO_COLOR keeps colours";
  std::string plain = runOnTerminal("1");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(bodies(plain, "+00:00"), kExpectedLines);
}

TEST(LogDemo, UndeliveredLinesAreReportedOnStderr) {
  auto r = svptest::runCommand({"sh", "-c", "TZ=UTC '" + kDemo + "' lines > /dev/full"}, "", 60);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string prefix = "[Strelko] Log message not delivered: Failed to write to output: ";
  const std::string suffix = "\nerrno: 28 `No space left on device`";
  std::vector<std::string> reported;
  size_t pos = 0;
  while (r.err.find(prefix, pos) == pos && pos < r.err.size()) {
    size_t end = r.err.find(suffix, pos);
    ASSERT_NE(end, std::string::npos) << r.err;
    reported.push_back(r.err.substr(pos + prefix.size(), end - pos - prefix.size()));
    ASSERT_EQ(r.err.substr(end + suffix.size(), 1), "\n");
    pos = end + suffix.size() + 1;
  }
  EXPECT_EQ(pos, r.err.size()) << "nothing else on stderr: " << r.err;
  // Every line is reported once, its own text, in order.
  EXPECT_EQ(bodies(std::accumulate(reported.begin(), reported.end(), std::string(),
                                   [](std::string a, const std::string& b) { return a + b + "\n"; }),
                   "+00:00"),
            kExpectedLines);
}

struct FilterCase {
  const char* spec;
  std::vector<std::string> printed;
};

TEST(LogDemo, LevelStringsFilterAsConfigured) {
  const std::vector<std::string> all = {"trace no topics",        "debug no topics",  "info no topics",
                                        "warn no topics",         "debug vp_main",    "info vp_main",
                                        "info vp_main vp_engine", "info vp_engine",   "info zeze2r switch",
                                        "trace zeze2r switch",    "debug discv5 net", "info net"};
  const std::vector<std::string> info = {
      "info no topics", "warn no topics",     "info vp_main", "info vp_main vp_engine",
      "info vp_engine", "info zeze2r switch", "info net"};
  const std::vector<FilterCase> cases = {
      {"NONE", all},
      {"INFO", info},
      {"i_nfo", info},
      {"INFO; required: vp_main", {"info vp_main", "info vp_main vp_engine"}},
      {"INFO; REQUIRED: vp_main; debug: vp_main", {"debug vp_main", "info vp_main", "info vp_main vp_engine"}},
      {"INFO; disabled: zeze2r; trace: switch",
       {"info no topics", "warn no topics", "info vp_main", "info vp_main vp_engine", "info vp_engine",
        "trace zeze2r switch", "info net"}},
      {"INFO; dbg: discv5 ,  vp_main",
       {"info no topics", "warn no topics", "debug vp_main", "info vp_main", "info vp_main vp_engine", "info vp_engine",
        "info zeze2r switch", "debug discv5 net", "info net"}},
      {"INFO; wrn: net",
       {"info no topics", "warn no topics", "info vp_main", "info vp_main vp_engine", "info vp_engine",
        "info zeze2r switch"}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = runDemo("TZ=UTC", std::string("filter '") + c.spec + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> printed;
    for (const std::string& l : lines(r.out)) {
      std::string msg = l.substr(34, 42);
      printed.push_back(msg.substr(0, msg.find_last_not_of(' ') + 1));
    }
    EXPECT_EQ(printed, c.printed);
  }
}

TEST(LogDemo, BadLevelStringsAreUserErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INFO;", "Please use the following syntax 'DEBUG: topic1,topic2; INFO: topic3'."},
      {"INF", "Please specify one of TRACE, DEBUG, INFO, NOTICE, WARN, ERROR or FATAL"},
      {" INFO", "Please specify one of TRACE, DEBUG, INFO, NOTICE, WARN, ERROR or FATAL"},
      {"INFO; verbose: vp_main", "' verbose' is not a recognized log level."},
      {"INFO; debug: a: b", "Please use the following syntax 'DEBUG: topic1,topic2; INFO: topic3'."},
  };
  for (const auto& [spec, message] : cases) {
    SCOPED_TRACE(spec);
    auto r = runDemo("TZ=UTC", "filter '" + spec + "'");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Invalid value for --log-level. " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Unknown topics are warned about and skipped; the rest applies.
  auto r = runDemo("TZ=UTC", "filter 'WARN; debug: nosuch,,vp_main'");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 6u) << r.out;
  EXPECT_EQ(ls[0].substr(0, 3) + ls[0].substr(33), "WRN Unrecognized logging topic                 topic=");
  EXPECT_EQ(ls[1].substr(0, 3) + ls[1].substr(33), "WRN Unrecognized logging topic                 topic=nosuch");
  EXPECT_EQ(ls[2].substr(34, 13), "warn no topic");
  EXPECT_EQ(ls[3].substr(34, 13), "debug vp_main");
  EXPECT_EQ(ls[4].substr(34, 12), "info vp_main");
  EXPECT_EQ(ls[5].substr(34, 22), "info vp_main vp_engine");
}

// "path(line): function" with the path made absolute and normal. A build
// through ccache with a base directory records source names relative to the
// build tree; the trace shows them as recorded, addr2line joins them to it.
std::string normalFrame(const std::string& frame) {
  size_t open = frame.find('(');
  if (open == std::string::npos) return frame;
  std::filesystem::path file = frame.substr(0, open);
  if (file.is_relative() && frame.rfind("???", 0) != 0) file = std::filesystem::path(SVP_BINARY_DIR) / file;
  return file.lexically_normal().string() + frame.substr(open);
}

std::vector<std::string> traceLines(const std::string& err) {
  auto ls = lines(err);
  std::vector<std::string> frames;
  bool in = false;
  for (const std::string& l : ls) {
    if (l == "Traceback (most recent call last)") {
      in = true;
      continue;
    }
    if (l.rfind("Error: unhandled exception: ", 0) == 0) break;
    if (in) frames.push_back(normalFrame(l));
  }
  return frames;
}

// A frame's source path from the tree's root on: a compiler cache shared
// between checkouts records paths relative to the build directory, so the
// same frame reads "/abs/tree/tests/x.cpp", "/abs/tree/build/asan/../../tests/x.cpp"
// or "../../tests/x.cpp" depending on which build filled the cache.
std::string fromTreeRoot(const std::string& frame) {
  for (const char* root : {"/tests/", "/src/"}) {
    const size_t at = frame.find(root);
    if (at != std::string::npos && frame.find('(') > at) return frame.substr(at + 1);
  }
  return frame;
}
std::vector<std::string> fromTreeRoot(std::vector<std::string> frames) {
  for (std::string& f : frames) f = fromTreeRoot(f);
  return frames;
}

// "tests/strelko/log_demo.cpp(line)" of the demo's source line that holds `text`.
std::string demoLine(const std::string& text) {
  const auto path = svptest::sourceDir() / "tests/strelko/log_demo.cpp";
  auto ls = lines(svptest::readTextFile(path));
  for (size_t i = 0; i < ls.size(); ++i)
    if (ls[i].find(text) != std::string::npos) return "tests/strelko/log_demo.cpp(" + std::to_string(i + 1) + ")";
  return "not found: " + text;
}

TEST(LogDemo, FatalPathPrintsTheTraceAndAborts) {
  auto r = runDemo("TZ=UTC", "fatal");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  auto ls = lines(r.err);
  ASSERT_GE(ls.size(), 6u) << r.err;
  EXPECT_EQ(ls.front(), "Traceback (most recent call last)");
  EXPECT_EQ(ls.back(), "Error: unhandled exception: demo invariant broken [AssertionDefect]");
  auto frames = fromTreeRoot(traceLines(r.err));
  ASSERT_EQ(frames.size(), 5u) << r.err;
  EXPECT_TRUE(frames[0].ends_with("): sorvel_verified_proxy")) << frames[0];
  EXPECT_EQ(frames[1], demoLine("level2(depth + 1);") + ": demo::level1(int)");
  EXPECT_EQ(frames[2], demoLine("level3(depth + 1);") + ": demo::level2(int)");
  EXPECT_EQ(frames[3], demoLine("  checkDepth(depth);") + ": demo::level3(int)");
  EXPECT_EQ(frames[4], demoLine("SVP_ASSERT(depth < 0") + ": demo::checkDepth(int)");
  EXPECT_EQ(r.err.find("raise"), std::string::npos) << "defect raisers never appear";
}

// addr2line -f -C -i prints, per address, the innermost function first.
TEST(LogDemo, TraceFramesAgreeWithAddr2line) {
  auto r = runDemo("TZ=UTC", "fatal-dump");
  std::vector<std::pair<std::string, std::string>> pcs;  // (object, offset), outermost first
  for (const std::string& l : lines(r.out)) {
    std::istringstream in(l);
    std::string tag, object, offset;
    in >> tag >> object >> offset;
    if (tag == "PC") pcs.emplace_back(object, offset);
  }
  ASSERT_FALSE(pcs.empty()) << r.out;
  std::vector<std::string> expected;
  bool done = false;
  for (auto it = pcs.rbegin(); it != pcs.rend() && !done; ++it) {
    auto a = svptest::runCommand({"addr2line", "-f", "-C", "-i", "-e", it->first, it->second});
    auto out = lines(a.out);
    std::vector<std::string> frames;  // innermost first
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      std::string fn = out[i], loc = out[i + 1];
      if (size_t d = loc.find(" (discriminator"); d != std::string::npos) loc.resize(d);
      size_t colon = loc.rfind(':');
      std::string file = loc.substr(0, colon), line = loc.substr(colon + 1);
      if (file == "??") file = "???";
      if (line == "?") line = "0";
      if (fn.find("raise") != std::string::npos && fn.find("Defect") != std::string::npos) continue;
      if (fn == "main") {
        fn = "sorvel_verified_proxy";
        frames.push_back(normalFrame(file + "(" + line + "): " + fn));
        done = true;
        break;
      }
      frames.push_back(normalFrame(file + "(" + line + "): " + fn));
    }
    expected.insert(expected.end(), frames.begin(), frames.end());
  }
  std::reverse(expected.begin(), expected.end());
  auto got = fromTreeRoot(traceLines(r.err));
  EXPECT_EQ(got, fromTreeRoot(expected)) << r.err;
  EXPECT_GE(got.size(), 5u);
}

TEST(LogDemo, TracesKeepThe128InnermostFrames) {
  auto r = runDemo("TZ=UTC", "deep 300");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 128u);
  for (const std::string& l : ls) EXPECT_TRUE(l.ends_with("demo::deep[abi:cxx11](int)")) << l;
  auto shallow = lines(runDemo("TZ=UTC", "deep 3").out);
  ASSERT_EQ(shallow.size(), 5u);
  EXPECT_TRUE(shallow[0].ends_with("): sorvel_verified_proxy"));
}

TEST(LogDemo, UnrecoverableErrorsEndTheProcessWithATrace) {
  auto r = runDemo("TZ=UTC", "quit");
  EXPECT_EQ(r.exitCode, 1);
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 1u) << r.out;
  const std::string body = ls[0].substr(0, 3) + ls[0].substr(33);
  const std::string head =
      "FAT Fatal exception reached                    err=\"broken state\" stackTrace=\"Traceback (most recent call "
      "last, using override)\\n";
  EXPECT_EQ(body.substr(0, head.size()), head) << body;
  EXPECT_NE(body.find("): sorvel_verified_proxy\\n"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\\n\"")) << body;
}

}  // namespace
