// The configuration-file reader: keys, headers, the value readers of each
// option type and their messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "verified_proxy/cli/conf_reader.hpp"

namespace verified_proxy {
namespace {

ConfType read(std::string_view doc) {
  return readConfDocument({reinterpret_cast<const uint8_t*>(doc.data()), doc.size()});
}

std::string errorOf(std::string_view doc) {
  try {
    read(doc);
  } catch (const TomlError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(ConfReader, EmptyAndCommentOnlyFiles) {
  for (std::string_view doc : {"", "# only a comment\n\n   \n# another"}) {
    ConfType c = read(doc);
    EXPECT_TRUE(c.network.isNone());
    EXPECT_TRUE(c.executionApiUrls.isNone());
    EXPECT_TRUE(c.p2pEnabled.isNone());
  }
}

TEST(ConfReader, TextAndHeaderForms) {
  EXPECT_EQ(read("network = 'sepolia'").network.value(), "sepolia");
  EXPECT_EQ(read("network = \"sepolia\"").network.value(), "sepolia");
  EXPECT_EQ(read("network = 5").network.value(), "5");
  EXPECT_EQ(read("network\n= 'x'").network.value(), "x");
  EXPECT_EQ(read("[network]\n'sepolia'\n").network.value(), "sepolia");
  EXPECT_EQ(read("config-file = 'other.toml'").configFile.value(), "other.toml");
  ConfType lists = read("[[listen-url]]\n'http://127.0.0.1:8545'\n[[listen-url]]\n'http://127.0.0.1:8546'\n");
  EXPECT_EQ(lists.frontendUrls.value(), (std::vector<std::string>{"http://127.0.0.1:8545", "http://127.0.0.1:8546"}));
}

TEST(ConfReader, EveryAssignmentIsRead) {
  // Against the options' order, so each key is looked for past the last.
  std::string doc(20, '\n');
  int line = 21;
  for (const char* key : {"backend-timeout", "stop-grace", "evm-timeout", "evm-queue", "max-proof-keys",
                          "write-timeout", "max-batch-size", "max-connections", "http-threads"})
    doc += std::string(key) + " = " + std::to_string(line++) + "\n";
  doc += "p2p-max-peers = 40\nnetwork = 'last'\n";
  ConfType c = read(doc);
  EXPECT_EQ(c.backendTimeout.value(), 21u);
  EXPECT_EQ(c.maxConnections.value(), 28u);
  EXPECT_EQ(c.httpThreads.value(), 29u);
  EXPECT_EQ(c.p2pMaxPeers.value(), 40);
  EXPECT_EQ(c.network.value(), "last");
  EXPECT_EQ(errorOf(doc + "bad line"), "(32, 5) expected '\"=\"'");
  EXPECT_EQ(errorOf(std::string_view("network = 1\0x", 13)), "(1, 12) invalid character in string, ord: 0");
  EXPECT_EQ(errorOf(std::string_view("network = 1 # c\0x", 17)), "(1, 16) invalid character in string, ord: 0");
}

TEST(ConfReader, Numbers) {
  EXPECT_EQ(read("p2p-max-peers = +5").p2pMaxPeers.value(), 5);
  EXPECT_EQ(read("p2p-tcp-port = 65535").p2pTcpPort.value(), 65535);
  EXPECT_EQ(read("debug-code-cache-len = 9223372036854775807").codeCacheLen.value(), INT64_MAX);
  EXPECT_EQ(read("debug-code-cache-len = -0").codeCacheLen.value(), 0);
  EXPECT_EQ(read("debug-max-walk = 0x10").maxBlockWalk.value(), 16u);
  EXPECT_EQ(read("debug-max-walk = 1_000").maxBlockWalk.value(), 1000u);
  EXPECT_EQ(read("debug-max-walk = 18446744073709551615").maxBlockWalk.value(), UINT64_MAX);
  EXPECT_EQ(errorOf("p2p = true p2p-max-peers = 5"), "(1, 12) illegal character \"p\"");
  EXPECT_EQ(errorOf("\n\np2p = true p2p-max-peers = 5"), "(3, 12) illegal character \"p\"");
  EXPECT_EQ(read("p2p = true").p2pEnabled.value(), true);
  EXPECT_EQ(read("p2p = false # off").p2pEnabled.value(), false);
}

// A value that does not fit its option names the key, the value as the
// file writes it and what the option takes, in the command line's words, at
// the value's position.
TEST(ConfReader, ValuesThatDoNotFitNameKeyValueAndWhatItTakes) {
  const std::string logKinds = "; it takes one of auto, colors, nocolors, json, none";
  const std::string notBool = " is not a valid boolean value; the file takes true or false";
  const std::string longWord(100, 'a'), cut(95, 'a');
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"max-connections = \"lots\"", "(1, 19) max-connections = \"lots\": invalid unsigned integer: \"lots\""},
      {"\n\n\nmax-connections = \"lots\"", "(4, 19) max-connections = \"lots\": invalid unsigned integer: \"lots\""},
      {"max-connections = 1.5", "(1, 19) max-connections = 1.5: invalid unsigned integer: 1.5"},
      {"max-connections = 1e3", "(1, 19) max-connections = 1e3: invalid unsigned integer: 1e3"},
      {"max-connections = true", "(1, 19) max-connections = true: invalid unsigned integer: true"},
      {"max-connections = 1979-05-27", "(1, 19) max-connections = 1979-05-27: invalid unsigned integer: 1979-05-27"},
      {"max-connections = [1] # one", "(1, 19) max-connections = [1]: invalid unsigned integer: [1]"},
      {"max-connections = lots # many", "(1, 19) max-connections = lots: invalid unsigned integer: lots"},
      {"max-connections = 01", "(1, 19) max-connections = 01: invalid unsigned integer: 01"},
      {"p2p-tcp-port = 65536", "(1, 16) p2p-tcp-port = 65536: 65536 exceeds max value of 65535"},
      {"p2p-max-peers = 'x'", "(1, 17) p2p-max-peers = 'x': invalid integer: 'x'"},
      {"p2p = yes", "(1, 7) p2p = yes: yes" + notBool},
      {"p2p = 1", "(1, 7) p2p = 1: 1" + notBool},
      {"p2p = \"true\"", "(1, 7) p2p = \"true\": \"true\"" + notBool},
      {"p2p = trueish", "(1, 7) p2p = trueish: trueish" + notBool},
      {"log-format = \"yaml\"", "(1, 14) log-format = \"yaml\": Invalid enum value: \"yaml\"" + logKinds},
      {"log-format = 'Json'", "(1, 14) log-format = 'Json': Invalid enum value: 'Json'" + logKinds},
      {"log-format = json", "(1, 14) log-format = json: Invalid enum value: json" + logKinds},
      {"log-format = '''json'''", "(1, 14) log-format = '''json''': Invalid enum value: '''json'''" + logKinds},
      {"execution-api-url = 'x'",
       "(1, 21) execution-api-url = 'x': it takes an array of URLs, as [\"http://127.0.0.1:8545\"]"},
      // What is no TOML value is named as far as its line goes, a control
      // byte written out; a long value is cut.
      {"max-connections = \"\x1b[2J\"",
       "(1, 19) max-connections = \"\\x1B[2J\": invalid unsigned integer: \"\\x1B[2J\""},
      {"max-connections = '" + longWord + "'",
       "(1, 19) max-connections = '" + cut + "...: invalid unsigned integer: '" + cut + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.doc), c.error) << c.doc;
}

// A number past its option's bound is refused, naming the bound; the
// bound itself and the 0 that turns a limit off are read.
TEST(ConfReader, BoundsOfNumbers) {
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"http-threads = 65", "(1, 16) http-threads = 65: 65 is out of range: it takes 0 to 64"},
      {"http-threads = 0x41", "(1, 16) http-threads = 0x41: 0x41 is out of range: it takes 0 to 64"},
      {"debug-max-lc-updates = 0", "(1, 24) debug-max-lc-updates = 0: 0 is out of range: it takes 1 to 128"},
      {"p2p-max-peers = 0", "(1, 17) p2p-max-peers = 0: 0 is out of range: it takes 1 to 3074457345618258602"},
      {"debug-code-cache-len = -1", "(1, 24) debug-code-cache-len = -1: -1 is out of range: it takes 0 or more"},
      {"stop-grace = 3601", "(1, 14) stop-grace = 3601: 3601 is out of range: it takes 0 to 3600"},
      {"write-timeout = 9223372037",
       "(1, 17) write-timeout = 9223372037: 9223372037 is out of range: it takes 0 to 9223372036"},
      // Past what the option's type holds, or a sign it does not take:
      // named with what it takes, as a bound is.
      {"max-connections = -5", "(1, 19) max-connections = -5: -5 is out of range: it takes 0 to 9223372036854775807"},
      {"max-connections = -0", "(1, 19) max-connections = -0: -0 is out of range: it takes 0 to 9223372036854775807"},
      {"max-connections = 18446744073709551616",
       "(1, 19) max-connections = 18446744073709551616: 18446744073709551616 is out of range: it takes 0 to "
       "9223372036854775807"},
      {"evm-timeout = 99999999999999999999",
       "(1, 15) evm-timeout = 99999999999999999999: 99999999999999999999 is out of range: it takes 0 to 2147483647"},
      {"debug-max-walk = -1", "(1, 18) debug-max-walk = -1: -1 is out of range: it takes 0 or more"},
      {"debug-max-walk = 18446744073709551616",
       "(1, 18) debug-max-walk = 18446744073709551616: 18446744073709551616 is out of range: it takes 0 to "
       "18446744073709551615"},
      {"debug-max-walk = 0x1_0000_0000_0000_0000",
       "(1, 18) debug-max-walk = 0x1_0000_0000_0000_0000: 0x1_0000_0000_0000_0000 is out of range: it takes 0 to "
       "18446744073709551615"},
      {"p2p-tcp-port = -1", "(1, 16) p2p-tcp-port = -1: -1 is out of range: it takes 0 to 65535"},
      {"p2p-udp-port = 99999999999999999999",
       "(1, 16) p2p-udp-port = 99999999999999999999: 99999999999999999999 exceeds max value of 65535"},
      {"p2p-max-peers = 9223372036854775808",
       "(1, 17) p2p-max-peers = 9223372036854775808: 9223372036854775808 is out of range: it takes 1 to "
       "3074457345618258602"},
      {"p2p-max-peers = -0", "(1, 17) p2p-max-peers = -0: -0 is out of range: it takes 1 to 3074457345618258602"},
      {"debug-code-cache-len = -9223372036854775809",
       "(1, 24) debug-code-cache-len = -9223372036854775809: -9223372036854775809 is out of range: it takes 0 or "
       "more"},
      {"debug-code-cache-len = 9223372036854775808",
       "(1, 24) debug-code-cache-len = 9223372036854775808: 9223372036854775808 is out of range: it takes 0 to "
       "9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.doc), c.error) << c.doc;
  EXPECT_EQ(read("http-threads = 64").httpThreads.value(), 64u);
  EXPECT_EQ(read("debug-max-lc-updates = 128").maxLightClientUpdates.value(), 128u);
  EXPECT_EQ(read("max-connections = 0").maxConnections.value(), 0u);
  EXPECT_EQ(read("write-timeout = 0").writeTimeout.value(), 0u);
}

TEST(ConfReader, LogFormatAndRoot) {
  EXPECT_EQ(read("log-format = 'json'").logFormat.value(), StdoutLogKind::json);
  EXPECT_EQ(read("log-format = \"none\"").logFormat.value(), StdoutLogKind::none);
  std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto root = read("trusted-block-root = '0x" + hex + "'").trustedBlockRoot.value();
  EXPECT_EQ(root[0], 0x01);
  EXPECT_EQ(root[31], 0xEF);
  const std::string msg = "expected a 32-byte root as 64 hexadecimal digits, optionally prefixed by 0x";
  for (std::string bad : std::vector<std::string>{"'0x12ab'", "'zz'", "'" + hex + "00'", "'0x123'", "''"})
    EXPECT_EQ(errorOf("trusted-block-root = " + bad), "(1, 22) trusted-block-root = " + bad + ": " + msg) << bad;
}

TEST(ConfReader, Lists) {
  EXPECT_EQ(read("execution-api-url = []").executionApiUrls.value().size(), 0u);
  EXPECT_EQ(read("execution-api-url = ['a',]").executionApiUrls.value(), std::vector<std::string>{"a"});
  EXPECT_EQ(read("execution-api-url = [\n 'a', # first\n 'b'\n]").executionApiUrls.value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(errorOf("execution-api-url = [,'a']"), "(1, 23) first array/table element missing");
  EXPECT_EQ(errorOf("execution-api-url = ['a' 'b']"), "(1, 26) ',' expected");
  EXPECT_EQ(errorOf("execution-api-url = ['a',,'b']"), "(1, 26) toml value expected, got comma");
  EXPECT_EQ(errorOf("execution-api-url = ['a'"), "(1, 25) unterminatedArray");
}

// A key given twice is refused at the second, naming the first one's line,
// whatever form either takes: TOML takes a key once, and letting one win
// would hide which of the two the operator meant. A [[key]] element may
// follow others.
TEST(ConfReader, KeysGivenTwiceAreRefused) {
  const std::string keep = ": keep one of the two", merge = ": put all its URLs in one array";
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"max-connections = 10\nmax-connections = 20",
       "(2, 1) key 'max-connections' given twice, first on line 1" + keep},
      {"network = 'a'\n\n# again\n  network = 'a'", "(4, 3) key 'network' given twice, first on line 1" + keep},
      // The second value is not read: one of another kind changes nothing.
      {"max-connections = 10\nmax-connections = 'x'",
       "(2, 1) key 'max-connections' given twice, first on line 1" + keep},
      // Quoted, a key is the same key.
      {"network = 'a'\n\"network\" = 'b'", "(2, 1) key 'network' given twice, first on line 1" + keep},
      {"'p2p' = true\np2p = false", "(2, 1) key 'p2p' given twice, first on line 1" + keep},
      // A [key] header given twice, or a key equal to an earlier one.
      {"[network]\n'a'\n[network]\n'b'", "(3, 2) key 'network' given twice, first on line 1" + keep},
      {"[network]\n'a'\nnetwork = 'b'", "(3, 1) key 'network' given twice, first on line 1" + keep},
      {"network = 'a'\n[\"network\"]\n'b'", "(2, 2) key 'network' given twice, first on line 1" + keep},
      // A list: an array and [[key]] elements do not add up.
      {"listen-url = ['a']\nlisten-url = ['b']", "(2, 1) key 'listen-url' given twice, first on line 1" + merge},
      {"listen-url = ['a', 'b']\n[[listen-url]]\n'c'", "(2, 3) key 'listen-url' given twice, first on line 1" + merge},
      {"[[listen-url]]\n'a'\n[[listen-url]]\n'b'\nlisten-url = ['c']",
       "(5, 1) key 'listen-url' given twice, first on line 1" + merge},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.doc), c.error) << c.doc;
  // Each key once, [[key]] once per element: read.
  ConfType c = read("[[beacon-api-url]]\n'a'\nnetwork = 'x'\n[[beacon-api-url]]\n'b'\nexecution-api-url = ['c']\n");
  EXPECT_EQ(c.beaconApiUrls.value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.executionApiUrls.value(), std::vector<std::string>{"c"});
}

