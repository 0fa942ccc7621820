/*
 * Turns node records into peers worth dialling, and supplies the records that discovery starts
 * from. Bootstrap lines pass from loadBootstrapFile through addBootstrapNodeOrRefusal to
 * parseBootstrapAddress; a bad line is logged and passed over, while a bad file raises an error.
 * For a discovery query, queryRandom awaits a lookup, scores each found record with candidateScore
 * and hands the survivors to rankCandidates. toPeerAddr then makes a peer id and a list of
 * addresses from a record. The cycle arithmetic between these parts is made of plain functions:
 * their inputs come as arguments, and lowPeerCountDue keeps its memory in a variable of the
 * caller. The thresholds from cycleThresholds are in the units that candidateScore adds up.
 */
#include "beacon_chain/networking/eth2_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "ssz_serialization/digest.hpp"
#include "strelko/log.hpp"
#include "uint256/endians2.hpp"
#include "utils/asciitext.hpp"
#include "utils/utf8text.hpp"

namespace beacon_chain {

std::string toString(const BootstrapAddressError& e) {
  using K = BootstrapAddressErrorKind;
  switch (e.kind) {
    case K::InvalidEnr: return std::string("Invalid bootstrap ENR: ") + eth::enr::errorText(e.enr);
    case K::InvalidPrefixCase: return "Invalid bootstrap ENR: Invalid URI prefix";
    case K::ENode: return "ENode bootstrap addresses are not supported";
    case K::Unrecognized: return "Ignoring unrecognized bootstrap address type";
  }
  // Reached only by a kind outside the enumerators, which gets the text of Unrecognized.
  return "Ignoring unrecognized bootstrap address type";
}

results::Result<eth::enr::Record, BootstrapAddressError> parseBootstrapAddress(std::string_view address) {
  using K = BootstrapAddressErrorKind;
  // Six characters are enough for the longer prefix, "enode:", and substr shortens the range for a
  // shorter address. The lower-case copy finds the address type, and the original text then
  // decides about the case: "ENR:abc" matches "enr:" here but fails the next test and becomes
  // InvalidPrefixCase.
  const std::string lower = utils::toLowerAscii(address.substr(0, 6));
  if (lower.starts_with("enr:")) {
    if (!address.starts_with("enr:")) return results::err(BootstrapAddressError{K::InvalidPrefixCase});
    auto r = eth::enr::fromBase64(address.substr(4));
    if (!r) return results::err(BootstrapAddressError{K::InvalidEnr, r.error()});
    return results::ok(std::move(r.value()));
  }
  if (lower.starts_with("enode:")) return results::err(BootstrapAddressError{K::ENode});
  return results::err(BootstrapAddressError{K::Unrecognized});
}

void addBootstrapNode(std::string_view bootstrapAddr, std::vector<eth::enr::Record>& bootstrapEnrs) {
  (void)addBootstrapNodeOrRefusal(bootstrapAddr, bootstrapEnrs);
}

std::string addBootstrapNodeOrRefusal(std::string_view bootstrapAddr, std::vector<eth::enr::Record>& bootstrapEnrs) {
  if (bootstrapAddr.empty() || bootstrapAddr.front() == '#') return {};
  // Without a " # " find returns npos and substr keeps the whole line. "enr:abc # home" gives
  // "enr:abc", while the "#" in "enr:abc#home" has no blanks around it and stays part of the
  // address.
  const size_t comment = bootstrapAddr.find(" # ");
  auto r = parseBootstrapAddress(bootstrapAddr.substr(0, comment));
  if (r) {
    bootstrapEnrs.push_back(std::move(r.value()));
    return {};
  }
  // A line can be as long as its file; its start is enough to find it.
  constexpr size_t kLoggedLine = 512;
  std::string line(utils::utf8Prefix(bootstrapAddr, kLoggedLine));
  // A prefix shorter than the line means that text was cut off, and the dots show it in the log.
  if (line.size() < bootstrapAddr.size()) line += "...";
  std::string reason = toString(r.error());
  SVP_WARN("Ignoring invalid bootstrap address", ("bootstrapAddr", line), ("reason", reason));
  return reason;
}

std::string_view fileExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Walks from the last character down to index 1, so a leading dot is never taken: ".enr" has no
  // extension. In "list.txt" the dot at index 4 gives ".txt". In "a..txt" the dot at index 2 is
  // skipped because another precedes it, and the one at index 1 gives "..txt", which
  // loadBootstrapFile refuses. For an empty name the condition fails at once, before name is
  // indexed.
  for (size_t i = name.size(); i-- > 1;) {
    if (name[i] != '.') continue;
    if (i + 1 == name.size() || name[i - 1] == '.') continue;
    return name.substr(i);
  }
  return {};
}

