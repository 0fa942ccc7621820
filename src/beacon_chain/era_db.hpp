#pragma once
// Finalized blocks out of era files: one file per era of
// SLOTS_PER_HISTORICAL_ROOT slots (8192 on mainnet), named
// from the network's configuration name, the era number and the era's root
// in the chain's history, opened on demand and kept in a set of at most 17.
//
// Era files come from third parties. A block read by root is checked: the
// decoded message must hash to the root the caller expects, else the read
// fails ("Era block root mismatch") and the block counts as missing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "beacon_chain/db_utils.hpp"
#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "kelvo/era.hpp"
#include "ssz_serialization/merkleization.hpp"

namespace beacon_chain {

struct EraFile {
  std::optional<utils::IoHandle> handle;
  kelvo::era::Index stateIdx;
  kelvo::era::Index blockIdx;

  EraFile() = default;
  EraFile(const EraFile&) = delete;
  EraFile& operator=(const EraFile&) = delete;
  ~EraFile() { close(); }
  void close();
};
using EraFileRef = std::shared_ptr<EraFile>;

// Why an era file or a block in it was not read.
enum class EraErrorKind : uint8_t {
  File,              // the records of the file, or the system: `file` says which
  StateIndexLength,  // "State index length invalid"
  StateIndexEra,     // "State index does not match era"
  BlockIndexLength,  // "Block index length invalid"
  BlockIndexState,   // "Block index does not match state"
  OutsideHistory,    // no root is known for the era: "Era outside of known history"
  NoSuchFile,        // "No such era file"
  SlotOutsideIndex,  // "Slot outside of the era file's block index"
  NoBlockAtIndex,    // "Invalid era file: didn't find block at index position"
  UnreadableLength,  // "Cannot read uncompressed length, era file corrupt?"
  UncompressedSize,  // an announced size above the largest block: "Invalid uncompressed size"
  Decompress,        // "Block failed to decompress, era file corrupt?"
};
struct EraError {
  EraErrorKind kind = EraErrorKind::File;
  kelvo::e2store::E2Error file{};  // File: the record reader's or the system's error
  bool operator==(const EraError&) const = default;
};
// The texts beside the kinds above; File gives the record reader's text.
std::string toString(const EraError& e);
inline void appendText(std::string& out, const EraError& e) { out += toString(e); }

template <class T>
using EraResult = results::Result<T, EraError>;

inline constexpr size_t maxOpenEraFiles = 17;

struct EraDB {
  std::string configName;  // CONFIG_NAME of the network's configuration
  std::string path;
  Eth2Digest genesis_validators_root;
  std::vector<EraFileRef> files;  // in the order opened
};

using EraHistoricalRoots = std::span<const Eth2Digest>;
using EraHistoricalSummaries = std::span<const capella::HistoricalSummary>;

inline uint64_t eraOf(Slot slot) { return slot / SLOTS_PER_HISTORICAL_ROOT; }
// CONFIG-EEEEE-rootprefix.era ("mainnet" for an empty configuration name).
std::string eraFileName(std::string_view configName, uint64_t era, const Eth2Digest& eraRoot);
std::optional<Eth2Digest> eraRoot(const EraDB& db, EraHistoricalRoots roots, EraHistoricalSummaries summaries,
                                  uint64_t era);

EraResult<EraFileRef> openEraFile(const std::string& name, uint64_t era);
EraResult<EraFileRef> getEraFile(EraDB& db, EraHistoricalRoots roots, EraHistoricalSummaries summaries, uint64_t era);
// The SSZ of the block at `slot`, decompressed; empty for a slot without one.
EraResult<void> getBlockSSZ(EraDB& db, EraHistoricalRoots roots, EraHistoricalSummaries summaries, Slot slot,
                            std::vector<uint8_t>& bytes);

// The WARN of a block whose message does not hash to the expected root.
void warnRootMismatch(Slot slot, const Eth2Digest& expected, const Eth2Digest& actual);

// The block at `slot` decoded as fork F's block, its root the expected one
// (checked against the message) or, without one, the message's root. Every
// failure, and a slot without a block, is the same error.
template <ConsensusFork F>
results::Result<BlockOf<F>, void> getBlock(EraDB& db, EraHistoricalRoots roots, EraHistoricalSummaries summaries,
                                           Slot slot, const std::optional<Eth2Digest>& root) {
  std::vector<uint8_t> bytes;
  if (!getBlockSSZ(db, roots, summaries, slot, bytes)) return results::err();
  if (bytes.empty()) return results::err();
  BlockOf<F> out{};
  try {
    ssz_serialization::readSszValue(bytes, out);
  } catch (const ssz_serialization::SszError&) {
    return results::err();
  }
  const auto actual = ssz_serialization::hashTreeRoot(out.message);
  if (root && *root != actual) {
    warnRootMismatch(slot, *root, actual);
    return results::err();
  }
  out.root = actual;
  return results::ok(std::move(out));
}

}  // namespace beacon_chain