// A file saved with a UTF-8 byte order mark reads as without it, its
// positions as an editor shows them; the mark anywhere else is refused.
TEST(ConfReader, ByteOrderMarkAtTheStartOnly) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(read(bom + "network = 'sepolia'\n").network.value(), "sepolia");
  EXPECT_TRUE(read(bom).network.isNone());
  EXPECT_EQ(read(bom + "# servers\n[[listen-url]]\n'http://127.0.0.1:8545'\n").frontendUrls.value(),
            std::vector<std::string>{"http://127.0.0.1:8545"});
  // Inside a string it is a character like another.
  EXPECT_EQ(read("network = '" + bom + "x'").network.value(), bom + "x");
  EXPECT_EQ(errorOf(bom + "frobnicate = 1"),
            "(1, 1) unknown key 'frobnicate': no option is named like it; the keys are the options' names, which "
            "--help lists");
  EXPECT_EQ(errorOf(bom + bom + "network = 'x'"), "(1, 1) illegal character \"\\xEF\"");
  EXPECT_EQ(errorOf("network = 'x'\n" + bom + "p2p = true"), "(2, 1) illegal character \"\\xEF\"");
  EXPECT_EQ(errorOf("\xEF\xBBnetwork = 'x'"), "(1, 1) illegal character \"\\xEF\"");
}

