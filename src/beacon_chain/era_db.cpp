/*
 * Turns a slot into the SSZ bytes of its block by finding, opening and reading era files.
 * getBlockSSZ maps the slot to an era and asks getEraFile for the file, which comes from the open
 * set in EraDB or is opened by a name built from eraRoot and eraFileName. openEraFile reads both
 * indices up front, so a later block read is one lookup, one seek and one record. Record reader
 * and system errors are wrapped as EraErrorKind::File, the module's own checks have their own
 * kinds, and an empty result without an error means the slot has no block.
 */
#include "beacon_chain/era_db.hpp"

#include <cstdio>

#include "beacon_chain/spec/digest.hpp"
#include "results/try.hpp"
#include "snappy/snappy.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

using kelvo::e2store::E2Result;
using utils::SeekPosition;

// Dropping the handle makes a second call do nothing, which matters because the destructor calls
// this again after an explicit close.
void EraFile::close() {
  if (handle) {
    (void)utils::closeFile(*handle);
    handle.reset();
  }
}

// Era 1 with a root starting 0a 1b 2c 3d gives "mainnet-00001-0a1b2c3d.era". Five digits are a
// minimum, so a larger era widens the name; 24 chars hold the 20 digits of the largest uint64_t
// and the terminator.
std::string eraFileName(std::string_view configName, uint64_t era, const Eth2Digest& root) {
  char num[24];
  std::snprintf(num, sizeof num, "%05llu", static_cast<unsigned long long>(era));
  char prefix[9];
  std::snprintf(prefix, sizeof prefix, "%02x%02x%02x%02x", root.data[0], root.data[1], root.data[2], root.data[3]);
  return std::string(configName.empty() ? "mainnet" : configName) + "-" + num + "-" + prefix + ".era";
}

// Summaries continue the numbering where the roots end. With 3 roots and 2 summaries, era 3 is
// roots[2], era 4 the hash of summaries[0], era 5 that of summaries[1], and era 6 has no root. The
// subtraction cannot wrap because smaller eras have already returned.
std::optional<Eth2Digest> eraRoot(const EraDB& db, EraHistoricalRoots roots, EraHistoricalSummaries summaries,
                                  uint64_t era) {
  if (era == 0) return db.genesis_validators_root;
  if (era <= roots.size()) return roots[era - 1];
  if (era - roots.size() <= summaries.size()) return ssz_serialization::hashTreeRoot(summaries[era - roots.size() - 1]);
  return std::nullopt;
}

std::string toString(const EraError& e) {
  switch (e.kind) {
    case EraErrorKind::File: return kelvo::e2store::toString(e.file);
    case EraErrorKind::StateIndexLength: return "State index length invalid";
    case EraErrorKind::StateIndexEra: return "State index does not match era";
    case EraErrorKind::BlockIndexLength: return "Block index length invalid";
    case EraErrorKind::BlockIndexState: return "Block index does not match state";
    case EraErrorKind::OutsideHistory: return "Era outside of known history";
    case EraErrorKind::NoSuchFile: return "No such era file";
    case EraErrorKind::SlotOutsideIndex: return "Slot outside of the era file's block index";
    case EraErrorKind::NoBlockAtIndex: return "Invalid era file: didn't find block at index position";
    case EraErrorKind::UnreadableLength: return "Cannot read uncompressed length, era file corrupt?";
    case EraErrorKind::UncompressedSize: return "Invalid uncompressed size";
    case EraErrorKind::Decompress: return "Block failed to decompress, era file corrupt?";
  }
  return "era file error";
}

namespace {

using K = EraErrorKind;

results::ErrValue<EraError> fail(K kind) { return results::err(EraError{kind, {}}); }

// The record reader's result as this module's, its value moved.
template <class T>
EraResult<T> fromFile(kelvo::e2store::E2Result<T>&& r) {
  if (!r) return results::err(EraError{K::File, r.error()});
  if constexpr (std::is_void_v<T>) return results::ok();
  else return results::ok(std::move(r).value());
}

EraResult<void> seek(utils::IoHandle h, int64_t off, SeekPosition from) {
  if (auto r = utils::setFilePos(h, off, from); !r)
    return results::err(EraError{K::File, kelvo::e2store::ioError(r.error())});
  return results::ok();
}

// Works backwards from the end of the file: the state index lies last and the block index directly
// before it. The file position is shared state here, so the order of seeks and reads matters.
EraResult<void> readIndices(EraFile& f, uint64_t era) {
  const auto h = *f.handle;
  if (auto r = seek(h, 0, SeekPosition::FromEnd); !r) return r;
  auto back = fromFile(kelvo::e2store::findIndexStartOffset(h));
  SVP_TRY(back);
  if (auto r = seek(h, back.value(), SeekPosition::FromCurrent); !r) return r;
  auto stateIdx = fromFile(kelvo::era::readIndex(h));
  SVP_TRY(stateIdx);
  if (stateIdx.value().offsets.size() != 1) return fail(K::StateIndexLength);
  if (eraOf(stateIdx.value().startSlot) != era) return fail(K::StateIndexEra);
  // Reading the index left the position at its end, so the same distance again leads back to its
  // start, which is where the block index ends.
  if (auto r = seek(h, back.value(), SeekPosition::FromCurrent); !r) return r;
  f.stateIdx = std::move(stateIdx.value());
  // A state at slot 0 has no blocks before it, so that file's blockIdx stays empty.
  if (f.stateIdx.startSlot != 0) {
    auto blockBack = fromFile(kelvo::e2store::findIndexStartOffset(h));
    SVP_TRY(blockBack);
    if (auto r = seek(h, blockBack.value(), SeekPosition::FromCurrent); !r) return r;
    auto blockIdx = fromFile(kelvo::era::readIndex(h));
    SVP_TRY(blockIdx);
    if (blockIdx.value().offsets.size() != SLOTS_PER_HISTORICAL_ROOT) return fail(K::BlockIndexLength);
    // The blocks must run right up to the state: with 8192 slots an era, a state at 16384 needs a
    // block index starting at 8192.
    if (blockIdx.value().startSlot + SLOTS_PER_HISTORICAL_ROOT != f.stateIdx.startSlot) return fail(K::BlockIndexState);
    f.blockIdx = std::move(blockIdx.value());
  }
  return results::ok();
}

}  // namespace

