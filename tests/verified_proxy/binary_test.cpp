// The real program: help screens against golden files, version, exit
// statuses and messages, precedence of the sources as the program shows
// it, and shell completion.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/support.hpp"
#include "verified_proxy/cli/help.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kReset = "\x1b[0m";
const std::string kHint = "Try \x1b[36msorvel_verified_proxy --help\x1b[0m for more information.\n";
const std::string kPrefix = "SORVEL_VERIFIED_PROXY_";

std::string binary() { return std::string(SVP_BINARY_DIR) + "/sorvel_verified_proxy"; }

// Runs the program in a new session (no controlling terminal) with only the
// given environment, optionally in directory `cwd`.
svptest::CommandResult runProxy(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                const std::string& cwd = "") {
  std::vector<std::string> argv = {"/usr/bin/setsid", "-w", "/usr/bin/env", "-i"};
  if (!cwd.empty()) argv.push_back("--chdir=" + cwd);
  argv.push_back("PATH=/usr/bin:/bin");
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(binary());
  argv.insert(argv.end(), args.begin(), args.end());
  return svptest::runCommand(argv, "", 60);
}

std::string versionLine() {
  auto r = runProxy({"--version"});
  return r.out.substr(0, r.out.find('\n'));
}

std::string golden(const std::string& name) {
  std::string text = svptest::readTextFile(svptest::sourceDir() / "tests/verified_proxy/golden" / name);
  const std::string marker = "@VERSION_LINE@";
  EXPECT_EQ(text.rfind(marker, 0), 0u);
  return versionLine() + text.substr(marker.size());
}

// A configuration that loads goes on to the start-up, which without any
// execution URL stops at its first check.
bool reachedStartUp(const svptest::CommandResult& r) {
  return r.exitCode == 1 && r.out.find("Need at least one execution api url to be specified") != std::string::npos;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "svp-conf-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return (path / name).string();
  }
};

TEST(ProxyBinary, HelpAtWidth80WithoutTerminal) {
  auto r = runProxy({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, golden("help_80.txt"));
}

TEST(ProxyBinary, HelpAtColumns60) {
  auto r = runProxy({"--help"}, {"COLUMNS=60"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, golden("help_60.txt"));
}

TEST(ProxyBinary, HelpSpellingsAndUnusableColumns) {
  const std::string expected = golden("help_80.txt");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--HELP"}, {"--He_lp"}, {"--help:debug"}, {"--help=DEBUG"}, {"--help", "--p2p-tcp-port=x"}}) {
    auto r = runProxy(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out, expected) << args[0];
  }
  for (std::string cols : {"0", "abc", "-5"}) {
    EXPECT_EQ(runProxy({"--help"}, {"COLUMNS=" + cols}).out, expected) << cols;
  }
  EXPECT_EQ(runProxy({"--help"}, {"COLUMNS=+60"}).out, golden("help_60.txt"));
  EXPECT_EQ(runProxy({"--help"}, {"COLUMNS=60x"}).out, golden("help_60.txt"));
}

TEST(ProxyBinary, Version) {
  auto r = runProxy({"--Version"});
  EXPECT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  std::string l1, l2, l3, l4;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  EXPECT_TRUE(l1.rfind("Sorvel Verified Proxy v", 0) == 0) << l1;
  // The commit is the build's own, asked of git here.
  EXPECT_TRUE(l1.ends_with("-" + svptest::checkedOutCommit())) << l1;
  EXPECT_TRUE(l2.rfind("Copyright", 0) == 0) << l2;
  EXPECT_EQ(l3, "");
  EXPECT_FALSE(l4.empty());
  // Not a terminal: no colour code, not even a reset.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// Runs the program on a terminal of its own (script(1) gives it one) and
// answers what the terminal showed.
std::string onTerminal(const std::string& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"/usr/bin/script", "-qec", binary() + " " + args, "/dev/null"});
  auto r = svptest::runCommand(argv, "", 60);
  EXPECT_EQ(r.exitCode, 0) << args << "\n" << r.out << r.err;
  return r.out;
}