namespace {

// A bootstrap list is a few kB; anything far larger is not one.
constexpr size_t kMaxBootstrapFileSize = 1024 * 1024;

// Why a bootstrap file was not read; the texts name the file.
enum class BootstrapReadKind : uint8_t {
  CannotOpen,      // absent, a directory, or refused: "cannot open: <path>"
  CannotRead,      // "cannot read: <path>"
  NotRegularFile,  // a FIFO or a device would block or never end: "not a regular file: <path>"
  TooLarge,        // "larger than 1 MiB (<size> bytes): <path>", without the size when it grew while read
};
struct BootstrapReadError {
  BootstrapReadKind kind = BootstrapReadKind::CannotOpen;
  std::string path;
  std::optional<uint64_t> size;  // TooLarge: the size the file had when opened
};

std::string toString(const BootstrapReadError& e) {
  switch (e.kind) {
    case BootstrapReadKind::CannotOpen: return "cannot open: " + e.path;
    case BootstrapReadKind::CannotRead: return "cannot read: " + e.path;
    case BootstrapReadKind::NotRegularFile: return "not a regular file: " + e.path;
    case BootstrapReadKind::TooLarge:
      return "larger than 1 MiB" + (e.size ? " (" + std::to_string(*e.size) + " bytes)" : std::string()) + ": " +
             e.path;
  }
  return "cannot read: " + e.path;
}

// The whole file, or why not.
results::Result<std::string, BootstrapReadError> readBootstrapText(const std::string& path) {
  using K = BootstrapReadKind;
  auto fail = [&](K kind, std::optional<uint64_t> size = std::nullopt) {
    return results::err(BootstrapReadError{kind, path, size});
  };
  struct stat st {};
  // Checked before the open because a directory can be opened read-only: without this it would get
  // as far as the fstat check and be reported as "not a regular file" instead of "cannot open".
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return fail(K::CannotOpen);
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  int fd;
  // A signal can interrupt the open, which is then simply repeated. O_CLOEXEC keeps the descriptor
  // out of programs started later, and O_NOCTTY keeps a terminal device from becoming the
  // controlling terminal.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(K::CannotOpen);
  // Closes the descriptor on every return below. It holds the address of fd, so fd must be
  // declared before it and must not be reassigned.
  const std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  // Asks the open descriptor, not the path again: the path may name another file by now, and the
  // type and size must be those of the file that is read.
  if (::fstat(fd, &st) != 0) return fail(K::CannotRead);
  if (!S_ISREG(st.st_mode)) return fail(K::NotRegularFile);
  if (static_cast<uint64_t>(st.st_size) > kMaxBootstrapFileSize) return fail(K::TooLarge, st.st_size);
  // The bound holds however the file changes after fstat.
  std::string text(kMaxBootstrapFileSize + 1, '\0');
  size_t got = 0;
  // The buffer is one byte longer than the limit, so a file of exactly 1048576 bytes ends with
  // read returning 0, while one that has grown fills all 1048577 bytes and is refused below. A
  // read may return less than asked for, hence the loop.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(K::CannotRead);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // No size is given here: the one seen at opening was within the limit and would contradict the
  // message.
  if (got > kMaxBootstrapFileSize) return fail(K::TooLarge);
  text.resize(got);
  return results::ok(std::move(text));
}

}  // namespace

void loadBootstrapFile(const std::string& bootstrapFile, std::vector<eth::enr::Record>& bootstrapEnrs) {
  std::string firstRefusal;
  loadBootstrapFile(bootstrapFile, bootstrapEnrs, firstRefusal);
}

