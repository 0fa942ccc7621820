// The command-line library: tokenizer, lookup, value parsers, word wrap and
// the completion line splitter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/support.hpp"
#include "verified_proxy/cli/cli_parser.hpp"
#include "verified_proxy/cli/config.hpp"
#include "verified_proxy/cli/help.hpp"
#include "verified_proxy/cli/shell_completion.hpp"
#include "verified_proxy/cli/value_parsers.hpp"

namespace verified_proxy {
namespace {

// Renders the items of a command line as "L:key=val", "S:key=val", "A:key".
std::string tokens(std::vector<std::string> args) {
  // An argument shows its key alone while an option gets "=" even when its value is empty, so
  // "--data-dir" and "--data-dir=" render alike. What tells them apart in the table is the
  // following word: only the second form takes it as a value.
  OptParser p = initOptParser(std::move(args), "", {}, true);
  std::string out;
  // The bound turns a tokenizer that never reaches cmdEnd into a failed comparison, marked " (no
  // end)" after 100 items, instead of a test that hangs.
  for (int guard = 0; guard < 100; ++guard) {
    p.next();
    if (p.kind == CmdLineKind::cmdEnd) return out;
    if (!out.empty()) out += " | ";
    if (p.kind == CmdLineKind::cmdArgument) out += "A:" + p.key;
    else out += std::string(p.kind == CmdLineKind::cmdLongOption ? "L:" : "S:") + p.key + "=" + p.val;
  }
  return out + " (no end)";
}

// The first '=' or ':' splits name from value, and later ones belong to the value. A long option
// that ends in the separator takes the next word, unless that word starts with a dash:
// "--data-dir=" "--p2p" stays two options. A short one does not reach over: "-a=" "x" gives an
// option and an argument. Letters behind one dash are separate options, and a value goes to the
// last of them.
TEST(CliParser, Tokenizer) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"--data-dir=/x"}, "L:data-dir=/x"},
      {{"--data-dir:/x"}, "L:data-dir=/x"},
      {{"--data-dir = /x"}, "L:data-dir=/x"},
      {{"--a=b=c"}, "L:a=b=c"},
      {{"--data-dir=", "/x"}, "L:data-dir=/x"},
      {{"--data-dir=", "--p2p"}, "L:data-dir= | L:p2p="},
      {{"--data-dir="}, "L:data-dir="},
      {{"--data-dir", "/x"}, "L:data-dir= | A:/x"},
      {{"--data-dir=", ""}, "L:data-dir="},
      {{"--"}, "L:="},
      {{"-"}, "S:="},
      {{"-ab"}, "S:a= | S:b="},
      {{"-abc=v"}, "S:a= | S:b= | S:c=v"},
      {{"-a=", "x"}, "S:a= | A:x"},
      {{" x"}, "A: x"},
      {{""}, "A:"},
      {{"--\"odd key: x\"=1"}, "L:odd key: x=1"},
      {{}, ""},
  };
  // The row without arguments has no element 0, so the failure message must test for it before
  // naming the first word.
  for (const auto& c : cases) EXPECT_EQ(tokens(c.args), c.expected) << (c.args.empty() ? "" : c.args[0]);
}

// Case and underscores are dropped before names are compared, dashes are not. "data-d_ir"
// therefore becomes "data-dir" and is found, while "DATA_DIR" becomes "datadir" and is not.
TEST(CliParser, FindOptIgnoresStyleButNotDashes) {
  auto cmd = proxyCommand();
  std::vector<CmdInfoRef> chain{cmd};
  EXPECT_EQ(findOpt(chain, "Data-Dir")->name, "data-dir");
  EXPECT_EQ(findOpt(chain, "data-d_ir")->name, "data-dir");
  EXPECT_EQ(findOpt(chain, "DATA-DIR")->name, "data-dir");
  EXPECT_EQ(findOpt(chain, "DATA_DIR"), nullptr);
  EXPECT_EQ(findOpt(chain, ""), nullptr);
  EXPECT_EQ(findOpt(chain, "data"), nullptr);  // never by prefix
  EXPECT_EQ(findOpt(chain, "no-p2p"), nullptr);
  EXPECT_EQ(noMoreArgsError(*cmd, "app"), "app does not accept arguments");
  // The text comes first and the prefix second. "LOG_-f" loses its underscore and its case, which
  // leaves "log-f", the start of "log-format".
  EXPECT_TRUE(startsWithIgnoreStyle("log-format", "LOG_-f"));
  EXPECT_TRUE(startsWithIgnoreStyle("x", ""));
  EXPECT_FALSE(startsWithIgnoreStyle("lo", "log"));
}