// A list's URL holding several joined by commas is refused at its element,
// in the file's words for a list, its secrets left out.
TEST(ConfReader, SeveralUrlsInOneElementAreRefused) {
  const std::string why =
      ": several URLs joined by a comma, which cannot stand in a host name: give each URL its own element, as "
      "[\"http://a:8545\", \"http://b:8545\"]";
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"execution-api-url = ['http://127.0.0.1:1,http://127.0.0.1:8545']",
       "(1, 22) execution-api-url = \"http://127.0.0.1:1,http://127.0.0.1:8545\"" + why},
      {"beacon-api-url = [\n  'http://b:1',\n  \"https://a.example/KEY1, https://u:pw@b.example/KEY2\",\n]",
       "(3, 3) beacon-api-url = \"https://a.example/\xE2\x80\xA6, https://b.example/\xE2\x80\xA6\"" + why},
      {"[[listen-url]]\n'http://127.0.0.1:8545,ws://127.0.0.1:8546'",
       "(2, 1) listen-url = \"http://127.0.0.1:8545,ws://127.0.0.1:8546\"" + why},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.doc), c.error) << c.doc;
  // A comma of the URL's own (a password, a query) is kept.
  EXPECT_EQ(read("archive-url = ['https://u:p,w@a.example/x?ids=1,2']").archiveUrls.value(),
            std::vector<std::string>{"https://u:p,w@a.example/x?ids=1,2"});
}

