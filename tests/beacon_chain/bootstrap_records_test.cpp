// Bootstrap records: one address, one address line, and bootstrap files;
// the records are the built-in networks' own "enr:" texts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "beacon_chain/networking/network_metadata.hpp"

using namespace beacon_chain;
using eth::enr::Record;

namespace {

// A built-in entry's address: the text before its " # " comment.
std::string addressOf(const std::string& entry) { return entry.substr(0, entry.find(" # ")); }

// The network's metadata is built on the first call and kept for later ones. `at` throws when `i`
// is past the built-in entries, so a shorter list fails the test instead of reading out of bounds.
std::string mainnetEnr(size_t i = 0) {
  static const Eth2NetworkMetadata m = builtinNetworkMetadata(Eth1Network::mainnet);
  return addressOf(m.bootstrapNodes.at(i));
}

// The log lines written while `f` runs.
template <class F>
std::string logOf(F f) {
  // The log goes to standard output, which gtest captures for one caller at a time, so calls must
  // not nest. `f` must also not throw: the capture would stay open and swallow later output.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Owns a fresh directory under /tmp and deletes it with its contents when the test's scope ends,
// also when an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` overwrites the six X characters in place, so the template has to be a writable
    // array, not a pointer to a literal.
    char tmpl[] = "/tmp/bootstrap_records_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned. Binary mode keeps the bytes, such as "\r\n",
    // as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BootstrapAddress, Table) {
  const std::string enr = mainnetEnr();
  // Drops the four characters "enr:" so that rows can put another prefix before the same valid
  // body, leaving the prefix as the only thing wrong.
  const std::string body = enr.substr(4);
  using K = BootstrapAddressErrorKind;
  // `error` is the start of the expected message, not necessarily all of it.
  const struct {
    std::string text;
    K kind;
    std::string error;
  } refused[] = {
      {"ENR:" + body, K::InvalidPrefixCase, "Invalid bootstrap ENR: Invalid URI prefix"},
      {"Enr:" + body, K::InvalidPrefixCase, "Invalid bootstrap ENR: Invalid URI prefix"},
      {"enr:!!not base64!!", K::InvalidEnr, "Invalid bootstrap ENR: Base64 decoding error"},
      // The decoder's own text follows.
      {"enr:" + body.substr(0, body.size() - 8), K::InvalidEnr, "Invalid bootstrap ENR: "},
      {"enode://a448f24c6d18e575453db13171562b71999873db5b286df957af199ec94617f7@127.0.0.1:30303", K::ENode,
       "ENode bootstrap addresses are not supported"},
      {"ENODE://x@1.2.3.4:30303", K::ENode, "ENode bootstrap addresses are not supported"},
      {"/ip4/127.0.0.1/tcp/9000", K::Unrecognized, "Ignoring unrecognized bootstrap address type"},
      {" " + enr, K::Unrecognized, "Ignoring unrecognized bootstrap address type"},
      {"", K::Unrecognized, "Ignoring unrecognized bootstrap address type"},
  };

  auto ok = parseBootstrapAddress(enr);
  ASSERT_TRUE(ok.isOk()) << toString(ok.error());
  // Encoding the parsed record again must give the same text, which shows that nothing was lost or
  // reordered.
  EXPECT_EQ(eth::enr::toURI(ok.value()), enr);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = parseBootstrapAddress(c.text);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error().kind, c.kind);
    const std::string text = toString(r.error());
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    // Here the table holds only the fixed part, so the message must be longer: the decoder's
    // detail has to follow it.
    if (c.error == "Invalid bootstrap ENR: ") {
      EXPECT_GT(text.size(), c.error.size());
    }
  }
}

TEST(BootstrapAddress, LineRules) {
  const std::string enr = mainnetEnr();
  // A line with both flags false is skipped silently, as comments and blank lines are; a refused
  // address is skipped with a warning.
  struct Case {
    std::string line;
    bool appended;
    bool warned;
  };
  const Case cases[] = {
      {enr, true, false},
      {enr + " # the first mainnet node", true, false},
      {enr + " #no blank after the sign", false, true},
      {enr + "   # blanks before the sign stay in the address", false, true},
      {"# " + enr, false, false},
      {"#", false, false},
      {"", false, false},
      {"  " + enr, false, true},  // not stripped: only file lines are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 50));
    std::vector<Record> list;
    const std::string log = logOf([&] { addBootstrapNode(c.line, list); });
    EXPECT_EQ(list.size(), c.appended ? 1u : 0u);
    // EXPECT_EQ does not stop the test, so the list is checked again before its first element is
    // read.
    if (c.appended && !list.empty()) {
      EXPECT_EQ(eth::enr::toURI(list[0]), enr);
    }
    // Compares both ways: the warning must be there for refused lines and absent for the others.
    EXPECT_EQ(log.find("Ignoring invalid bootstrap address") != std::string::npos, c.warned) << log;
    if (c.warned) {
      EXPECT_NE(log.find("reason="), std::string::npos) << log;
    }
  }
}

