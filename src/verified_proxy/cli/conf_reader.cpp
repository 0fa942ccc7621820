#include "verified_proxy/cli/conf_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace verified_proxy {

namespace {

using results::some;

using FieldReaderFn = void (*)(ConfType&, TomlLexer&, std::string_view key);
struct FieldReader {
  std::string_view key;
  FieldReaderFn read;
};

// A value named in a message is cut to this many bytes (a root with its
// quotes and a typo or two fits).
constexpr size_t kMaxFoundBytes = 96;

// Whether the value read ends there: what follows a value on its line.
bool endsValue(uint8_t c) { return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#'; }

// The value that starts where `at` stands, as the file writes it: read once
// more as TOML, or, when it is no TOML value, the rest of its line. Control
// bytes are shown as '?', so a message never carries a terminal sequence.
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
  std::string s;
  for (size_t i = 0; i < std::min(n, kMaxFoundBytes); ++i) s += from[i] < 0x20 || from[i] == 0x7f ? '?' : char(from[i]);
  if (n > kMaxFoundBytes) s += "...";
  return s;
}

// Refuses the value at `at` of option `key`: "<key> = <value>: <why>", at
// the value's position. `why` words it as for the command line.
template <class Why>
[[noreturn]] void refuseValue(const TomlLexer& at, std::string_view key, Why why) {
  const std::string found = foundText(at);
  TomlLexer::failAt(at.line, at.col, std::string(key) + " = " + found + ": " + why(found));
}

template <auto Member>
void readText(ConfType& r, TomlLexer& lx, std::string_view) {
  std::string text;
  TomlText sink{text};
  lx.parseValue(sink);
  r.*Member = some(std::move(text));
}

// A whole TOML integer: its sign and magnitude. Not `ok` for a value of
// another kind (a string, a float, a date, a boolean) or a malformed one;
// `tooLarge` for an integer beyond 64 bits.
struct IntValue {
  bool ok = false;
  bool tooLarge = false;
  TomlSign sign = TomlSign::None;
  uint64_t magnitude = 0;
};
IntValue scanWholeInt(TomlLexer& lx) {
  IntValue r;
  const uint8_t c = lx.peek();
  if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return r;
  try {
    r.sign = lx.scanInt(r.magnitude).first;
  } catch (const TomlError& e) {
    r.tooLarge = e.text() == "integer overflow";
    return r;
  }
  r.ok = endsValue(lx.peek());
  return r;
}

// The bound of option `key`, checked on the value read at `at`.
template <class T>
void checkBound(const TomlLexer& at, std::string_view key, T value) {
  const OptionBound* b = optionBound(key);
  if (b && !withinBound(*b, value)) refuseValue(at, key, [b](std::string_view f) { return outOfRangeText(f, *b); });
}

auto outsideRange(std::string_view) { return std::string(outsideRangeText); }

// An unsigned option's value; a port's is of 16 bits.
uint64_t readUnsignedValue(TomlLexer& lx, std::string_view key, bool port) {
  lx.nonws<true>();
  const TomlLexer at = lx;
  const IntValue v = scanWholeInt(lx);
  if (v.tooLarge) refuseValue(at, key, outsideRange);
  if (!v.ok) refuseValue(at, key, invalidUnsignedText);
  if (v.sign == TomlSign::Minus) refuseValue(at, key, outsideRange);
  if (port && v.magnitude > 65535) refuseValue(at, key, exceedsUint16Text);
  checkBound(at, key, v.magnitude);
  return v.magnitude;
}

template <auto Member>
void readUnsigned(ConfType& r, TomlLexer& lx, std::string_view key) {
  r.*Member = some(readUnsignedValue(lx, key, false));
}

template <auto Member>
void readPort(ConfType& r, TomlLexer& lx, std::string_view key) {
  r.*Member = some(static_cast<uint16_t>(readUnsignedValue(lx, key, true)));
}

template <auto Member>
void readSigned(ConfType& r, TomlLexer& lx, std::string_view key) {
  lx.nonws<true>();
  const TomlLexer at = lx;
  const IntValue v = scanWholeInt(lx);
  if (v.tooLarge) refuseValue(at, key, outsideRange);
  if (!v.ok) refuseValue(at, key, invalidIntegerText);
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (v.magnitude > limit - (v.sign == TomlSign::Minus ? 0 : 1)) refuseValue(at, key, outsideRange);
  const int64_t result = v.sign != TomlSign::Minus ? static_cast<int64_t>(v.magnitude)
                         : v.magnitude == limit    ? INT64_MIN
                                                   : -static_cast<int64_t>(v.magnitude);
  checkBound(at, key, result);
  r.*Member = some(result);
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
    if (text == stdoutLogKindNames[i]) {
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
  std::string text;
  TomlText sink{text};
  lx.parseValue(sink);
  Eth2Digest digest{};
  if (!parseStrictDigest(text, digest))
    refuseValue(at, key, [](std::string_view) { return std::string(strictDigestMessage); });
  r.trustedBlockRoot = some(digest);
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
      std::string text;
      TomlText sink{text};
      lx.parseValue(sink, 1);
      items.push_back(std::move(text));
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

[[noreturn]] void failUnexpected(const TomlLexer& lx, const std::string& key) {
  lx.fail("Unexpected field '" + key + "' while deserializing 'ConfType'");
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
      TomlText sink{key};
      lx_.scanKey(sink);
      if (lx_.nonws<true>() != '=') lx_.failExpected('=');
      lx_.next();
      keyValue(key);
    }
  }

 private:
  void keyValue(const std::string& key) {
    const FieldReader* reader = findFieldReader(key, expectedFieldPos_);
    if (reader == nullptr) failUnexpected(lx_, key);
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
      keyValue(key);
      return;
    }
    for (size_t i = 0; i < arrayReaders.size(); ++i) {
      if (arrayReaders[i].key != key) continue;
      auto& field = rec_.*(arrayReaders[i].member);
      if (field.isNone()) field = some(std::vector<std::string>{});
      auto& list = field.value();
      list.resize(arrayCounters_[i] + 1);
      // The element replaces whatever an earlier assignment left at this index.
      std::string text;
      TomlText valueSink{text};
      lx_.parseValue(valueSink, 1);
      list[arrayCounters_[i]] = std::move(text);
      ++arrayCounters_[i];
      return;
    }
    failUnexpected(lx_, key);
  }

  TomlLexer& lx_;
  ConfType& rec_;
  size_t expectedFieldPos_ = 0;
  std::array<size_t, 7> arrayCounters_{};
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
      std::string msg = sysText(errno);
      if (msg.empty() || msg.back() != '\n') msg += '\n';
      return msg + "Additional info: " + path;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return sysText(errno);
    struct stat fst {};
    if (::fstat(fd_, &fst) != 0) return sysText(errno);
    size_ = static_cast<size_t>(fst.st_size);
    if (size_ == 0) return {};
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return sysText(errno);
    }
    data_ = p;
    return {};
  }
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

 private:
  static std::string sysText(int e) {
    const char* s = std::strerror(e);
    return s != nullptr ? s : "unknown OS error";
  }
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

ConfType readConfDocument(std::span<const uint8_t> data) {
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
