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
  EXPECT_EQ(read("network = 'a'\nnetwork = 'b' # again").network.value(), "b");
  EXPECT_EQ(read("config-file = 'other.toml'").configFile.value(), "other.toml");
  ConfType lists = read("[[listen-url]]\n'http://127.0.0.1:8545'\n[[listen-url]]\n'http://127.0.0.1:8546'\n");
  EXPECT_EQ(lists.frontendUrls.value(), (std::vector<std::string>{"http://127.0.0.1:8545", "http://127.0.0.1:8546"}));
}

TEST(ConfReader, EveryAssignmentIsRead) {
  std::string doc;
  for (int i = 0; i < 40; ++i) doc += "p2p-max-peers = " + std::to_string(i) + "\n";
  doc += "network = 'last'\n";
  ConfType c = read(doc);
  EXPECT_EQ(c.p2pMaxPeers.value(), 39);
  EXPECT_EQ(c.network.value(), "last");
  EXPECT_EQ(errorOf(doc + "bad line"), "(42, 5) expected '\"=\"'");
  EXPECT_EQ(errorOf(std::string_view("network = 1\0x", 13)), "(1, 12) invalid character in string, ord: 0");
  EXPECT_EQ(errorOf(std::string_view("network = 1 # c\0x", 17)), "(1, 16) invalid character in string, ord: 0");
}

TEST(ConfReader, Numbers) {
  EXPECT_EQ(read("p2p-max-peers = -5").p2pMaxPeers.value(), -5);
  EXPECT_EQ(read("p2p-tcp-port = 65535").p2pTcpPort.value(), 65535);
  EXPECT_EQ(read("debug-code-cache-len = -9223372036854775808").codeCacheLen.value(), INT64_MIN);
  EXPECT_EQ(read("debug-max-walk = 0x10").maxBlockWalk.value(), 16u);
  EXPECT_EQ(read("debug-max-walk = 1_000").maxBlockWalk.value(), 1000u);
  EXPECT_EQ(errorOf("p2p-tcp-port = 65536"), "(1, 21) integer overflow");
  EXPECT_EQ(errorOf("debug-code-cache-len = 9223372036854775808"), "(1, 43) integer overflow");
  EXPECT_EQ(errorOf("debug-max-walk = -1"), "(1, 20) cannot negate unsigned integer");
  EXPECT_EQ(errorOf("debug-max-walk = -0"), "(1, 20) cannot negate unsigned integer");
  EXPECT_EQ(errorOf("debug-max-walk = \"5\""), "(1, 18) illegal character \"\\\"\"");
  EXPECT_EQ(errorOf("debug-max-walk = 5.5"), "(1, 19) illegal character \".\"");
  EXPECT_EQ(errorOf("p2p = true p2p-max-peers = 5"), "(1, 12) illegal character \"p\"");
  EXPECT_EQ(errorOf("\n\np2p = true p2p-max-peers = 5"), "(3, 12) illegal character \"p\"");
  EXPECT_EQ(read("p2p = true").p2pEnabled.value(), true);
  EXPECT_EQ(errorOf("p2p = yes"), "(1, 7) invalid boolean value");
}

TEST(ConfReader, LogFormatAndRoot) {
  EXPECT_EQ(read("log-format = 'json'").logFormat.value(), StdoutLogKind::json);
  EXPECT_EQ(read("log-format = \"none\"").logFormat.value(), StdoutLogKind::none);
  EXPECT_EQ(errorOf("log-format = 'Json'"), "(1, 20) Expected valid 'StdoutLogKind' value");
  EXPECT_EQ(errorOf("log-format = json"), "(1, 14) illegal character \"j\"");
  EXPECT_EQ(errorOf("log-format = '''json'''"), "(1, 24) multi line string not allowed as enum value");
  std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto root = read("trusted-block-root = '0x" + hex + "'").trustedBlockRoot.value();
  EXPECT_EQ(root[0], 0x01);
  EXPECT_EQ(root[31], 0xEF);
  const std::string msg =
      "trusted-block-root: expected a 32-byte root as 64 hexadecimal digits, optionally prefixed by 0x";
  for (std::string bad : std::vector<std::string>{"'0x12ab'", "'zz'", "'" + hex + "00'", "'0x123'", "''"})
    EXPECT_EQ(errorOf("trusted-block-root = " + bad), "(1, 22) " + msg) << bad;
}

TEST(ConfReader, Lists) {
  EXPECT_EQ(read("execution-api-url = []").executionApiUrls.value().size(), 0u);
  EXPECT_EQ(read("execution-api-url = ['a',]").executionApiUrls.value(), std::vector<std::string>{"a"});
  EXPECT_EQ(read("execution-api-url = [\n 'a', # first\n 'b'\n]").executionApiUrls.value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(errorOf("execution-api-url = 'x'"), "(1, 21) expected '\"[\"'");
  EXPECT_EQ(errorOf("execution-api-url = [,'a']"), "(1, 23) first array/table element missing");
  EXPECT_EQ(errorOf("execution-api-url = ['a' 'b']"), "(1, 26) ',' expected");
  EXPECT_EQ(errorOf("execution-api-url = ['a',,'b']"), "(1, 26) toml value expected, got comma");
  EXPECT_EQ(errorOf("execution-api-url = ['a'"), "(1, 25) unterminatedArray");
  // An array-of-tables element replaces what an earlier assignment left.
  EXPECT_EQ(read("listen-url = ['a', 'b']\n[[listen-url]]\n'c'\n").frontendUrls.value(), std::vector<std::string>{"c"});
}

TEST(ConfReader, KeysAndHeaders) {
  EXPECT_EQ(errorOf("Network = 'x'"), "(1, 10) Unexpected field 'Network' while deserializing 'ConfType'");
  EXPECT_EQ(errorOf("p2p.nat = 'none'"), "(1, 10) Unexpected field 'p2p.nat' while deserializing 'ConfType'");
  EXPECT_EQ(errorOf("[p2p.nat]\n'x'"), "(2, 1) Unexpected field 'p2p.nat' while deserializing 'ConfType'");
  EXPECT_EQ(errorOf("[[network]]\n'x'"), "(2, 1) Unexpected field 'network' while deserializing 'ConfType'");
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
  EXPECT_EQ(bad.error(), (ConfigFileError{ConfigFileErrorKind::malformed, path.string() + "(2, 21) integer overflow"}));
  std::ofstream(path, std::ios::trunc).close();
  EXPECT_TRUE(addConfigFile(path.string()).isOk());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace verified_proxy