void loadBootstrapFile(const std::string& bootstrapFile, std::vector<eth::enr::Record>& bootstrapEnrs,
                       std::string& firstRefusal) {
  if (bootstrapFile.empty()) return;
  const std::string ext(fileExtension(bootstrapFile));
  // The comparison ignores case, so "nodes.TXT" is accepted; the error keeps the extension as it
  // was written.
  const std::string lower = utils::toLowerAscii(ext);
  if (lower != ".txt" && lower != ".enr") {
    SVP_ERROR("Unknown bootstrap file format", ("ext", ext));
    throw BootstrapFileError("Unknown bootstrap file format: " + ext);
  }
  auto text = readBootstrapText(bootstrapFile);
  if (!text) {
    const std::string why = toString(text.error());
    SVP_ERROR("Could not read bootstrap file", ("msg", why));
    throw BootstrapFileError(why);
  }
  for (std::string_view line : utils::strippedLines(text.value())) {
    if (line.empty() || line.front() == '#') continue;
    std::string refusal = addBootstrapNodeOrRefusal(line, bootstrapEnrs);
    // A taken line yields an empty text, so the string stays empty until the first refusal and is
    // not overwritten afterwards. Text that the caller already had in it is kept too. A refusal
    // does not stop the loop: the records of later lines are still added.
    if (firstRefusal.empty()) firstRefusal = std::move(refusal);
  }
}

// ---- Peers found by discovery ----

namespace {

bool hasPort(const std::optional<int64_t>& p) { return p.has_value() && *p != 0; }

// ip4|ip6 / tcp|udp port [/quic-v1]; nothing when the port is absent.
void addAddress(std::vector<zeze2r::MultiAddress>& out, bool v6, std::span<const uint8_t> ip,
                const std::optional<int64_t>& port, bool quic) {
  // Covers the IPv6 call of toPeerAddr, which passes an empty port when neither family has one.
  if (!port) return;
  using zeze2r::MultiAddress;
  using zeze2r::MultiCodec;
  auto host = MultiAddress::init(MultiCodec::codec(v6 ? "ip6" : "ip4"), ip);
  auto transport = MultiAddress::init(MultiCodec::codec(quic ? "udp" : "tcp"), *port);
  if (!host || !transport || !zeze2r::append(host.value(), transport.value())) return;
  if (quic) {
    auto marker = MultiAddress::init(std::string_view("/quic-v1"));
    if (!marker || !zeze2r::append(host.value(), marker.value())) return;
  }
  out.push_back(std::move(host.value()));
}

}  // namespace

std::string_view enumName(PeerAddrError e) noexcept {
  switch (e) {
    case PeerAddrError::NoKey: return "NoKey";
    case PeerAddrError::KeyFormat: return "KeyFormat";
    case PeerAddrError::KeyInvalid: return "KeyInvalid";
    case PeerAddrError::NoPeerId: return "NoPeerId";
    case PeerAddrError::NoAddresses: return "NoAddresses";
  }
  // Only for a value outside the enumerators; the same holds for errorText below.
  return {};
}

std::string_view errorText(PeerAddrError e) noexcept {
  switch (e) {
    case PeerAddrError::NoKey: return "enr: no secp256k1 key in record";
    case PeerAddrError::KeyFormat: return "secp: public key format not recognised";
    case PeerAddrError::KeyInvalid: return "secp: cannot parse public key";
    case PeerAddrError::NoPeerId: return zeze2r::kErrPeerIdFromKey;
    case PeerAddrError::NoAddresses: return "enr: no addresses in record";
  }
  return {};
}

results::Result<PeerAddr, PeerAddrError> toPeerAddr(const eth::enr::TypedRecord& r,
                                                    std::span<const PeerAddrProto> protocols) {
  if (!r.secp256k1) return results::err(PeerAddrError::NoKey);
  // The field is 33 bytes (toTypedRecord): only the prefix or the point can be wrong.
  auto key = secp256k1::SkPublicKey::fromRaw(*r.secp256k1);
  if (!key) {
    return results::err(key.error().kind == secp256k1::SkErrorKind::badFormat ? PeerAddrError::KeyFormat
                                                                              : PeerAddrError::KeyInvalid);
  }
  zeze2r::PublicKey pub;
  pub.scheme = zeze2r::PKScheme::Secp256k1;
  pub.skkey = key.value();
  auto id = zeze2r::PeerId::init(pub);
  if (!id) return results::err(PeerAddrError::NoPeerId);

  PeerAddr out{std::move(id.value()), {}};
  // Makes a port of 0 the same as an absent one, so that the fallback below tests a single
  // condition.
  auto present = [](const std::optional<int64_t>& p) { return hasPort(p) ? p : std::nullopt; };
  for (PeerAddrProto proto : protocols) {
    const bool quic = proto == PeerAddrProto::Quic;
    const std::optional<int64_t> v4 = present(quic ? r.quic : r.tcp);
    const std::optional<int64_t> v6 = present(quic ? r.quic6 : r.tcp6);
    if (r.ip && v4) addAddress(out.addrs, false, *r.ip, v4, quic);
    // Unlike IPv4, the IPv6 address is tried without a port of its own: with tcp = 9000 and tcp6
    // unset or 0 it is built with 9000. The fallback stays within the transport, so a QUIC address
    // never takes the TCP port.
    if (r.ip6) addAddress(out.addrs, true, *r.ip6, v6 ? v6 : v4, quic);
  }
  // A good key alone is not enough, as there would be nothing to dial.
  if (out.addrs.empty()) return results::err(PeerAddrError::NoAddresses);
  return results::ok(std::move(out));
}