TEST(BootstrapFile, ReadsEveryAddressLineInOrder) {
  TempDir dir;
  const std::string a = mainnetEnr(0), b = mainnetEnr(1);
  // Mixes CRLF and LF ends, leading blanks and a tab, trailing blanks, an indented comment and a
  // refused enode line. Only the three record lines may yield entries, in the order a, b, a.
  const std::string content = "# bootstrap nodes\r\n\r\n   " + a + "  \r\n\t" + b +
                              " # second\n  # indented comment\n" + a + "\n" + "enode://x@1.2.3.4:30303\n" + "   \n";
  // The extension is accepted in any mix of upper and lower case.
  for (const char* name : {"nodes.TXT", "boot.Enr", "nodes.txt"}) {
    SCOPED_TRACE(name);
    std::vector<Record> list;
    const std::string log = logOf([&] { loadBootstrapFile(dir.file(name, content), list); });
    ASSERT_EQ(list.size(), 3u);  // the same record twice is kept twice
    EXPECT_EQ(eth::enr::toURI(list[0]), a);
    EXPECT_EQ(eth::enr::toURI(list[1]), b);
    EXPECT_EQ(eth::enr::toURI(list[2]), a);
    EXPECT_NE(log.find("ENode bootstrap addresses are not supported"), std::string::npos) << log;
  }
  std::vector<Record> list;
  const std::string quiet = logOf([&] { loadBootstrapFile(dir.file("comments.enr", "# a\n\n   \n#b\n"), list); });
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(logOf([&] { loadBootstrapFile("", list); }), "");
  EXPECT_TRUE(list.empty());
}

TEST(BootstrapFile, UnreadableOrWronglyNamedFilesStopTheProgram) {
  TempDir dir;
  const std::string content = mainnetEnr() + "\n";
  // The directory, the FIFO and the device link carry accepted extensions, so they get past the
  // name check and must fail at the reading step.
  ASSERT_EQ(::mkdir((dir.path() + "/dir.txt").c_str(), 0755), 0);
  // Neither ends: a FIFO with no writer and an endless device.
  const std::string fifo = dir.path() + "/fifo.txt";
  // A plain blocking open for reading would wait here for a writer, so a loader that does not rule
  // out FIFOs hangs the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.path() + "/zero.enr";
  // The extension comes from the link's name, but the file type must come from its target.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // 2 * 1024 * 1024 is the 2097152 in the expected message. The content is one long comment line,
  // so size alone is the reason for refusal.
  const std::string big = dir.file("big.txt", std::string(2 * 1024 * 1024, '#'));
  struct Case {
    std::string path;
    const char* line;
    std::string property;
  };
  const Case cases[] = {
      {dir.file("nodes.yaml", content), "Unknown bootstrap file format", "ext=.yaml"},
      {dir.file("nodes", content), "Unknown bootstrap file format", "ext="},
      {dir.file(".txt", content), "Unknown bootstrap file format", "ext="},
      {dir.path() + "/missing.txt", "Could not read bootstrap file", "cannot open: " + dir.path() + "/missing.txt"},
      {dir.path() + "/dir.txt", "Could not read bootstrap file", "cannot open: " + dir.path() + "/dir.txt"},
      {fifo, "Could not read bootstrap file", "not a regular file: " + fifo},
      {zero, "Could not read bootstrap file", "not a regular file: " + zero},
      {big, "Could not read bootstrap file", "larger than 1 MiB (2097152 bytes): " + big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<Record> list;
    bool raised = false;
    const std::string log = logOf([&] {
      // Caught inside the lambda so that `logOf` can finish its capture and return what was logged
      // before the throw. Another exception type would escape and fail the test.
      try {
        loadBootstrapFile(c.path, list);
      } catch (const BootstrapFileError&) {
        raised = true;
      }
    });
    EXPECT_TRUE(raised);
    EXPECT_TRUE(list.empty());
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find(c.property), std::string::npos) << log;
  }
}