TEST(ProxyBinary, ColourOnATerminalOnlyAndNotWithNoColor) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/script to give the program a terminal";
  for (std::string args : {"--version", "--help"}) {
    EXPECT_NE(onTerminal(args).find("\x1b["), std::string::npos) << args;
    const std::string plain = onTerminal(args, {"NO_COLOR=1"});
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << args << "\n" << plain;
    EXPECT_NE(plain.find("Sorvel Verified Proxy v"), std::string::npos) << plain;
    // An empty NO_COLOR is no request.
    EXPECT_NE(onTerminal(args, {"NO_COLOR="}).find("\x1b["), std::string::npos) << args;
  }
  // A wrong command line's message on a terminal's standard error too.
  std::vector<std::string> argv = {"/usr/bin/env",    "-i",   "PATH=/usr/bin:/bin",           "NO_COLOR=1",
                                   "/usr/bin/script", "-qec", binary() + " --no-such-option", "/dev/null"};
  auto r = svptest::runCommand(argv, "", 60);
  EXPECT_NE(r.out.find("Unknown option '--no-such-option'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

struct ExitCase {
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string err;  // exact standard error; "*" skips the check
};

TEST(ProxyBinary, ExitStatusesAndMessages) {
  const std::vector<ExitCase> cases = {
      {{"extra"},
       {},
       1,
       "sorvel_verified_proxy does not accept arguments: 'extra'; an option takes its value after '=', as "
       "--option=value" +
           kReset + "\n" + kHint},
      {{"--log-level", "INFO"},
       {},
       1,
       "sorvel_verified_proxy does not accept arguments: 'INFO' follows --log-level, which takes its value after "
       "'=': --log-level=INFO" +
           kReset + "\n" + kHint},
      {{"--no-such-option=1"}, {}, 1, "Unknown option '--no-such-option'" + kReset + "\n" + kHint},
      {{"-x"}, {}, 1, "Unknown option '-x'" + kReset + "\n" + kHint},
      {{"--p2p-tcp-port=70000"},
       {},
       1,
       "Error while processing the \x1b[34mp2p-tcp-port=70000" + kReset +
           " parameter: 70000 exceeds max value of 65535" + kReset + "\n" + kHint},
      // A bounded option past its bound is refused, never clamped.
      {{"--http-threads=65"},
       {},
       1,
       "Error while processing the \x1b[34mhttp-threads=65" + kReset +
           " parameter: 65 is out of range: it takes 0 to 64" + kReset + "\n" + kHint},
      {{"--log-format=yaml"},
       {},
       1,
       "Error while processing the \x1b[34mlog-format=yaml" + kReset +
           " parameter: Invalid enum value: yaml; it takes one of auto, colors, nocolors, json, none" + kReset + "\n" +
           kHint},
      {{"--p2p=maybe"},
       {},
       1,
       "Error while processing the \x1b[34mp2p=maybe" + kReset +
           " parameter: 'maybe' is not a valid boolean value. Supported values are on/off, yes/no, true/false or "
           "1/0" +
           kReset + "\n" + kHint},
      {{"--p2p-tcp-port=x", "--help"}, {}, 1, "*"},
      {{"--log-format=NoColors", "--p2p", "--debug-max-walk=1_000", "--Data-Dir:/x"}, {}, 0, ""},
      {{"--log-level=NONE"},
       {},
       1,
       "Invalid value for --log-level=NONE. Please specify one of TRACE, DEBUG, INFO, NOTICE, WARN, ERROR or FATAL\n"},
      {{"--log-level=INFO;"},
       {},
       1,
       "Invalid value for --log-level=INFO;. Please use the following syntax 'DEBUG: topic1,topic2; INFO: topic3'.\n"},
      {{"--log-level=INFO; verbose: vp_main"},
       {},
       1,
       "Invalid value for --log-level=INFO; verbose: vp_main. ' verbose' is not a recognized log level.\n"},
      {{"--log-level=DEBUG; INFO: vp_main"}, {}, 0, ""},
      {{},
       {kPrefix + "P2P_UDP_PORT=-1"},
       1,
       "Error while processing the \x1b[34mp2p-udp-port=-1" + kReset +
           " parameter: -1 is out of range: it takes 0 to 65535" + kReset + "\n" + kHint},
      // The command line wins: the environment variable is not even read.
      {{"--p2p-udp-port=1"}, {kPrefix + "P2P_UDP_PORT=-1"}, 0, ""},
      {{"--config-file=/nonexistent/x.toml"},
       {},
       1,
       "Error while processing the \x1b[34mconfig-file=/nonexistent/x.toml" + kReset +
           " parameter: File doesn't exist" + kReset + "\n" + kHint},
      {{"--config-file=/"},
       {},
       1,
       "Error while processing the \x1b[34mconfig-file=/" + kReset + " parameter: it is a directory, not a file" +
           kReset + "\n" + kHint},
  };
  for (const auto& c : cases) {
    auto r = runProxy(c.args, c.env);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    if (c.status == 0) {
      EXPECT_TRUE(reachedStartUp(r)) << what << "\n" << r.out << r.err;
    } else {
      EXPECT_EQ(r.exitCode, c.status) << what << "\n" << r.err;
    }
    // Colour codes are for a terminal: a pipe gets the text alone.
    if (c.err != "*") {
      EXPECT_EQ(r.err, verified_proxy::withoutSgr(c.err)) << what;
    }
  }
}

TEST(ProxyBinary, TrustedBlockRootMustBe32BytesOfHex) {
  TempDir dir;
  const std::string good = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  // Blanks at either end (a .env line saved with CRLF) are no part of it.
  for (const std::string& v : std::vector<std::string>{good, "0x" + good, "0X" + good, good + " ", good + "\r"}) {
    EXPECT_TRUE(reachedStartUp(runProxy({"--trusted-block-root=" + v}))) << v;
  }
  const std::string msg = "expected a 32-byte root as 64 hexadecimal digits, optionally prefixed by 0x";
  for (const std::string& v : std::vector<std::string>{std::string("0x12ab"), good + "00", good.substr(0, 63) + "g",
                                                       std::string(""), "x" + good, good + " 0"}) {
    auto r = runProxy({"--trusted-block-root=" + v});
    EXPECT_EQ(r.exitCode, 1) << v;
    EXPECT_EQ(r.err, "Error while processing the trusted-block-root=" + v + " parameter: " + msg + "\n" +
                         verified_proxy::withoutSgr(kHint));
    auto e = runProxy({}, {kPrefix + "TRUSTED_BLOCK_ROOT=" + v});
    EXPECT_EQ(e.exitCode, 1) << v;
    EXPECT_NE(e.err.find("trusted-block-root="), std::string::npos);
  }
  auto file = dir.write("c.toml", "network = 'mainnet'\ntrusted-block-root = '0x12ab'\n");
  auto r = runProxy({"--config-file=" + file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            verified_proxy::withoutSgr("Failed to load secondary sources: '" + file +
                                       "(2, 22) trusted-block-root = '0x12ab': " + msg + "'" + kReset + "\n" + kHint));
  EXPECT_TRUE(
      reachedStartUp(runProxy({"--config-file=" + dir.write("ok.toml", "trusted-block-root = \"" + good + "\"\n")})));
}

TEST(ProxyBinary, ConfigFileErrorsNameFileLineAndColumn) {
  TempDir dir;
  auto overflow = dir.write("overflow.toml", "# ports\np2p-tcp-port = 65536\n");
  const std::string expected = verified_proxy::withoutSgr(
      "Failed to load secondary sources: '" + overflow +
      "(2, 16) p2p-tcp-port = 65536: 65536 exceeds max value of 65535'" + kReset + "\n" + kHint);
  auto r = runProxy({"--config-file=" + overflow});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, expected);
  // Named only by its environment variable, the file is read all the same.
  auto e = runProxy({}, {kPrefix + "CONFIG_FILE=" + overflow});
  EXPECT_EQ(e.exitCode, 1);
  EXPECT_EQ(e.err, expected);

  auto unknown = dir.write("unknown.toml", "Network = 'x'\n");
  EXPECT_EQ(
      runProxy({"--config-file=" + unknown}).err,
      verified_proxy::withoutSgr("Failed to load secondary sources: '" + unknown +
                                 "(1, 1) unknown key 'Network': did you mean 'network'?'" + kReset + "\n" + kHint));
}

// The log level is the one option whose value the program applies, so it
// shows which source won.
TEST(ProxyBinary, PrecedenceOfSources) {
  TempDir dir;
  auto file = dir.write("c.toml", "log-level = \"bogus\"\n");
  const std::string arg = "--config-file=" + file;
  EXPECT_EQ(runProxy({arg}).exitCode, 1);                                      // the file's value is used
  EXPECT_TRUE(reachedStartUp(runProxy({arg, "--log-level=DEBUG"})));           // command line over file
  EXPECT_TRUE(reachedStartUp(runProxy({arg}, {kPrefix + "LOG_LEVEL=WARN"})));  // environment over file
  EXPECT_TRUE(reachedStartUp(runProxy({"--log-level=INFO"}, {kPrefix + "LOG_LEVEL=bogus"})));  // command line over env
  auto r = runProxy({}, {kPrefix + "LOG_LEVEL="});                                             // empty counts as set
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Please specify one of"), std::string::npos);
}

TEST(ProxyBinary, LoggingSetUp) {
  auto r = runProxy({"--log-level=INFO; DEBUG: vp_main, nosuch ;required: vp_engine"});
  EXPECT_EQ(r.exitCode, 1);  // past the configuration, at the start-up's first check
  EXPECT_NE(r.out.find("Unrecognized logging topic"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("topic=nosuch\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("vp_main"), std::string::npos) << r.out;  // a registered topic is not reported
}

// The launch line shows the command line as given, but a URL option's value
// only as a logged URL, whichever way it is spelled; nothing the program
// writes afterwards shows the secrets either.
TEST(ProxyBinary, LaunchLineHidesWhatUrlsCarry) {
  auto r =
      runProxy({"--execution-api-url=127.0.0.1:1/s3cr3t1", "--execution-api-url=", "http://u:s3cr3t2@127.0.0.1:1/k",
                "--Execution-Api-U_rl : s3cr3t3:pw@127.0.0.1:1/x", "--\"archive-url\":", "http://127.0.0.1:1/s3cr3t4",
                "--beacon-api-url=ftp://127.0.0.1:1?s3cr3t5", "--listen-url=http://127.0.0.1:0",
                "--trusted-block-root=0x" + std::string(64, '1')});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Couldn't connect to any beacon API backend"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r.out;
  const std::string launch = r.out.substr(0, r.out.find('\n', r.out.find("Launching Sorvel verified proxy")));
  // "\xE2\x80\xA6": the ellipsis, printed as the character it is (an item
  // needs no quotes for it).
  for (const char* shown : {R"("--execution-api-url=127.0.0.1:1/)"
                            "\xE2\x80\xA6\"",
                            R"("--execution-api-url=", http://127.0.0.1:1/)"
                            "\xE2\x80\xA6,",
                            R"("--Execution-Api-U_rl : 127.0.0.1:1/)"
                            "\xE2\x80\xA6\"",
                            R"("--\"archive-url\":", http://127.0.0.1:1/)"
                            "\xE2\x80\xA6,",
                            R"("--beacon-api-url=ftp://127.0.0.1:1/)"
                            "\xE2\x80\xA6\""})
    EXPECT_NE(launch.find(shown), std::string::npos) << shown << "\n" << launch;
  // A text whose ":" is no scheme's is shown as a logged URL.
  EXPECT_NE(r.out.find(R"(err="Invalid URL scheme: none in 127.0.0.1:1/)"
                       "\xE2\x80\xA6"
                       R"x( (the URL needs http://, https://, ws:// or wss://)")x"),
            std::string::npos)
      << r.out;
}

// Start-ups that cannot go on say why, and end.
TEST(ProxyBinary, StartUpRefusalsNameTheirReason) {
  struct Case {
    std::string what;
    std::function<std::vector<std::string>(const TempDir&)> setUp;  // gives the arguments
    std::string text;                                               // in the output; "@" stands for the directory
  };
  auto fifoAt = [](const std::string& name) {
    return [name](const TempDir& d) {
      EXPECT_EQ(::mkfifo((d.path / name).c_str(), 0600), 0);
      // Servers named (none is reached: the database comes first) and a
      // port of the kernel's choosing.
      return std::vector<std::string>{"--data-dir=" + d.path.string(), "--network=sepolia",
                                      "--execution-api-url=http://127.0.0.1:1", "--beacon-api-url=http://127.0.0.1:1",
                                      "--listen-url=http://127.0.0.1:0"};
    };
  };
  auto networkWithGenesis = [](const char* genesis) {
    return [genesis](const TempDir& d) {
      d.write("config.yaml", "PRESET_BASE: mainnet\n");
      if (genesis) d.write("genesis.ssz", genesis);
      return std::vector<std::string>{"--network=" + d.path.string()};
    };
  };
  // Beside the start-up's own error, which names no reason.
  const std::string engineText = R"x(err="the network directory has no readable genesis state (genesis.ssz)")x";
  const Case cases[] = {
      {"a FIFO as the database", fifoAt("svp_sepolia.sqlite3"),
       "Couldn't open light client database: @/svp_sepolia.sqlite3 is not a regular file"},
      {"a FIFO as its log", fifoAt("svp_sepolia.sqlite3-wal"),
       "Couldn't open light client database: @/svp_sepolia.sqlite3-wal is not a regular file"},
      {"a genesis state of 3 bytes", networkWithGenesis("abc"), engineText},
      {"no genesis state", networkWithGenesis(nullptr), engineText},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto r = runProxy(c.setUp(d));
    std::string text = c.text;
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, d.path.string());
    EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(text), std::string::npos) << c.what << "\n" << r.out;
  }
}

