#pragma once
// The Kademlia vocabulary: keys and their 32-byte positions, XOR distance
// and its order, key conversions and log forms; the configuration records
// `KadDHTConfig` and `KadDHTLimits` with the builder's default record; the
// stored value records and the local value table with its timestamps.
//
// Keys: the key of a peer is its peer id's multihash bytes; before any
// distance is taken both sides are hashed (`hashFor`), SHA-256 unless the
// routing table names another hasher.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane/time.hpp"
#include "results/results.hpp"
#include "zeze2r/peeraddrpolicy.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/kademlia/protobuf.hpp"
#include "zeze2r/switch/peerinfo.hpp"

namespace zeze2r::kademlia {

using Key = std::vector<uint8_t>;
inline constexpr size_t IdLength = 32;
using Distance = std::array<uint8_t, IdLength>;

// A stateless map from key bytes to a 32-byte position; nullptr is "no
// hasher" (SHA-256).
using XorDHasher = Distance (*)(std::span<const uint8_t>);
inline constexpr XorDHasher NoneHasher = nullptr;

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

// SHA-256 of the input.
Distance defaultHasher(std::span<const uint8_t> input);
// The position of a key: `hasher(key)`, or SHA-256 without one.
Distance positionFor(std::span<const uint8_t> key, XorDHasher hasher = NoneHasher);
// The same position as a 32-byte key.
Key hashFor(std::span<const uint8_t> key, XorDHasher hasher = NoneHasher);
// Byte-wise XOR of two positions. Both must be 32 bytes: any other length
// is a defect (callers pass outputs of hashFor).
Distance xorDistance(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Unsigned, byte 0 most significant: -1, 0 or 1; the closer distance first.
int cmp(const Distance& a, const Distance& b) noexcept;

// The peer id's multihash bytes.
Key toKey(const PeerId& peerId);
// The peer id whose bytes `key` is; none when `key` is no single multihash.
results::Opt<PeerId> toPeerId(std::span<const uint8_t> key);
// Keys that are no peer id are left out, each logged at ERROR level.
std::vector<PeerId> toPeerIds(const std::vector<Key>& keys);
// The wire record of a peer description: id and current addresses.
Peer toPeer(const PeerInfo& peerInfo);
// "key:" and the bytes as upper-case hexadecimal.
std::string shortLog(std::span<const uint8_t> key);

enum class KadMode : uint8_t { Client = 0, Server = 1, Auto = 2 };

// One stored value and its time of receipt (UTC text, see `now`).
struct EntryRecord {
  Bytes value;
  std::string time;
  bool operator==(const EntryRecord&) const = default;
};

struct ProviderRecord {
  Peer provider;
  orvane::Moment expiresAt;
  Key key;
};

// Decides whether a received value record may be stored.
class EntryValidator {
 public:
  virtual ~EntryValidator() = default;
  virtual bool isValid(const Key& key, const EntryRecord& record) const;
};
// Accepts every record.
class DefaultEntryValidator : public EntryValidator {
 public:
  bool isValid(const Key& key, const EntryRecord& record) const override;
};

// Why a selector chose no record.
enum class EntrySelectError : uint8_t {
  NoRecords,  // the list was empty
};
// "No records to choose from".
std::string_view errorText(EntrySelectError e) noexcept;

// Chooses between competing records of one key.
class EntrySelector {
 public:
  virtual ~EntrySelector() = default;
  virtual results::Result<int64_t, EntrySelectError> select(const Key& key,
                                                            const std::vector<EntryRecord>& records) const;
};
// The first record of the most frequent value (ties to the value seen
// first); an empty list is an error.
class DefaultEntrySelector : public EntrySelector {
 public:
  results::Result<int64_t, EntrySelectError> select(const Key& key,
                                                    const std::vector<EntryRecord>& records) const override;
};

struct KadDHTLimits {
  std::optional<int64_t> maxProvidersPerKey;
  int64_t maxShortlistSize = 0;
  int64_t maxReceivedSize = 0;
  int64_t maxValueSize = 0;
  std::optional<int64_t> maxLocalRecords;
  int64_t maxConcurrentRpcs = 0;
  int64_t maxConcurrentProbes = 0;
  int64_t maxConcurrentLivenessProbes = 0;
  int64_t maxProbeFailures = 0;
  int64_t maxPeersPerIp = 0;
  int64_t maxPeersPerIpv4Subnet = 0;
  int64_t maxPeersPerIpv6Subnet = 0;
  int64_t maxPeersPerIpPerBucket = 0;  // below 1: as maxPeersPerIp
  int64_t maxPeersPerIpv4SubnetPerBucket = 0;
  int64_t maxPeersPerIpv6SubnetPerBucket = 0;
};

// The whole configuration of one DHT. Zero-initialised; whoever mounts a
// DHT fills it, or starts from defaultKadDHTConfig().
struct KadDHTConfig {
  std::shared_ptr<const EntryValidator> validator;
  std::shared_ptr<const EntrySelector> selector;
  orvane::Duration timeout;  // one outbound RPC; one probe and the probe backoff's base
  orvane::Duration bucketRefreshTime;
  orvane::Duration bootstrapTimeout;
  orvane::Duration bucketStaleTime;
  orvane::Duration usefulnessGracePeriod;
  orvane::Duration livenessGracePeriod;
  orvane::Duration livenessIdleInterval;
  orvane::Duration probeBackoffMax;
  orvane::Duration fixLowPeersInterval;
  int64_t minRoutingTableSize = 0;
  int64_t retries = 0;
  int64_t replication = 0;  // k
  int64_t alpha = 0;
  int64_t beta = 0;
  orvane::Duration ttl;
  int64_t quorum = 0;
  int64_t providerRecordCapacity = 0;
  int64_t providedKeyCapacity = 0;
  orvane::Duration republishProvidedKeysInterval;
  orvane::Duration cleanupProvidersInterval;
  orvane::Duration providerExpirationInterval;
  orvane::Duration recordExpirationInterval;
  orvane::Duration cleanupDataEntriesInterval;
  orvane::Duration inboundIdleTimeout;  // one read of a served stream
  AddressPolicy addressPolicy;          // empty: every address
  bool hideConnectionStatus = false;
  bool disableBootstrapping = false;
  bool providerRejection = false;
  std::optional<int64_t> republishRegionBits;
  bool optimisticProvide = false;
  KadDHTLimits limits;
};

// The record the switch builder's DHT option starts from:
//   k (replication) 20, alpha 3, beta 3, retries 3;
//   timeout 10 s, bootstrapTimeout 1 min, bucketRefreshTime 10 min,
//   bucketStaleTime 30 min, usefulnessGracePeriod 1 h,
//   livenessGracePeriod 30 min, livenessIdleInterval 1 min,
//   probeBackoffMax 10 min, fixLowPeersInterval 1 min, minRoutingTableSize 10;
//   ttl 36 h, quorum 1;
//   providers: record capacity 10000, provided keys 10000, republish 22 h,
//   cleanup 1 h, lifetime 48 h; values: lifetime 36 h, cleanup 1 h;
//   a served stream silent for 60 s is closed;
//   every address, connection status shown, bootstrapping on, no provider
//   rejection, no region width, no optimistic provide;
//   limits: 20 providers per key, shortlist 100, 4 MiB messages, 64 KiB
//   values, 10000 local records, 32 RPCs, 8 admission and 4 liveness
//   probes at once, 1024 probe failures kept, 2 peers per IP (1 per bucket),
//   4 per IPv4 /24 and IPv6 /64 subnet (2 per bucket); the default
//   validator and selector.
KadDHTConfig defaultKadDHTConfig();

// ---- stored values ----

using LocalTable = std::unordered_map<Key, EntryRecord, KeyHash>;

// A copy of the record under `key`, or none.
std::optional<EntryRecord> get(const LocalTable& table, const Key& key);
// Stores {value, time} under `key`, replacing what was there.
void insert(LocalTable& table, const Key& key, Bytes value, std::string time);

// Wall-clock time as "yyyy-MM-ddTHH:mm:ssZ" in UTC.
std::string now();
// Why a text is no time of the form of `now`.
enum class UtcTimeError : uint8_t {
  BadForm,     // not "dddd-dd-ddTdd:dd:ddZ" with decimal digits
  OutOfRange,  // the form, but a month, day, hour, minute or second that does not exist
};
const char* enumName(UtcTimeError e) noexcept;
// Seconds since 1970-01-01T00:00:00Z of a text in exactly that form.
results::Result<int64_t, UtcTimeError> toUnixSeconds(std::string_view text);
int64_t nowUnixSeconds();
// The form of `now` for a given Unix second.
std::string formatUtc(int64_t unixSeconds);
// True when the record is strictly older than `lifetime` at `now` (whole
// Unix seconds), or its time does not parse (one WARN line). A future time
// is not expired; an age beyond the 64-bit nanosecond range is.
bool isExpired(const EntryRecord& record, orvane::Duration lifetime, int64_t now);

}  // namespace zeze2r::kademlia
