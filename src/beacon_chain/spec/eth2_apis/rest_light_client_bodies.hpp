#pragma once
// The SSZ bodies of the light-client answers and the fork check of every
// decoded object, giving the decoding error's text instead of raising: the
// requests raise it as RestDecodingError. Free of the asynchronous runtime,
// so the decoders can be fuzzed on their own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "results/results.hpp"

namespace beacon_chain::rest_bodies {

// Why a body was refused; the message is the one the request raises.
enum class BodyErrorKind : uint8_t {
  IncompleteLength,    // "Malformed data: Incomplete length": under 8 bytes where a length is due
  UnsupportedLength,   // "Malformed data: Unsupported length": a length of 2^63 or more
  IncompleteChunk,     // "Malformed data: Incomplete chunk": a length past the end of the body
  IncompleteContext,   // "Malformed data: Incomplete context": a chunk shorter than a fork digest
  InvalidContext,      // "Malformed data: Invalid context": a fork digest of no known fork
  UnsupportedFork,     // "Unsupported fork: <fork>": a fork without light-client data
  MalformedPayload,    // "Malformed data: <codec text>": the SSZ payload does not decode
  InvalidData,         // "Invalid data": an object without payload
  InconsistentKind,    // "Inconsistent forks (kind: K, data: f)": the payload's type is not its slot's
  InconsistentHeader,  // "Inconsistent forks (header: a, data: f)": the announced fork is not the slot's
};
struct BodyError {
  BodyErrorKind kind;
  std::string message;
  bool operator==(const BodyError&) const = default;
};
inline void appendText(std::string& out, const BodyError& e) { out += e.message; }

template <class T>
using Decoded = results::Result<T, BodyError>;

// InvalidData, InconsistentKind or InconsistentHeader.
template <class T>
Decoded<void> forkConsistency(const T& obj, const RuntimeConfig& cfg, std::optional<ConsensusFork> announced);

// "Too many values in response (got > count)": an updates-by-range answer
// holding more updates than the count asked for.
std::string tooManyValuesText(uint64_t got, uint64_t count);

// One object of the announced fork: UnsupportedFork, MalformedPayload or a
// fork-check kind.
template <class T>
Decoded<T> sszObject(std::span<const uint8_t> data, ConsensusFork fork, const RuntimeConfig& cfg);
// The same, decoded into `out` where the object is to stay (an update is
// some 25 KB held inline); on failure `out` holds whatever was read.
template <class T>
Decoded<void> sszObject(std::span<const uint8_t> data, ConsensusFork fork, const RuntimeConfig& cfg, T& out);

// The chunked list (u64 little-endian length, fork digest, payload per
// update), all or nothing: the first bad chunk's kind.
Decoded<std::vector<ForkedLightClientUpdate>> sszUpdates(std::span<const uint8_t> data, const RuntimeConfig& cfg,
                                                         const ForkDigests& forkDigests);

}  // namespace beacon_chain::rest_bodies