EraResult<EraFileRef> openEraFile(const std::string& name, uint64_t era) {
  auto h = utils::openFile(name, utils::OpenFlags::Read);
  if (!h) return results::err(EraError{K::File, kelvo::e2store::ioError(h.error())});
  auto f = std::make_shared<EraFile>();
  f->handle = h.value();
  if (auto r = readIndices(*f, era); !r) {
    f->close();
    return results::err(r.error());
  }
  return results::ok(std::move(f));
}

EraResult<EraFileRef> getEraFile(EraDB& db, EraHistoricalRoots roots, EraHistoricalSummaries summaries, uint64_t era) {
  // A hit returns before the root lookup, so an era already open is served even if the given roots
  // and summaries do not reach it.
  for (const auto& f : db.files)
    if (eraOf(f->stateIdx.startSlot) == era) return results::ok(f);
  const auto root = eraRoot(db, roots, summaries, era);
  if (!root) return fail(K::OutsideHistory);
  const std::string path = db.path + "/" + eraFileName(db.configName, era, *root);
  if (!utils::isFile(path)) return fail(K::NoSuchFile);
  auto f = openEraFile(path, era);
  if (!f) {
    SVP_WARN("Failed to open era file", ("path", path), ("error", toString(f.error())));
    return results::err(f.error());
  }
  // Makes room only after the new file opened, so a failed open evicts nothing. The file opened
  // first goes, however recently it was used, and a reference still held elsewhere then finds its
  // handle empty.
  if (db.files.size() >= maxOpenEraFiles) {
    db.files.front()->close();
    db.files.erase(db.files.begin());
  }
  db.files.push_back(f.value());
  return f;
}

EraResult<void> getBlockSSZ(EraDB& db, EraHistoricalRoots roots, EraHistoricalSummaries summaries, Slot slot,
                            std::vector<uint8_t>& bytes) {
  bytes.clear();
  // An era file holds the blocks before its state, so slot 8192 on mainnet (era 1) is in file 2,
  // at position 0 of an index starting at 8192. The largest slot value is sent to era 0 instead.
  const uint64_t era = slot == UINT64_MAX ? 0 : eraOf(slot) + 1;
  auto file = getEraFile(db, roots, summaries, era);
  SVP_TRY(file);
  EraFile& f = *file.value();
  SVP_ASSERT(f.handle.has_value(), "era file in the open set has a handle");
  // A file whose state slot is not its era's first slot has an index that
  // may not reach this slot: it is never read out of its bounds.
  if (slot < f.blockIdx.startSlot || slot - f.blockIdx.startSlot >= f.blockIdx.offsets.size())
    return fail(K::SlotOutsideIndex);
  const int64_t offset = f.blockIdx.offsets[size_t(slot - f.blockIdx.startSlot)];
  // Offset 0 marks a slot without a block; bytes, cleared on entry, stays empty and the call
  // succeeds.
  if (offset == 0) return results::ok();
  if (auto r = seek(*f.handle, offset, SeekPosition::FromStart); !r) return r;
  std::vector<uint8_t> data;
  auto h = fromFile(kelvo::e2store::readRecord(*f.handle, data));
  SVP_TRY(h);
  if (h.value().typ != kelvo::e2store::SnappyBeaconBlock) return fail(K::NoBlockAtIndex);
  if (h.value().len == 0) return results::ok();
  const auto len = snappy::uncompressedLenFramed(data);
  if (!len) return fail(K::UnreadableLength);
  if (*len == 0) return results::ok();
  // No block is larger than the network's chunk limit: a larger announced
  // length is refused before anything is allocated.
  if (*len >= (uint64_t(1) << 63) || *len > db_utils::maxBlockSize) return fail(K::UncompressedSize);
  // The decoded size must equal the length announced in the frames, and on failure the output is
  // cleared so that no partial block reaches the caller.
  if (!db_utils::unframe(data, db_utils::maxBlockSize, bytes) || bytes.size() != *len) {
    bytes.clear();
    return fail(K::Decompress);
  }
  return results::ok();
}

void warnRootMismatch(Slot slot, const Eth2Digest& expected, const Eth2Digest& actual) {
  SVP_WARN("Era block root mismatch", ("slot", slot), ("expected", shortLog(expected)), ("actual", shortLog(actual)));
}

}  // namespace beacon_chain