// Blanks around a list's URL (a space pasted with it, a line break of a
// file saved with CRLF kept in a string) are no part of it; a URL's own
// inner text is kept.
TEST(ConfReader, BlanksAroundAUrlAreReadPast) {
  struct Case {
    std::string doc;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"execution-api-url = ['http://127.0.0.1:8545 ']", {"http://127.0.0.1:8545"}},
      {"execution-api-url = [\"http://127.0.0.1:8545\\r\", \" \\thttp://127.0.0.1:8546\\r\\n\"]",
       {"http://127.0.0.1:8545", "http://127.0.0.1:8546"}},
      {"[[execution-api-url]]\n'  http://127.0.0.1:8545  '\n", {"http://127.0.0.1:8545"}},
      {"execution-api-url = ['http://a.example/x y']", {"http://a.example/x y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.doc).executionApiUrls.value(), c.urls) << c.doc;
  EXPECT_EQ(read("beacon-api-url = ['http://127.0.0.1:5052\t']").beaconApiUrls.value(),
            std::vector<std::string>{"http://127.0.0.1:5052"});
  EXPECT_EQ(read("listen-url = [' ws://127.0.0.1:8546']").frontendUrls.value(),
            std::vector<std::string>{"ws://127.0.0.1:8546"});
}

// A file written as YAML is told that the file is TOML, with key = value
// lines, where its first line stands.
TEST(ConfReader, YamlLinesSayTheFileIsToml) {
  const std::string toml =
      "the file is TOML, with key = value lines, as log-level = \"INFO\" and execution-api-url = "
      "[\"http://a:8545\", \"http://b:8545\"]";
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"log-level: INFO\n", "(1, 10) illegal character \":\" after key 'log-level': " + toml},
      {"# servers\nexecution-api-url:\n  - http://127.0.0.1:8545\n",
       "(2, 18) illegal character \":\" after key 'execution-api-url': " + toml},
      {"network = 'mainnet'\nlog-level : INFO", "(2, 11) illegal character \":\" after key 'log-level': " + toml},
      {"\"data-dir\": /srv/svp", "(1, 11) illegal character \":\" after key 'data-dir': " + toml},
      {"frobnicate: 1", "(1, 11) illegal character \":\" after key 'frobnicate': " + toml},
      {"---\nlog-level: INFO\n", "(1, 4) '---' begins a YAML document: " + toml},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.doc), c.error) << c.doc;
  // A ':' inside a value is the value's own.
  EXPECT_EQ(read("log-level = 'INFO; DEBUG: vp_main'").logLevel.value(), "INFO; DEBUG: vp_main");
}

