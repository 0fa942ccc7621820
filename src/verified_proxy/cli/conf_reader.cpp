#include "verified_proxy/cli/conf_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "utils/asciitext.hpp"
#include "utils/io2.hpp"
#include "utils/urltext.hpp"

namespace verified_proxy {

namespace {

using results::some;

using FieldReaderFn = void (*)(ConfType&, TomlLexer&, std::string_view key);
struct FieldReader {
  std::string_view key;
  FieldReaderFn read;
};

// Whether the value read ends there: what follows a value on its line.
bool endsValue(uint8_t c) { return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#'; }

// The value that starts where `at` stands, as the file writes it: read once
// more as TOML, or, when it is no TOML value, the rest of its line.
std::string foundText(TomlLexer at) {
  at.nonws<false>();
  const std::span<const uint8_t> from = at.rest();
  size_t n = 0;
  try {
    TomlVoid v;
    at.parseValue(v);
    if (endsValue(at.peek())) n = from.size() - at.rest().size();
  } catch (const TomlError&) {
    n = 0;  // no TOML value: named as far as its line goes
  }
  if (n == 0)
    while (n < from.size() && from[n] != '\n' && from[n] != '\r' && from[n] != '#') ++n;
  while (n > 0 && (from[n - 1] == ' ' || from[n - 1] == '\t')) --n;
  return shownText({reinterpret_cast<const char*>(from.data()), n});
}

// Refuses the value at `at` of option `key`: "<key> = <value>: <why>", at
// the value's position. `why` words it as for the command line.
template <class Why>
[[noreturn]] void refuseValue(const TomlLexer& at, std::string_view key, Why why) {
  const std::string found = foundText(at);
  TomlLexer::failAt(at.line, at.col, std::string(key) + " = " + found + ": " + why(found));
}

// A value's text, without blanks at either end: a line break or a blank
// taken into a string is no part of any option's value, as on the command
// line and in the environment.
std::string textOf(TomlLexer& lx) {
  std::string text;
  TomlText sink{text};
  lx.parseValue(sink);
  return std::string(utils::stripBlanks(text));
}

template <auto Member>
void readText(ConfType& r, TomlLexer& lx, std::string_view) {
  r.*Member = some(textOf(lx));
}

// A whole TOML integer: its sign and magnitude. Not `ok` for a value of
// another kind (a string, a float, a date, a boolean) or a malformed one,
// nor for an integer beyond 64 bits (`value.tooLarge`).
struct IntValue {
  bool ok = false;
  WrittenInt value;
};
IntValue scanWholeInt(TomlLexer& lx) {
  IntValue r;
  const uint8_t c = lx.peek();
  if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return r;
  try {
    r.value.negative = lx.scanInt(r.value.magnitude).first == TomlSign::Minus;
  } catch (const TomlError& e) {
    r.value.tooLarge = e.text() == "integer overflow";
    return r;
  }
  r.ok = endsValue(lx.peek());
  return r;
}

// An integer of option `key`, of `type`, read at `at`: refused as not a
// number (`invalid` words it) or as outside what the option takes.
template <class Invalid>
WrittenInt readInteger(TomlLexer& lx, std::string_view key, IntType type, Invalid invalid) {
  lx.nonws<true>();
  const TomlLexer at = lx;
  const IntValue v = scanWholeInt(lx);
  if (!v.ok && !v.value.tooLarge) refuseValue(at, key, invalid);
  if (!withinRange(key, type, v.value))
    refuseValue(at, key, [&](std::string_view found) { return outOfRangeText(found, key, type, v.value); });
  return v.value;
}

template <auto Member>
void readUnsigned(ConfType& r, TomlLexer& lx, std::string_view key) {
  r.*Member = some(readInteger(lx, key, IntType::uint64, invalidUnsignedText).magnitude);
}

template <auto Member>
void readPort(ConfType& r, TomlLexer& lx, std::string_view key) {
  r.*Member = some(static_cast<uint16_t>(readInteger(lx, key, IntType::uint16, invalidUnsignedText).magnitude));
}

template <auto Member>
void readSigned(ConfType& r, TomlLexer& lx, std::string_view key) {
  r.*Member = some(toInt64(readInteger(lx, key, IntType::int64, invalidIntegerText)));
}

template <auto Member>
void readBool(ConfType& r, TomlLexer& lx, std::string_view key) {
  const uint8_t c = lx.nonws<true>();
  const TomlLexer at = lx;
  const auto notBool = [](std::string_view f) {
    return std::string(f) + " is not a valid boolean value; the file takes true or false";
  };
  if (c != 't' && c != 'f') refuseValue(at, key, notBool);
  bool value = false;
  try {
    value = lx.scanBool();
  } catch (const TomlError&) {
    refuseValue(at, key, notBool);
  }
  if (!endsValue(lx.peek())) refuseValue(at, key, notBool);
  r.*Member = some(value);
}

void readLogFormat(ConfType& r, TomlLexer& lx, std::string_view key) {
  const uint8_t c = lx.nonws<true>();
  const TomlLexer at = lx;
  if (c != '"' && c != '\'') refuseValue(at, key, invalidLogKindText);
  lx.next();
  std::string text;
  TomlText sink{text};
  if (lx.scanString(c == '"' ? StringType::Basic : StringType::Literal, sink)) refuseValue(at, key, invalidLogKindText);
  for (size_t i = 0; i < stdoutLogKindNames.size(); ++i) {
    if (utils::stripBlanks(text) == stdoutLogKindNames[i]) {
      r.logFormat = some(static_cast<StdoutLogKind>(i));
      return;
    }
  }
  refuseValue(at, key, invalidLogKindText);
}

// The trust anchor must be exactly 32 bytes of hex; the error points at the
// start of the value.
void readTrustedBlockRoot(ConfType& r, TomlLexer& lx, std::string_view key) {
  lx.nonws<false>();
  const TomlLexer at = lx;
  const std::string text = textOf(lx);
  Eth2Digest digest{};
  if (!parseStrictDigest(text, digest))
    refuseValue(at, key, [](std::string_view) { return std::string(strictDigestMessage); });
  r.trustedBlockRoot = some(digest);
}

// A list option's element where `lx` stands: the text of a value, and of a
// string one URL without blanks around it, not several joined by commas
// (which would be taken for one server that is never reached).
std::string readUrlElement(TomlLexer& lx, std::string_view key) {
  const uint8_t c = lx.nonws<false>();
  const TomlLexer at = lx;
  std::string text;
  TomlText sink{text};
  lx.parseValue(sink, 1);
  // Blanks at either end (a value pasted with a space, or a line break
  // taken in from a file saved with CRLF) are no part of a URL.
  if (c == '"' || c == '\'') text = std::string(utils::stripBlanks(text));
  if ((c == '"' || c == '\'') && utils::joinsUrls(text))
    TomlLexer::failAt(at.line, at.col,
                      std::string(key) + " = \"" + shownText(utils::redactedUrls(text)) +
                          "\": " + std::string(joinedUrlsText) + ": give each URL its own element, as " +
                          std::string(urlArrayExample));
  return text;
}

// A list option's value: a TOML array whose elements are kept as text.
std::vector<std::string> readList(TomlLexer& lx, std::string_view key) {
  if (lx.nonws<true>() != '[')
    refuseValue(lx, key, [](std::string_view) {
      return std::string("it takes an array of URLs, as [\"http://127.0.0.1:8545\"]");
    });
  lx.next();
  std::vector<std::string> items;
  bool lastComma = false;
  for (;;) {
    uint8_t c = lx.nonws<true>();
    if (c == ',') {
      if (lastComma) lx.fail("toml value expected, got comma");
      lx.next();
      if (items.empty()) lx.fail("first array/table element missing");
      if (lx.nonws<true>() == ']') {
        lx.next();
        return items;
      }
      lastComma = true;
    } else if (c == ']') {
      lx.next();
      return items;
    } else if (c == 0) {
      lx.fail("unterminatedArray");
    } else {
      if (!items.empty() && !lastComma) lx.fail("',' expected");
      items.push_back(readUrlElement(lx, key));
      lastComma = false;
    }
  }
}

template <auto Member>
void readListField(ConfType& r, TomlLexer& lx, std::string_view key) {
  r.*Member = some(readList(lx, key));
}

constexpr std::array<FieldReader, 49> fieldReaders = {{
    {"config-file", readText<&ConfType::configFile>},
    {"log-level", readText<&ConfType::logLevel>},
    {"log-format", readLogFormat},
    {"network", readText<&ConfType::network>},
    {"debug-account-cache-len", readSigned<&ConfType::accountCacheLen>},
    {"debug-code-cache-len", readSigned<&ConfType::codeCacheLen>},
    {"debug-storage-cache-len", readSigned<&ConfType::storageCacheLen>},
    {"debug-header-store-len", readSigned<&ConfType::headerStoreLen>},
    {"debug-max-walk", readUnsigned<&ConfType::maxBlockWalk>},
    {"debug-max-window-jumps", readUnsigned<&ConfType::maxWindowJumps>},
    {"debug-parallel-downloads", readUnsigned<&ConfType::parallelBlockDownloads>},
    {"debug-max-lc-updates", readUnsigned<&ConfType::maxLightClientUpdates>},
    {"debug-sync-header-store", readBool<&ConfType::syncHeaderStore>},
    {"debug-freeze-at-slot", readUnsigned<&ConfType::freezeAtSlot>},
    {"trusted-block-root", readTrustedBlockRoot},
    {"data-dir", readText<&ConfType::dataDir>},
    {"execution-api-url", readListField<&ConfType::executionApiUrls>},
    {"op-execution-api-url", readListField<&ConfType::opExecutionApiUrls>},
    {"listen-url", readListField<&ConfType::frontendUrls>},
    {"op-listen-url", readListField<&ConfType::opFrontendUrls>},
    {"beacon-api-url", readListField<&ConfType::beaconApiUrls>},
    {"private-tx-url", readListField<&ConfType::privateTxUrls>},
    {"archive-url", readListField<&ConfType::archiveUrls>},
    {"p2p", readBool<&ConfType::p2pEnabled>},
    {"p2p-tcp-port", readPort<&ConfType::p2pTcpPort>},
    {"p2p-udp-port", readPort<&ConfType::p2pUdpPort>},
    {"p2p-max-peers", readSigned<&ConfType::p2pMaxPeers>},
    {"p2p-peer-target", readSigned<&ConfType::p2pPeerTarget>},
    {"p2p-bootstrap-nodes-file", readText<&ConfType::p2pBootstrapNodesFile>},
    {"p2p-nat", readText<&ConfType::p2pNat>},
    {"p2p-listen-address", readText<&ConfType::p2pListenAddress>},
    {"http-request-timeout", readUnsigned<&ConfType::httpRequestTimeout>},
    {"http-threads", readUnsigned<&ConfType::httpThreads>},
    {"ws-idle-timeout", readUnsigned<&ConfType::wsIdleTimeout>},
    {"ws-message-timeout", readUnsigned<&ConfType::wsMessageTimeout>},
    {"max-connections", readUnsigned<&ConfType::maxConnections>},
    {"max-batch-size", readUnsigned<&ConfType::maxBatchSize>},
    {"max-batch-response-size", readUnsigned<&ConfType::maxBatchResponseSize>},
    {"max-request-memory", readUnsigned<&ConfType::maxRequestMemory>},
    {"max-answer-memory", readUnsigned<&ConfType::maxAnswerMemory>},
    {"block-cache-memory", readUnsigned<&ConfType::blockCacheMemory>},
    {"max-calls-in-flight", readUnsigned<&ConfType::maxCallsInFlight>},
    {"write-timeout", readUnsigned<&ConfType::writeTimeout>},
    {"max-proof-keys", readUnsigned<&ConfType::maxProofKeys>},
    {"evm-workers", readUnsigned<&ConfType::evmWorkers>},
    {"evm-queue", readUnsigned<&ConfType::evmQueue>},
    {"evm-timeout", readUnsigned<&ConfType::evmTimeout>},
    {"stop-grace", readUnsigned<&ConfType::stopGrace>},
    {"backend-timeout", readUnsigned<&ConfType::backendTimeout>},
}};

using ListMember = results::Opt<std::vector<std::string>> ConfType::*;
struct ArrayReader {
  std::string_view key;
  ListMember member;
};
constexpr std::array<ArrayReader, 7> arrayReaders = {{
    {"execution-api-url", &ConfType::executionApiUrls},
    {"op-execution-api-url", &ConfType::opExecutionApiUrls},
    {"listen-url", &ConfType::frontendUrls},
    {"op-listen-url", &ConfType::opFrontendUrls},
    {"beacon-api-url", &ConfType::beaconApiUrls},
    {"private-tx-url", &ConfType::privateTxUrls},
    {"archive-url", &ConfType::archiveUrls},
}};

const ArrayReader* findArrayReader(std::string_view name) {
  for (const auto& r : arrayReaders)
    if (r.key == name) return &r;
  return nullptr;
}

// Searches from the field after the last match, so a file in option order
// finds each key at the first comparison.
const FieldReader* findFieldReader(std::string_view name, size_t& expectedFieldPos) {
  for (size_t i = expectedFieldPos; i < fieldReaders.size(); ++i) {
    if (fieldReaders[i].key == name) {
      expectedFieldPos = i + 1;
      return &fieldReaders[i];
    }
  }
  for (size_t i = 0; i < expectedFieldPos && i < fieldReaders.size(); ++i) {
    if (fieldReaders[i].key == name) return &fieldReaders[i];
  }
  return nullptr;
}

// The keys of the file: the options' names.
constexpr auto fieldKeys = [] {
  std::array<std::string_view, fieldReaders.size()> keys{};
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = fieldReaders[i].key;
  return keys;
}();

// A key that names no option, at line `line`, column `col` of its first
// byte, with the option it was likely meant as.
[[noreturn]] void failUnknownKey(int64_t line, int64_t col, const std::string& key) {
  std::string msg = "unknown key '" + shownText(key) + "'";
  if (const std::string_view near = nearestName(key, fieldKeys); !near.empty())
    msg += ": did you mean '" + std::string(near) + "'?";
  else msg += ": no option is named like it; the keys are the options' names, which --help lists";
  TomlLexer::failAt(line, col, msg);
}

// A key given a second time at line `line`, column `col`; TOML refuses
// that rather than let one of the two silently win.
[[noreturn]] void failGivenTwice(int64_t line, int64_t col, std::string_view key, int64_t firstLine) {
  const std::string fix = findArrayReader(key) != nullptr ? "put all its URLs in one array" : "keep one of the two";
  TomlLexer::failAt(
      line, col, "key '" + std::string(key) + "' given twice, first on line " + std::to_string(firstLine) + ": " + fix);
}

// [[key]] where key names an option of one value.
[[noreturn]] void failNotList(int64_t line, int64_t col, const std::string& key) {
  TomlLexer::failAt(line, col,
                    "'" + key + "' takes one value, not a [[" + key + "]] element: write " + key + " = <value>");
}

// A value may be followed on its line only by blanks and a comment.
void checkEol(TomlLexer& lx) {
  const int64_t line = lx.line;
  uint8_t c = lx.nonws<true>();
  if (c != 0 && lx.line == line) lx.failIllegal(c);
}

// A NUL byte reads like the end of input; refuse it rather than silently
// ignore the rest of the file.
bool atDocumentEnd(TomlLexer& lx) {
  if (lx.atEnd()) return true;
  lx.next();  // raises on the NUL
  return false;
}

// What a file written as YAML is told.
constexpr std::string_view tomlLinesText =
    "the file is TOML, with key = value lines, as log-level = \"INFO\" and execution-api-url = [\"http://a:8545\", "
    "\"http://b:8545\"]";

class ConfDecoder {
 public:
  ConfDecoder(TomlLexer& lx, ConfType& rec) : lx_(lx), rec_(rec) {}

  void run() {
    std::string key;
    key.reserve(256);
    for (;;) {
      key.clear();
      uint8_t c = lx_.nonws<true>();
      if (c == 0) {
        if (atDocumentEnd(lx_)) return;
        continue;
      }
      if (c == '=') lx_.fail("key name missing");
      if (c == '.' || c == ']') lx_.failIllegal(c);
      if (c == '[') {
        tableHeader(key);
        continue;
      }
      const KeyAt at{lx_.line, lx_.col};
      scanKeyBeforeEquals(key);
      lx_.next();
      keyValue(key, at);
    }
  }

 private:
  // Where a key starts, for a message about the key itself.
  struct KeyAt {
    int64_t line;
    int64_t col;
  };

  // Reads a line's key up to its '='. A ':' there, or a lone "---", is
  // how YAML writes a file: said so, where it stands.
  void scanKeyBeforeEquals(std::string& key) {
    TomlText sink{key};
    try {
      lx_.scanKey(sink);
    } catch (const TomlError&) {
      if (lx_.peek() == ':') failYamlLine(key);
      throw;
    }
    if (lx_.peek() == ':') failYamlLine(key);
    if (key == "---" && (lx_.peek() == '\n' || lx_.peek() == 0))
      lx_.fail("'---' begins a YAML document: " + std::string(tomlLinesText));
    if (lx_.nonws<true>() != '=') lx_.failExpected('=');
  }

  [[noreturn]] void failYamlLine(const std::string& key) {
    lx_.fail("illegal character \":\" after key '" + shownText(key) + "': " + std::string(tomlLinesText));
  }

  // How an option's key was given: by a value (`key = value`, or a [key]
  // header) or by [[key]] elements, which may come again, one per element.
  enum class Given : uint8_t { no, value, element };
  struct Definition {
    Given how = Given::no;
    int64_t line = 0;
  };

  // Records that the key of `reader` is given at `at`; one given before is
  // refused there, but for one more [[key]] element after others.
  void define(const FieldReader* reader, KeyAt at, Given how) {
    Definition& d = defined_[static_cast<size_t>(reader - fieldReaders.data())];
    if (d.how == Given::no) {
      d = {how, at.line};
      return;
    }
    if (d.how != Given::element || how != Given::element) failGivenTwice(at.line, at.col, reader->key, d.line);
  }

  void keyValue(const std::string& key, KeyAt at) {
    const FieldReader* reader = findFieldReader(key, expectedFieldPos_);
    if (reader == nullptr) failUnknownKey(at.line, at.col, key);
    define(reader, at, Given::value);
    reader->read(rec_, lx_, reader->key);
    checkEol(lx_);
  }

  void tableHeader(std::string& key) {
    lx_.next();
    bool arrayOfTables = false;
    if (lx_.peek() == '[') {
      lx_.next();
      arrayOfTables = true;
    }
    if (lx_.peek() == ']') lx_.fail("table key must not empty");
    const KeyAt at{lx_.line, lx_.col};
    TomlText sink{key};
    if (lx_.scanKey(sink) != ']') lx_.fail("']' expected");
    if (arrayOfTables) {
      lx_.next();
      if (lx_.peek() != ']') lx_.fail("']]' expected");
    }
    lx_.next();
    uint8_t c = lx_.nonws<false>();
    if (c != '\n' && c != 0) lx_.failIllegal(c);
    if (c == '\n') lx_.next();
    if (!arrayOfTables) {
      keyValue(key, at);
      return;
    }
    size_t anyField = 0;
    const FieldReader* reader = findFieldReader(key, anyField);
    if (reader == nullptr) failUnknownKey(at.line, at.col, key);
    const ArrayReader* list = findArrayReader(key);
    if (list == nullptr) failNotList(at.line, at.col, key);
    define(reader, at, Given::element);
    auto& field = rec_.*(list->member);
    if (field.isNone()) field = some(std::vector<std::string>{});
    field.value().push_back(readUrlElement(lx_, key));
  }

  TomlLexer& lx_;
  ConfType& rec_;
  size_t expectedFieldPos_ = 0;
  std::array<Definition, fieldReaders.size()> defined_{};
};

// The file mapped read-only for one pass.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Empty on success, else the system's text.
  std::string open(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      std::string msg = utils::ioErrorMsg(errno);
      if (msg.empty() || msg.back() != '\n') msg += '\n';
      return msg + "Additional info: " + path;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return utils::ioErrorMsg(errno);
    struct stat fst {};
    if (::fstat(fd_, &fst) != 0) return utils::ioErrorMsg(errno);
    if (std::string why = notRegularFileText(fst.st_mode); !why.empty()) return why;
    size_ = static_cast<size_t>(fst.st_size);
    if (size_ == 0) return {};
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return utils::ioErrorMsg(errno);
    }
    data_ = p;
    return {};
  }
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Some editors begin a UTF-8 file with a byte order mark. It is no part of
// the document there; anywhere else it stays an illegal character.
constexpr std::array<uint8_t, 3> kUtf8ByteOrderMark = {0xEF, 0xBB, 0xBF};

}  // namespace

ConfType readConfDocument(std::span<const uint8_t> data) {
  if (data.size() >= kUtf8ByteOrderMark.size() &&
      std::equal(kUtf8ByteOrderMark.begin(), kUtf8ByteOrderMark.end(), data.begin()))
    data = data.subspan(kUtf8ByteOrderMark.size());
  TomlLexer lx(data, configFileTomlFlags);
  ConfType rec;
  ConfDecoder(lx, rec).run();
  return rec;
}

results::Result<ConfType, ConfigFileError> addConfigFile(const std::string& path) {
  MappedFile file;
  if (std::string e = file.open(path); !e.empty()) {
    return results::err(
        ConfigFileError{ConfigFileErrorKind::unreadable, "Failed to read config file at '" + path + "': " + e});
  }
  try {
    return results::ok(readConfDocument(file.bytes()));
  } catch (const TomlError& e) {
    return results::err(ConfigFileError{ConfigFileErrorKind::malformed, path + e.message()});
  }
}

}  // namespace verified_proxy