// A start that names no server is a mistake of its configuration alone: it
// ends before it binds the listen address (taken here by another program)
// or makes the data directory.
TEST(ProxyBinary, NoServerNamedEndsBeforeAPortOrAFile) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string listen = "--listen-url=http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  TempDir d;
  const fs::path data = d.path / "data";
  EXPECT_TRUE(reachedStartUp(runProxy({listen, "--data-dir=" + data.string()})));
  auto r = runProxy({listen, "--data-dir=" + data.string(), "--execution-api-url=http://127.0.0.1:1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Need at least one beacon url or p2p enabled"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(data));
  ::close(held);
}

std::string complete(const std::string& line, const std::string& point = "", const std::string& cwd = "") {
  std::vector<std::string> env = {"COMP_LINE=" + line,
                                  "COMP_POINT=" + (point.empty() ? std::to_string(line.size()) : point)};
  auto r = runProxy({}, env, cwd);
  EXPECT_EQ(r.exitCode, 0) << line;
  EXPECT_EQ(r.err, "") << line;
  return r.out;
}

std::string sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(ProxyBinary, Completion) {
  EXPECT_EQ(complete("prog --lo", "9"), "--log-level=\n--log-format=\n");
  EXPECT_EQ(complete("prog --log-format=c"), "colors\n");
  // Right after the "=" the value typed so far is empty.
  EXPECT_EQ(complete("prog --log-format="), "auto\ncolors\nnocolors\njson\nnone\n");
  EXPECT_EQ(complete("prog --log-format "), "auto\ncolors\nnocolors\njson\nnone\n");
  EXPECT_EQ(complete("prog --log-format=N"), "nocolors\nnone\n");
  EXPECT_EQ(complete("prog --p2p-n"), "--p2p-nat=\n");
  const std::string levels = "TRACE\nDEBUG\nINFO\nNOTICE\nWARN\nERROR\nFATAL\n";
  EXPECT_EQ(complete("prog --log-level="), levels);
  EXPECT_EQ(complete("prog --log-level "), levels);
  EXPECT_EQ(complete("prog --log-level=wa"), "WARN\n");
  EXPECT_EQ(complete("prog --log-level=INFO"), "INFO\n");
  const std::string networks = "mainnet\nsepolia\nhoodi\nop-mainnet\nbase-mainnet\nop-sepolia\n";
  EXPECT_EQ(complete("prog --network "), networks);
  EXPECT_EQ(complete("prog --network="), networks);
  EXPECT_EQ(complete("prog --network=op-"), "op-mainnet\nop-sepolia\n");
  EXPECT_EQ(complete("prog --network=holesky"), "");

  std::string all;
  for (std::string name : {"config-file=",
                           "log-level=",
                           "log-format=",
                           "network=",
                           "debug-account-cache-len=",
                           "debug-code-cache-len=",
                           "debug-storage-cache-len=",
                           "debug-header-store-len=",
                           "debug-max-walk=",
                           "debug-max-window-jumps=",
                           "debug-parallel-downloads=",
                           "debug-max-lc-updates=",
                           "debug-sync-header-store",
                           "debug-freeze-at-slot=",
                           "trusted-block-root=",
                           "data-dir=",
                           "execution-api-url=",
                           "op-execution-api-url=",
                           "listen-url=",
                           "op-listen-url=",
                           "beacon-api-url=",
                           "private-tx-url=",
                           "archive-url=",
                           "p2p",
                           "p2p-tcp-port=",
                           "p2p-udp-port=",
                           "p2p-max-peers=",
                           "p2p-peer-target=",
                           "p2p-bootstrap-nodes-file=",
                           "p2p-nat=",
                           "p2p-listen-address=",
                           "http-request-timeout=",
                           "http-threads=",
                           "ws-idle-timeout=",
                           "ws-message-timeout=",
                           "max-connections=",
                           "max-batch-size=",
                           "max-batch-response-size=",
                           "max-request-memory=",
                           "max-answer-memory=",
                           "block-cache-memory=",
                           "max-calls-in-flight=",
                           "write-timeout=",
                           "max-proof-keys=",
                           "evm-workers=",
                           "evm-queue=",
                           "evm-timeout=",
                           "stop-grace=",
                           "backend-timeout="})
    all += "--" + name + "\n";
  EXPECT_EQ(complete("prog "), all);
  EXPECT_EQ(complete("prog -"), all);
  EXPECT_EQ(complete("prog --"), all);

  TempDir dir;
  fs::create_directory(dir.path / "sub dir");
  dir.write("sub_file", "");
  dir.write(".hidden", "");
  EXPECT_EQ(sortedLines(complete("prog --config-file ./s", "", dir.path.string())), "./sub\\ dir/\n./sub\\_file\n");
  EXPECT_EQ(complete("prog --config-file=./.h", "", dir.path.string()), "./.hidden\n");
  const std::string base = dir.path.string();
  EXPECT_EQ(complete("prog --data-dir " + base + "/s"), base + "/sub\\ dir/\n");
  // A network directory once the word is a path: directories only.
  EXPECT_EQ(complete("prog --network=./s", "", dir.path.string()), "./sub\\ dir/\n");
  EXPECT_EQ(complete("prog --network=" + base + "/"), base + "/sub\\ dir/\n");
}

TEST(ProxyBinary, NotACompletionRequest) {
  // A point beyond the line, or not a number: the program runs normally.
  for (std::string point : {"99", "x"}) {
    auto r = runProxy({}, {"COMP_LINE=prog --lo", "COMP_POINT=" + point});
    EXPECT_TRUE(reachedStartUp(r)) << r.out;
    EXPECT_EQ(r.out.find("--log-level="), std::string::npos);
  }
}

}  // namespace