// A key that names no option is refused where it starts, with the option
// it was likely meant as, or, when none is near, where the options are
// listed.
TEST(ConfReader, UnknownKeysNameTheNearestOption) {
  const std::string none = ": no option is named like it; the keys are the options' names, which --help lists";
  const std::string longKey(200, 'k');
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"# servers\nnetwork = 'mainnet'\n\nexecution-api-urls = ['http://a']",
       "(4, 1) unknown key 'execution-api-urls': did you mean 'execution-api-url'?"},
      {"  max-conections = 5", "(1, 3) unknown key 'max-conections': did you mean 'max-connections'?"},
      {"beacon-url = []", "(1, 1) unknown key 'beacon-url': did you mean 'beacon-api-url'?"},
      {"evm-timout = 1", "(1, 1) unknown key 'evm-timout': did you mean 'evm-timeout'?"},
      {"stop-garce = 1", "(1, 1) unknown key 'stop-garce': did you mean 'stop-grace'?"},
      // Two letters swapped are one step apart: two by edits alone.
      {"pp2 = true", "(1, 1) unknown key 'pp2': did you mean 'p2p'?"},
      // Keys are compared exactly; a typo of letter case or '_' is named.
      {"Network = 'x'", "(1, 1) unknown key 'Network': did you mean 'network'?"},
      {"EXECUTION_API_URL = []", "(1, 1) unknown key 'EXECUTION_API_URL': did you mean 'execution-api-url'?"},
      {"p2p.nat = 'none'", "(1, 1) unknown key 'p2p.nat': did you mean 'p2p-nat'?"},
      {"\"trusted-root\" = '0x'", "(1, 1) unknown key 'trusted-root': did you mean 'trusted-block-root'?"},
      {"[p2p.nat]\n'x'", "(1, 2) unknown key 'p2p.nat': did you mean 'p2p-nat'?"},
      {"[[listen-urls]]\n'x'", "(1, 3) unknown key 'listen-urls': did you mean 'listen-url'?"},
      {"[[network]]\n'x'", "(1, 3) 'network' takes one value, not a [[network]] element: write network = <value>"},
      {"frobnicate = 1", "(1, 1) unknown key 'frobnicate'" + none},
      {"ws = 1", "(1, 1) unknown key 'ws'" + none},
      // A word cut short names the one option it begins, not one of many.
      {"listen = []", "(1, 1) unknown key 'listen': did you mean 'listen-url'?"},
      {"evm = 1", "(1, 1) unknown key 'evm'" + none},
      // Shown without control bytes, and cut.
      {"\"net\\u001bwork\" = 1", "(1, 1) unknown key 'net\\x1Bwork': did you mean 'network'?"},
      {longKey + " = 1", "(1, 1) unknown key '" + std::string(96, 'k') + "...'" + none},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.doc), c.error) << c.doc;
}