results::Result<PeerAddr, PeerAddrError> toPeerAddr(const eth::enr::Record& record) {
  static constexpr PeerAddrProto kBoth[] = {PeerAddrProto::Tcp, PeerAddrProto::Quic};
  return toPeerAddr(eth::enr::toTypedRecord(record), kBoth);
}

// ---- The discovery cycle's arithmetic ----

int64_t outgoingPeerTarget(int64_t wantedPeers) noexcept { return std::max<int64_t>(wantedPeers / 10, 3); }

std::optional<ScoreThresholds> cycleThresholds(bool wantsAttnets, bool wantsSyncnets, int64_t outgoingPeers,
                                               int64_t outgoingTarget, bool custodiesColumns) noexcept {
  // The units are those of candidateScore: 100 is one wanted column, 10 one wanted sync committee
  // subnet and 1 one wanted attestation subnet. Each threshold that is not 0 therefore asks for at
  // least one match of its kind.
  const int64_t custody = custodiesColumns ? 100 : 0;
  // With both kinds of subnet wanted, one candidate has to offer both, since candidateScore tests
  // each threshold separately.
  if (wantsAttnets) return ScoreThresholds{1, wantsSyncnets ? 10 : 0, custody};
  if (wantsSyncnets) return ScoreThresholds{0, 10, custody};
  if (outgoingPeers < outgoingTarget) return ScoreThresholds{0, 0, custody};
  return std::nullopt;
}

int64_t peersToKick(int64_t newPeers, int64_t hardMaxPeers, int64_t pooledPeers) noexcept {
  // The inner difference is the number of free places. With a hard limit of 100, 95 pooled and 10
  // new peers, 10 - 5 = 5 are trimmed; with 100 pooled and 50 new, the cap of 100 / 5 = 20
  // applies. With 90 pooled and 2 new the result is -8, meaning that there is room, so callers
  // must expect negative values.
  return std::min(newPeers - (hardMaxPeers - pooledPeers), hardMaxPeers / 5);
}

bool peerCountLow(size_t newPeers, int64_t pooledPeers, int64_t wantedPeers) noexcept {
  return newPeers == 0 && pooledPeers < wantedPeers;
}

bool lowPeerCountDue(std::optional<int64_t>& lastSaid, size_t newPeers, int64_t pooledPeers,
                     int64_t wantedPeers) noexcept {
  // With 160 wanted, successive cycles without new peers at 50, 50, 48, 160 and 50 pooled give
  // true, false, true, false and true: reaching 160 clears lastSaid, so the second fall to 50 is
  // reported again.
  if (pooledPeers >= wantedPeers) {
    lastSaid.reset();
    return false;
  }
  // An empty lastSaid equals no count, so the first low cycle passes. A cycle that found new peers
  // says nothing and leaves lastSaid as it is.
  if (!peerCountLow(newPeers, pooledPeers, wantedPeers) || lastSaid == pooledPeers) return false;
  lastSaid = pooledPeers;
  return true;
}

// ---- Candidates of a discovery query ----