// A file of exactly the size bound is still read, through a symlink too.
TEST(BootstrapFile, FileAtTheSizeBoundIsRead) {
  TempDir dir;
  const std::string line = mainnetEnr() + "\n";
  std::string content = line;
  // Fills up with one comment line, which adds neither a record nor a warning. With a 200-byte
  // first line, 1048576 - 200 - 1 = 1048375 signs plus the newline reach the bound exactly.
  content += std::string(1024 * 1024 - line.size() - 1, '#') + "\n";
  ASSERT_EQ(content.size(), 1024u * 1024u);
  const std::string link = dir.path() + "/link.txt";
  ASSERT_EQ(::symlink(dir.file("nodes.txt", content).c_str(), link.c_str()), 0);
  std::vector<Record> list;
  EXPECT_EQ(logOf([&] { loadBootstrapFile(link, list); }), "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(eth::enr::toURI(list[0]), mainnetEnr());
}

// A refused line of any length is logged by its first 512 bytes, cut on a
// character boundary, and the lines after it are still read.
TEST(BootstrapFile, LongRefusedLineIsLoggedShort) {
  TempDir dir;
  // The single "x" shifts the two-byte characters to odd offsets: one covers bytes 511 and 512,
  // counted from 0. A cut after 512 bytes would split it, so the text must end after 511.
  std::string accents = "x";
  for (int i = 0; i < 5000; ++i) accents += "\xc3\xa9";  // é: byte 512 is inside one
  struct Case {
    std::string line;
    size_t logBound;  // the log prints valid UTF-8 as it is
    std::string loggedEnd;
  };
  const Case cases[] = {
      {"enr:" + std::string(10000, 'A'), 1024, "AAAA..."},
      {accents, 512 + 512, "\xc3\xa9..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loggedEnd);
    std::vector<Record> list;
    const std::string log =
        logOf([&] { loadBootstrapFile(dir.file("long.txt", c.line + "\n" + mainnetEnr() + "\n"), list); });
    ASSERT_EQ(list.size(), 1u);
    ASSERT_NE(log.find("Ignoring invalid bootstrap address"), std::string::npos) << log.substr(0, 3000);
    EXPECT_LT(log.size(), c.logBound) << log.substr(0, 3000);
    // One newline means the warning is a single log line and the valid record after it adds none.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log.substr(0, 3000);
    // The dots must come right after a whole character and right before the reason.
    EXPECT_NE(log.find(c.loggedEnd + " reason="), std::string::npos) << log.substr(0, 3000);
  }
}

TEST(BootstrapFile, ExtensionTable) {
  // Only the last path component counts, and its last dot decides: "n.tar.txt" gives ".txt". A run
  // of dots is kept whole, as in "..c", and letter case is not folded, as in ".ENR".
  const std::pair<const char*, const char*> cases[] = {
      {"nodes.txt", ".txt"}, {"a/b.c/nodes.ENR", ".ENR"}, {"nodes", ""},     {".txt", ""},
      {"nodes.", ""},        {"a.b..c", "..c"},           {"x/.hidden", ""}, {"n.tar.txt", ".txt"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(fileExtension(path), ext) << path;
}

// Without a bootstrap file the node starts from the built-in network's
// entries (addresses with comments after " # "): every one is taken.
TEST(BootstrapAddress, BuiltInNetworksRecordsAreAllTaken) {
  for (Eth1Network n : {Eth1Network::mainnet, Eth1Network::sepolia, Eth1Network::hoodi}) {
    const Eth2NetworkMetadata m = builtinNetworkMetadata(n);
    SCOPED_TRACE(static_cast<int>(n));
    ASSERT_FALSE(m.bootstrapNodes.empty());
    std::vector<Record> list;
    const std::string log = logOf([&] {
      for (const std::string& text : m.bootstrapNodes) addBootstrapNode(text, list);
    });
    EXPECT_EQ(log, "");
    // Equal sizes are required before the loop below pairs each record with the entry at the same
    // index.
    ASSERT_EQ(list.size(), m.bootstrapNodes.size());
    size_t commented = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(eth::enr::toURI(list[i]), addressOf(m.bootstrapNodes[i]));
      commented += m.bootstrapNodes[i].find(" # ") != std::string::npos;
    }
    // At least one mainnet entry must carry a comment, or this test would pass without ever
    // cutting one off.
    if (n == Eth1Network::mainnet) {
      EXPECT_GT(commented, 0u);
    }
  }
}

}  // namespace