TEST(ConfReader, KeysAndHeaders) {
  EXPECT_EQ(errorOf("[network]\nname = 'x'"), "(2, 2) unknown identifier");
  EXPECT_EQ(errorOf("= 1"), "(1, 1) key name missing");
  EXPECT_EQ(errorOf(".a = 1"), "(1, 1) illegal character \".\"");
  EXPECT_EQ(errorOf("[]"), "(1, 2) table key must not empty");
  EXPECT_EQ(errorOf("[[]]"), "(1, 3) table key must not empty");
  EXPECT_EQ(errorOf("[network"), "(1, 9) ']' expected");
  EXPECT_EQ(errorOf("[[listen-url]\n"), "(1, 14) ']]' expected");
  EXPECT_EQ(errorOf("[network] x\n"), "(1, 11) illegal character \"x\"");
  EXPECT_EQ(read("network = 'x' # note").network.value(), "x");
}

TEST(ConfReader, FileErrors) {
  auto missing = addConfigFile("/nonexistent/dir/c.toml");
  ASSERT_TRUE(missing.isErr());
  EXPECT_EQ(missing.error(), (ConfigFileError{ConfigFileErrorKind::unreadable,
                                              "Failed to read config file at '/nonexistent/dir/c.toml': No such "
                                              "file or directory\nAdditional info: /nonexistent/dir/c.toml"}));
  auto path = std::filesystem::temp_directory_path() / ("svp-conf-reader-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(path) << "network = 'x'\np2p-tcp-port = 65536\n";
  auto bad = addConfigFile(path.string());
  ASSERT_TRUE(bad.isErr());
  EXPECT_EQ(bad.error(), (ConfigFileError{ConfigFileErrorKind::malformed, path.string() + "(2, 16) p2p-tcp-port = "
                                                                                          "65536: 65536 exceeds max "
                                                                                          "value of 65535"}));
  std::ofstream(path, std::ios::trunc).close();
  EXPECT_TRUE(addConfigFile(path.string()).isOk());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace verified_proxy