std::vector<uint64_t> getCustodyGroups(const uint256::UInt256& nodeId, uint64_t count, uint64_t numberOfGroups) {
  std::vector<uint64_t> groups;
  // Guards the modulo below against a division by zero.
  if (numberOfGroups == 0) return groups;
  // Needed for the loop to end: it collects distinct groups, and there are no more than
  // numberOfGroups of them.
  count = std::min(count, numberOfGroups);
  std::vector<bool> taken(numberOfGroups, false);
  uint256::UInt256 current = nodeId;
  while (groups.size() < count) {
    const auto le = uint256::toBytesLE(current);
    const auto h = ssz_serialization::digest(le);
    uint64_t v = 0;
    // Reads the first eight bytes of the hash as a little-endian number, starting from the most
    // significant, byte 7.
    for (int i = 7; i >= 0; --i) v = (v << 8) | h.data[static_cast<size_t>(i)];
    const uint64_t g = v % numberOfGroups;
    // A group drawn before is not counted again; the walk goes on with the next id until enough
    // distinct groups are found.
    if (!taken[g]) {
      taken[g] = true;
      groups.push_back(g);
    }
    current = current + uint256::UInt256(1);  // wraps to 0 after the largest id
  }
  // The groups were drawn in hash order, which says nothing to a caller.
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::vector<uint64_t> columnsForCustodyGroup(uint64_t group, uint64_t numberOfGroups) {
  std::vector<uint64_t> cols;
  if (numberOfGroups == 0) return cols;
  // Columns are dealt to the groups in turn: with 64 groups each has 128 / 64 = 2, and group 5
  // holds columns 5 and 69. With 128 groups the column is the group's own number, and with more
  // than 128 the quotient is 0 and the list is empty.
  const uint64_t perGroup = 128 / numberOfGroups;
  for (uint64_t i = 0; i < perGroup; ++i) cols.push_back(group + i * numberOfGroups);
  return cols;
}

namespace {

// Bits count from the lowest of each byte: bit 10 is bit 2 of byte 1. The index is not checked, so
// callers must check the length of the field first.
bool bitSet(std::span<const uint8_t> bytes, size_t i) { return (bytes[i / 8] >> (i % 8)) & 1; }

// A field that is there but does not decode: logged.
void logUndecodable(const char* message, const eth::enr::Record& record, std::string_view reason) {
  const std::string uri = eth::enr::toURI(record);
  const std::string msg(reason);
  SVP_DEBUG(message, ("peer", uri), ("exception", "MalformedSszError"), ("msg", msg));
}

// The raw bytes of a field, none when absent; `bad` when not a byte string.
std::optional<std::vector<uint8_t>> fieldBytes(const eth::enr::Record& r, std::string_view key, bool& bad) {
  const eth::enr::Field* f = eth::enr::getField(r, key);
  if (f == nullptr) return std::nullopt;
  // `bad` tells this case from an absent field, as both return nothing. It is set but never
  // cleared, so it must be false on entry.
  if (f->kind != eth::enr::FieldKind::kBytes) {
    bad = true;
    return std::nullopt;
  }
  return f->bytes;
}

}  // namespace

std::optional<int64_t> candidateScore(const eth::enr::Record& record, const uint256::UInt256& nodeId,
                                      const CandidateFilter& filter) {
  // Shared by the eth2, cgc and attnets fields: each of them returns at once when it is bad, so
  // the flag is still false for the next. The nfd and syncnets fields have flags of their own
  // because a bad one does not drop the node.
  bool bad = false;
  auto eth2 = fieldBytes(record, "eth2", bad);
  if (!eth2) {
    if (bad) logUndecodable("Could not decode the eth2 field of peer", record, "ENRForkID: incorrect size");
    return std::nullopt;
  }
  // The 16 bytes are the fork digest (0 to 3), the next fork version (4 to 7) and the next fork
  // epoch (8 to 15, little-endian). The size must be settled before the reads below, which index
  // the bytes unchecked.
  if (eth2->size() != 16) {
    logUndecodable("Could not decode the eth2 field of peer", record, "ENRForkID: incorrect size");
    return std::nullopt;
  }
  if (!std::equal(filter.forkDigest.begin(), filter.forkDigest.end(), eth2->begin())) return std::nullopt;
  uint64_t nextEpoch = 0;
  for (int i = 15; i >= 8; --i) nextEpoch = (nextEpoch << 8) | (*eth2)[static_cast<size_t>(i)];
  bool nfdBad = false;
  // An absent field reads as empty bytes, so it matches a local node that has none either.
  const std::vector<uint8_t> nfd = fieldBytes(record, "nfd", nfdBad).value_or(std::vector<uint8_t>{});
  const bool sameSchedule =
      std::equal(filter.nextForkVersion.begin(), filter.nextForkVersion.end(), eth2->begin() + 4) &&
      nextEpoch == filter.nextForkEpoch && !nfdBad && nfd == filter.localNfd;
  const int64_t bonus = sameSchedule ? 1 : 0;

  int64_t custody = 0;
  // The body runs for a field that is present, decodable or not; an absent one leaves custody at
  // 0. Inside, `bad` is tested first because cgc is then empty and must not be dereferenced.
  if (auto cgc = fieldBytes(record, "cgc", bad); cgc || bad) {
    if (bad || cgc->size() != 1) {
      logUndecodable("Could not decode the cgc ENR field of peer", record, "uint8: incorrect size");
      return std::nullopt;
    }
    // The record states just a count; the groups follow from the node id. With 128 groups, a count
    // of 4 and two of the resulting columns wanted, custody becomes 200.
    for (uint64_t g : getCustodyGroups(nodeId, (*cgc)[0], filter.numberOfCustodyGroups))
      for (uint64_t c : columnsForCustodyGroup(g, filter.numberOfCustodyGroups))
        if (c < 128 && bitSet(filter.wantedColumns.bytes, c)) custody += 100;
  }
  int64_t attnets = 0;
  if (auto a = fieldBytes(record, "attnets", bad); a || bad) {
    if (bad || a->size() != 8) {
      logUndecodable("Could not decode the attnets ENR bitfield of peer", record, "BitArray: incorrect size");
      return std::nullopt;
    }
    for (size_t i = 0; i < 64; ++i) attnets += bitSet(*a, i) && bitSet(filter.wantedAttnets.bytes, i);
  }
  int64_t syncnets = 0;
  // A "syncnets" that does not decode counts as absent: some clients
  // publish a placeholder of another size at start, and the peer is worth
  // as much as one that writes none.
  bool syncnetsBad = false;
  if (auto sn = fieldBytes(record, "syncnets", syncnetsBad); sn || syncnetsBad) {
    // The bitfield has four bits in one byte, so a set upper bit makes it invalid: 0x03 is
    // accepted and 0x13 is not. The size test comes first and keeps an empty field from being
    // indexed.
    if (syncnetsBad || sn->size() != 1 || ((*sn)[0] >> 4) != 0)
      logUndecodable("Could not decode the syncnets ENR bitfield of peer, taken as absent", record,
                     "SyncnetBits: incorrect size");
    else
      for (size_t i = 0; i < 4; ++i) syncnets += 10 * (bitSet(*sn, i) && bitSet(filter.wantedSyncnets.bytes, i));
  }
  // Each part must reach its own minimum, so a high score in one cannot make up for another: with
  // a minimum of 1 for attnets, a node that matches ten columns and no attestation subnet is
  // dropped. The bonus does not count here.
  if (attnets < filter.minScore.attnets || syncnets < filter.minScore.syncnets || custody < filter.minScore.custody)
    return std::nullopt;
  // Two attestation subnets, one sync committee subnet, two columns and the same schedule give 2 +
  // 10 + 200 + 1 = 213.
  return attnets + syncnets + custody + bonus;
}

std::vector<eth::discv5::DiscoveryNodeRef> rankCandidates(
    std::vector<std::pair<int64_t, eth::discv5::DiscoveryNodeRef>> candidates, const orvane::HmacDrbgContext& rng) {
  // Shuffles from the end: each place takes one of the candidates not yet placed, itself included.
  // This must come before the sort, which is stable and so keeps the shuffled order among equal
  // scores.
  for (size_t i = candidates.size(); i > 1; --i) {
    const size_t j = static_cast<size_t>(eth::discv5::randomBelow(rng, i));
    std::swap(candidates[i - 1], candidates[j]);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<eth::discv5::DiscoveryNodeRef> out;
  out.reserve(candidates.size());
  for (auto& [score, node] : candidates) out.push_back(std::move(node));
  return out;
}

// Both parameters are taken by value, so they live in the coroutine and remain valid across the
// co_await whatever the caller does meanwhile.
orvane::Future<std::vector<eth::discv5::DiscoveryNodeRef>> queryRandom(eth::discv5::ProtocolRef discovery,
                                                                       CandidateFilter filter) {
  auto lookup = eth::discv5::queryRandom(discovery);
  std::vector<eth::discv5::DiscoveryNodeRef> found = co_await lookup;
  bool bad = false;
  // Replaces any localNfd the caller had set. A local field that is absent or not a byte string
  // counts as empty; `bad` is not looked at.
  filter.localNfd = fieldBytes(discovery->localNode->record, "nfd", bad).value_or(std::vector<uint8_t>{});
  std::vector<std::pair<int64_t, eth::discv5::DiscoveryNodeRef>> candidates;
  for (auto& node : found)
    if (auto score = candidateScore(node->record, node->id, filter)) candidates.emplace_back(*score, std::move(node));
  co_return rankCandidates(std::move(candidates), discovery->rng);
}

}  // namespace beacon_chain