// Runs `f` for its error only and drops its result. A call that does not throw gives "(no error)",
// which matches none of the expected messages; an exception of another type is not caught here and
// fails the test by itself.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const results::ValueError& e) {
    return e.message();
  }
  return "(no error)";
}

// Underscores may follow a digit, even doubled or at the end, so "1__0_" is 10; in front of the
// first digit they make the text invalid. Two kinds of failure are kept apart: text that is no
// integer, and an integer its type cannot hold.
TEST(ValueParsers, Integers) {
  EXPECT_EQ(parseInt64("+5"), 5);
  EXPECT_EQ(parseInt64("-0"), 0);
  EXPECT_EQ(parseInt64("1_000"), 1000);
  EXPECT_EQ(parseInt64("1__0_"), 10);
  // The magnitude 2^63 fits int64 only with the minus sign, so the sign has to be known before the
  // range is judged; the same digits without it are refused on the next line.
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(errorOf([] { parseInt64("9223372036854775808"); }), "Parsed integer outside of valid range");
  // The message quotes the input unchanged: of the two blanks before the 5, one is the message's
  // and one is the input's.
  EXPECT_EQ(errorOf([] { parseInt64(" 5"); }), "invalid integer:  5");
  EXPECT_EQ(errorOf([] { parseInt64("_1"); }), "invalid integer: _1");
  EXPECT_EQ(errorOf([] { parseInt64("-"); }), "invalid integer: -");
  EXPECT_EQ(errorOf([] { parseInt64(""); }), "invalid integer: ");
  EXPECT_EQ(parseUint64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(errorOf([] { parseUint64("18446744073709551616"); }), "Parsed integer outside of valid range");
  // "-5" is a well-formed integer that an unsigned type cannot hold, so it is out of range; "-x"
  // below has no digits after its sign and is called invalid instead.
  EXPECT_EQ(errorOf([] { parseUint64("-5"); }), "Parsed integer outside of valid range");
  EXPECT_EQ(errorOf([] { parseUint64("-x"); }), "invalid unsigned integer: -x");
  EXPECT_EQ(errorOf([] { parseUint64("+"); }), "invalid unsigned integer: +");
  EXPECT_EQ(parseUint16("65535"), 65535);
  EXPECT_EQ(errorOf([] { parseUint16("65536"); }), "65536 exceeds max value of 65535");
  EXPECT_EQ(errorOf([] { parseUint16("0x10"); }), "invalid unsigned integer: 0x10");
}

TEST(ValueParsers, BoolEnumAndFiles) {
  // The empty text counts as true. That is the value an option has when it is written without one,
  // so naming a boolean option is enough to turn it on.
  for (auto t : {"TRUE", "Yes", "o_n", "1", "", "y"}) EXPECT_TRUE(parseBool(t)) << t;
  for (auto f : {"OFF", "n", "false", "0"}) EXPECT_FALSE(parseBool(f)) << f;
  EXPECT_EQ(errorOf([] { parseBool("maybe"); }),
            "'maybe' is not a valid boolean value. Supported values are on/off, yes/no, true/false or 1/0");
  EXPECT_EQ(parseStdoutLogKind("JSON"), StdoutLogKind::json);
  EXPECT_EQ(parseStdoutLogKind("no_colors"), StdoutLogKind::nocolors);
  EXPECT_EQ(parseStdoutLogKind("none"), StdoutLogKind::none);
  EXPECT_EQ(errorOf([] { parseStdoutLogKind("Plain"); }),
            "Invalid enum value: Plain; it takes one of auto, colors, nocolors, json, none");
  // On Linux this is a regular file that reports a size of 0, so a file must not be refused for
  // looking empty. The path comes back as it was given.
  EXPECT_EQ(parseInputFile("/proc/self/status"), "/proc/self/status");
}

// A path that names no file to read says what it names instead, and one
// that cannot be read says why.
TEST(ValueParsers, InputFiles) {
  EXPECT_EQ(errorOf([] { parseInputFile("/"); }), "it is a directory, not a file");
  EXPECT_EQ(errorOf([] { parseInputFile("/dev/null"); }), "it is a device, not a file");
  EXPECT_EQ(errorOf([] { parseInputFile(""); }), "File doesn't exist");
  EXPECT_EQ(errorOf([] { parseInputFile("/nonexistent/x.toml"); }), "File doesn't exist");
  EXPECT_EQ(errorOf([] { parseInputFile("/proc/self/status/x"); }), "File doesn't exist");
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("svp-input-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "closed");
  std::ofstream(dir / "private.toml") << "network = 'mainnet'\n";
  std::ofstream(dir / "closed" / "inner.toml") << "network = 'mainnet'\n";
  // The two files fail at different steps: private.toml can be found but not opened for reading,
  // while inner.toml cannot even be looked up, because its directory grants no search right. Both
  // rights are taken away only after the files are written, since nothing could be created in
  // "closed" afterwards.
  std::filesystem::permissions(dir / "private.toml", std::filesystem::perms::owner_write);
  std::filesystem::permissions(dir / "closed", std::filesystem::perms::none);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // No process opens this pipe for writing, so a blocking open for reading would wait without end.
  // The kind of file has to be recognised before that.
  EXPECT_EQ(errorOf([&] { parseInputFile((dir / "pipe").string()); }), "it is a pipe, not a file");
  // Permissions bind a user without the power to pass them: as root, the
  // checks run in a child that is no longer root.
  EXPECT_EQ(svptest::unprivileged([&] { return errorOf([&] { parseInputFile((dir / "private.toml").string()); }); }),
            "File not accessible: Permission denied");
  EXPECT_EQ(
      svptest::unprivileged([&] { return errorOf([&] { parseInputFile((dir / "closed" / "inner.toml").string()); }); }),
      "File not accessible: Permission denied");
  // The owner needs the rights back before the removal, which must list "closed" and delete what
  // is in it. private.toml needs no such step: deleting a file depends on the rights of its
  // directory.
  std::filesystem::permissions(dir / "closed", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

// A leading '~' of a path as a shell reads it: "~" and "~/..." are the
// home directory and what is in it; a '~' elsewhere is a character of the
// name. One that cannot be read so is refused, saying why.
TEST(ValueParsers, HomeInPaths) {
  // `home` without a value means HOME is not set. An empty HOME is refused with the same message,
  // and paths without a leading '~' pass unchanged even when there is no home at all.
  struct Case {
    const char* path;
    std::optional<std::string> home;
    const char* used;  // null: refused with `error`
    const char* error;
  };
  // The table keeps bare pointers into this string, so it must be declared before the table and
  // live as long.
  const std::string unset = "~ stands for the home directory, and HOME is not set: give the path in full";
  // Home and rest are joined by exactly one slash: "/home/op/" with "~/svp-data" does not double
  // it, and a home of "/" gives "/x". A slash at the end of the rest is kept, as in "~/a/b/", but
  // "~/" alone gives the home without one.
  const Case cases[] = {
      {"~/svp-data", "/home/op", "/home/op/svp-data", ""},
      {"~/svp-data", "/home/op/", "/home/op/svp-data", ""},
      {"~/a/b/", "/home/op", "/home/op/a/b/", ""},
      {"~", "/home/op", "/home/op", ""},
      {"~/", "/home/op", "/home/op", ""},
      {"~/x", "/", "/x", ""},
      {"/srv/~/x", std::nullopt, "/srv/~/x", ""},
      {"./~", std::nullopt, "./~", ""},
      {"svp-data", std::nullopt, "svp-data", ""},
      {"", std::nullopt, "", ""},
      {"~/svp-data", std::nullopt, nullptr, unset.c_str()},
      {"~", "", nullptr, unset.c_str()},
      {"~op/svp-data", "/home/me", nullptr, "only ~/ is read as the home directory, not ~op: give the path in full"},
      {"~op", "/home/me", nullptr, "only ~/ is read as the home directory, not ~op: give the path in full"},
  };
  for (const auto& c : cases) {
    if (c.used) EXPECT_EQ(expandHome(c.path, c.home), c.used) << c.path;
    else EXPECT_EQ(errorOf([&] { expandHome(c.path, c.home); }), c.error) << c.path;
  }
}

// Limits at n and n + 1, from both ends, for both signs of option, and the
// text that names what the option takes.
TEST(ValueParsers, OptionRanges) {
  // The members are the sign, the magnitude and the flag for a number beyond uint64. With the sign
  // apart from the magnitude, `down(0)` is a written "-0", which the unsigned options refuse and
  // debug-code-cache-len, an int64 that starts at 0, accepts.
  const auto up = [](uint64_t m) { return WrittenInt{false, m, false}; };
  const auto down = [](uint64_t m) { return WrittenInt{true, m, false}; };
  // The magnitude is 0 on purpose: a check that looked at it without the flag would find this
  // number inside 0 to 64.
  const WrittenInt huge{false, 0, true};
  struct Case {
    std::string_view option;
    IntType type;
    WrittenInt v;
    bool within;
  };
  // The highest p2p-max-peers is the largest value whose triple still fits int64:
  // 3074457345618258602 times 3 is 9223372036854775806, one below the maximum, and one peer more
  // overflows. The rows with an empty option name have no bound of their own, so the type alone
  // decides: -2^63 is within, one less is not.
  const Case cases[] = {
      {"http-threads", IntType::uint64, up(0), true},
      {"http-threads", IntType::uint64, up(64), true},
      {"http-threads", IntType::uint64, up(65), false},
      {"http-threads", IntType::uint64, up(UINT64_MAX), false},
      {"http-threads", IntType::uint64, huge, false},
      {"http-threads", IntType::uint64, down(0), false},  // no sign on an unsigned option
      {"p2p-max-peers", IntType::int64, up(0), false},
      {"p2p-max-peers", IntType::int64, down(0), false},
      {"p2p-max-peers", IntType::int64, down(uint64_t{1} << 63), false},
      {"p2p-max-peers", IntType::int64, up(1), true},
      {"p2p-max-peers", IntType::int64, up(INT64_MAX / 3), true},
      {"p2p-max-peers", IntType::int64, up(INT64_MAX / 3 + 1), false},
      {"debug-code-cache-len", IntType::int64, up(INT64_MAX), true},
      {"debug-code-cache-len", IntType::int64, up(uint64_t{1} << 63), false},
      {"debug-code-cache-len", IntType::int64, down(0), true},
      {"debug-code-cache-len", IntType::int64, down(1), false},
      {"debug-max-lc-updates", IntType::uint64, up(0), false},
      {"debug-max-lc-updates", IntType::uint64, up(128), true},
      {"debug-max-lc-updates", IntType::uint64, up(129), false},
      {"debug-max-walk", IntType::uint64, up(UINT64_MAX), true},
      {"debug-max-walk", IntType::uint64, huge, false},
      {"p2p-tcp-port", IntType::uint16, up(65535), true},
      {"p2p-tcp-port", IntType::uint16, up(65536), false},
      {"", IntType::int64, down(uint64_t{1} << 63), true},
      {"", IntType::int64, down((uint64_t{1} << 63) + 1), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withinRange(c.option, c.type, c.v), c.within) << c.option << " " << c.v.negative << c.v.magnitude;
  EXPECT_EQ(outOfRangeText("65", "http-threads", IntType::uint64, up(65)), "65 is out of range: it takes 0 to 64");
  // An upper limit that is just the type's own maximum is left out when the value is too low,
  // giving "0 or more". The 1e30 row below exceeds that maximum, so there it is spelled out, for
  // the same option that otherwise says "0 or more".
  EXPECT_EQ(outOfRangeText("-1", "debug-code-cache-len", IntType::int64, down(1)),
            "-1 is out of range: it takes 0 or more");
  EXPECT_EQ(outOfRangeText("-5", "max-connections", IntType::uint64, down(5)),
            "-5 is out of range: it takes 0 to 9223372036854775807");
  EXPECT_EQ(outOfRangeText("-5", "debug-max-walk", IntType::uint64, down(5)), "-5 is out of range: it takes 0 or more");
  EXPECT_EQ(outOfRangeText("1e30", "debug-max-walk", IntType::uint64, huge),
            "1e30 is out of range: it takes 0 to 18446744073709551615");
  EXPECT_EQ(outOfRangeText("-1", "p2p-udp-port", IntType::uint16, down(1)), "-1 is out of range: it takes 0 to 65535");
  // Above its maximum a uint16 option answers with the wording of parseUint16; below zero, as in
  // the row before, it names the range.
  EXPECT_EQ(outOfRangeText("70000", "p2p-udp-port", IntType::uint16, up(70000)), "70000 exceeds max value of 65535");
  WrittenInt w;
  EXPECT_TRUE(scanWrittenInt("-1_000", w));
  EXPECT_TRUE(w.negative && w.magnitude == 1000 && !w.tooLarge);
  // One past the uint64 maximum still scans as an integer and only sets the flag, so the caller
  // can report a range error rather than malformed text.
  EXPECT_TRUE(scanWrittenInt("+18446744073709551616", w));
  EXPECT_TRUE(w.tooLarge);
  for (std::string_view bad : {"", "-", "+", "1x", " 1", "_1", "0x10"}) EXPECT_FALSE(scanWrittenInt(bad, w)) << bad;
  // Every value of its type fits these.
  EXPECT_EQ(optionBound("debug-max-walk"), nullptr);
  // Null means either that the type's own range is the limit or that the option is unknown; the
  // result does not tell which.
  EXPECT_EQ(optionBound("max-batch-size"), nullptr);
  EXPECT_EQ(optionBound("no-such-option"), nullptr);
  // Every bound names an option of the table, of a numeric type.
  auto cmd = proxyCommand();
  // A bound whose option was renamed would simply stop applying, because the lookup of an unknown
  // name gives null without complaint. This loop is what notices it.
  for (const OptionBound& b : optionBounds()) {
    auto opt = findOpt(cmd->opts, b.option);
    // The lines below dereference `opt`, so the test has to stop here when it is null.
    ASSERT_NE(opt, nullptr) << b.option;
    // findOpt ignores case and underscores, so the exact spelling is compared separately.
    EXPECT_EQ(opt->name, b.option);
    EXPECT_TRUE(opt->typeName == "int" || opt->typeName == "uint64") << b.option;
  }
}

// The last but one refused text has the right length, 63 digits and a "g", so only the check of
// each digit can reject it; others are too short or, with 65 digits, too long.
TEST(ValueParsers, StrictDigest) {
  Eth2Digest d{};
  std::string hex(64, 'a');
  ASSERT_TRUE(parseStrictDigest("0x" + hex, d));
  EXPECT_EQ(d[0], 0xAA);
  EXPECT_EQ(d[31], 0xAA);
  for (std::string bad :
       std::vector<std::string>{"0xab", "abc", "0xzz", hex + "0", "0x" + hex.substr(1) + "g", std::string("")})
    EXPECT_FALSE(parseStrictDigest(bad, d)) << bad;
}

// The width is inclusive: "aaa bbb" is exactly 7 wide and stays on one line. The blank at a break
// disappears, while blanks inside a line are kept.
TEST(HelpOutput, WordWrap) {
  EXPECT_EQ(wrapWords("aaa bbb ccc", 7, "\n"), "aaa bbb\nccc");
  EXPECT_EQ(wrapWords("aaa  bbb", 10, "|"), "aaa  bbb");
  EXPECT_EQ(wrapWords("a\nb", 10, "|"), "a b");                // line breaks become one blank
  EXPECT_EQ(wrapWords("abcdefghij", 4, "|"), "abcd|efgh|ij");  // long words are split
  // A word longer than a line first fills what is left of the current one: "x " leaves room for
  // "ab", and the rest goes on in pieces of 4.
  EXPECT_EQ(wrapWords("x abcdefghij", 4, "|"), "x ab|cdef|ghij");
  EXPECT_EQ(wrapWords("trailing   ", 20, "|"), "trailing");
  // Width is counted in characters, not bytes: the three accented letters take 6 bytes but only 3
  // columns, so they fit in 4 and are not split.
  EXPECT_EQ(wrapWords("\xC3\xA9\xC3\xA9\xC3\xA9 ab", 4, "|"), "\xC3\xA9\xC3\xA9\xC3\xA9|ab");
}

TEST(ShellCompletion, LineSplitter) {
  auto words = [](std::string_view s) {
    std::string out;
    // Neighbouring break characters come out as one word, so "a:=b" has ":=" in the middle and not
    // two separate words.
    for (const auto& w : shellSplit(s, true, "\"'@><=;|&(:")) out += "[" + w + "]";
    return out;
  };
  EXPECT_EQ(words("prog --log-format=c"), "[prog][--log-format][=][c]");
  // The blank at the end starts a new, empty word: the one to complete has not been typed yet.
  EXPECT_EQ(words("prog --log-format "), "[prog][--log-format][]");
  // Inside single quotes a backslash still escapes the quote here, which a POSIX shell would not
  // do. A quote left open, as in the next check, runs to the end of the line.
  EXPECT_EQ(words("prog \"a b\" 'c\\'d' e\\ f"), "[prog][a b][c'd][e f]");
  EXPECT_EQ(words("prog \"unterminated rest"), "[prog][unterminated rest]");
  EXPECT_EQ(words("prog a:=b"), "[prog][a][:=][b]");
  EXPECT_EQ(words("\xEF\xBB\xBFprog # comment"), "[prog][]");
  EXPECT_EQ(shellPathEscape("./a-b.c"), "./a-b.c");
  EXPECT_EQ(shellPathEscape("./a b_c"), "./a\\ b\\_c");

  // An empty `point` stands for COMP_POINT not being set. The returned lookup holds its own copies
  // of both strings, as it outlives this call's parameters.
  auto env = [](std::string line, std::string point) {
    return EnvLookup([=](std::string_view n) -> std::optional<std::string> {
      if (n == "COMP_LINE") return line;
      if (n == "COMP_POINT" && !point.empty()) return point;
      return std::nullopt;
    });
  };
  // "prog --lo" is 9 characters long, so 9 puts the cursor at its end. 10 lies past it, and a
  // position outside the line gives no words at all.
  EXPECT_EQ(splitCompletionLine(env("prog --lo", "9")).size(), 2u);
  EXPECT_TRUE(splitCompletionLine(env("prog --lo", "10")).empty());
  EXPECT_TRUE(splitCompletionLine(env("prog --lo", "-1")).empty());
  EXPECT_TRUE(splitCompletionLine(env("", "0")).empty());
  auto firstChar = splitCompletionLine(env("prog --lo", ""));  // no point: only the first character
  ASSERT_EQ(firstChar.size(), 1u);
  EXPECT_EQ(firstChar[0], "p");
}

// A description's own full stop gives way to the default; debugging options
// follow the others under their own heading, hidden ones never show.
TEST(HelpOutput, DebugSectionAndFullStops) {
  auto opt = [](std::string name, std::string desc, OptFlags flags, int idx) {
    auto o = std::make_shared<OptInfo>();
    o->name = std::move(name);
    o->desc = std::move(desc);
    o->flags = flags;
    o->idx = idx;
    return o;
  };
  auto root = std::make_shared<CmdInfo>();
  // The third value picks the section and the fourth is the option's place in `defaultValueDescs`:
  // "fast" has 1 and gets "yes". "trace" comes first here and must still be printed last.
  root->opts = {opt("trace", "Trace it", optDebug, 0), opt("fast", "Go fast.", 0, 1),
                opt("secret", "Never shown", optHidden, 2), opt("slow", "Go slow. Really.", 0, 3)};
  HelpAppInfo info;
  info.appInvocation = "prog";
  info.terminalWidth = 80;
  info.colors = false;
  info.defaultValueDescs = {"", "yes", "", ""};
  const std::string help = renderHelp(info, {root}, [](std::string_view) { return std::nullopt; });
  const size_t fast = help.find(" --fast       Go fast [=yes].\n");
  const size_t slow = help.find(" --slow       Go slow. Really.\n");
  const size_t heading = help.find("\nFor debugging, testing and tuning");
  const size_t trace = help.find(" --trace      Trace it.\n");
  // A text that is not found gives npos, the largest size_t. The chain of comparisons therefore
  // proves that the first three were found, but the last, "trace", needs its own check.
  EXPECT_LT(fast, slow) << help;
  EXPECT_LT(slow, heading) << help;
  EXPECT_LT(heading, trace) << help;
  EXPECT_NE(trace, std::string::npos) << help;
  EXPECT_EQ(help.find("secret"), std::string::npos) << help;
  EXPECT_EQ(help.find("Really.."), std::string::npos) << help;
  EXPECT_EQ(help.find("fast."), std::string::npos) << help;
}

// The library is general: positional arguments, abbreviations and
// sub-commands are laid out and completed too.
TEST(HelpOutput, SubCommandsArgumentsAndAbbreviations) {
  auto opt = [](std::string name, std::string abbr, std::string desc, OptKind kind) {
    auto o = std::make_shared<OptInfo>();
    o->name = std::move(name);
    o->abbr = std::move(abbr);
    o->desc = std::move(desc);
    o->kind = kind;
    return o;
  };
  auto run = std::make_shared<CmdInfo>();
  run->name = "run";
  run->desc = "Runs it";
  run->opts.push_back(opt("fast", "", "Go fast", OptKind::CliSwitch));
  auto stop = std::make_shared<CmdInfo>();
  stop->name = "stop";
  auto root = std::make_shared<CmdInfo>();
  // The %t is replaced by the option's typeName, which is why the help below reads "Be loud
  // (bool)".
  auto verbose = opt("verbose", "v", "Be loud (%t)", OptKind::CliSwitch);
  verbose->typeName = "bool";
  verbose->isBool = true;
  root->opts.push_back(verbose);
  root->opts.push_back(opt("file", "", "Input file", OptKind::Arg));
  // The sub-commands hang on an option of their own kind. The usage line shows it as "command",
  // not by its name, though completion does offer "--cmd=".
  auto selector = opt("cmd", "", "", OptKind::Discriminator);
  selector->isCommand = true;
  selector->subCmds = {run, stop};
  root->opts.push_back(selector);

  HelpAppInfo info;
  info.appInvocation = "prog";
  info.terminalWidth = 80;
  EnvLookup noEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  std::string help = renderHelp(info, {root}, noEnv);
  // The width is read back from `info`, where the rendering leaves it; the second screen starts
  // from a HelpAppInfo of its own.
  EXPECT_EQ(info.namesWidth, 13);  // "verbose" is the longest counted name
  EXPECT_NE(help.find("\x1b[36mprog\x1b[0m [OPTIONS]... command <file>\x1b[0m\n"), std::string::npos) << help;
  EXPECT_NE(help.find(" \x1b[34m\x1b[1m<file>\x1b[0m       \x1b[0m  Input file."), std::string::npos) << help;
  EXPECT_NE(help.find(" \x1b[34m\x1b[1m-v, \x1b[0m\x1b[34m\x1b[1m--verbose    \x1b[0m  Be loud (bool)."),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("\nAvailable sub-commands:\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\x1b[36mprog run\x1b[0m [OPTIONS]...\n\nRuns it.\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\x1b[36mprog stop\x1b[0m\n"), std::string::npos) << help;
  // Without a terminal: the same screen without a colour code, and the
  // paragraphs after the options wrapped to the width.
  HelpAppInfo plainInfo;
  plainInfo.appInvocation = "prog";
  plainInfo.terminalWidth = 40;
  plainInfo.colors = false;
  plainInfo.epilogue = {"Log levels: TRACE, DEBUG, INFO, NOTICE, WARN, ERROR or FATAL."};
  std::string plain = renderHelp(plainInfo, {root}, noEnv);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_NE(plain.find("\nprog [OPTIONS]... command <file>\n"), std::string::npos) << plain;
  // "Log levels: TRACE, DEBUG, INFO, NOTICE," is 39 wide; " WARN," would make it 45, past the 40
  // allowed, so it moves to the next line.
  EXPECT_TRUE(plain.ends_with("\nLog levels: TRACE, DEBUG, INFO, NOTICE,\nWARN, ERROR or FATAL.\n\n")) << plain;
  // Only sequences that end in 'm' set colours and are removed; the one ending in 'x' stays as it
  // is.
  EXPECT_EQ(withoutSgr("a\x1b[34m\x1b[1mb\x1b[0mc\x1b[xd"), "abc\x1b[xd");

  std::vector<Completer> none;
  // The last word is the one being completed: "r" matches "run" and leaves out "stop".
  EXPECT_EQ(answerCompletion({"prog", "r"}, root, none), "run\n");
  // Every entry of the chain is offered, positional arguments included.
  EXPECT_EQ(answerCompletion({"prog", "run", "--f"}, root, none), "--fast=\n--file=\n");
  // "verbose", marked as boolean, is offered without "=", unlike "--fast=" above, a switch that
  // was not marked so. A word that starts with a dash brings up options only, no sub-commands.
  EXPECT_EQ(answerCompletion({"prog", "-"}, root, none), "--verbose\n-v\n--file=\n--cmd=\n");
  EXPECT_EQ(answerCompletion({"prog", "-v"}, root, none), "-v\n");
}

}  // namespace
}  // namespace verified_proxy
