// Signed blocks of capella to heze through the whole-buffer reader: an
// accepted buffer re-encodes to itself, and its light-client header's
// execution branch proves the payload header (or the bid's parent block
// hash) against the header's body root, which is the body's root.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "beacon_chain/spec/lc_block_headers.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace {

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;

// Decodes into a heap object owned by the caller's b and returns a plain pointer to it, valid only
// while b lives. After an SszError the result is null although b still holds an object, so callers
// must test the result, not b.
template <class B>
const B* readBlock(std::span<const uint8_t> in, std::unique_ptr<B>& b) {
  b = std::make_unique<B>();
  try {
    ssz::readSszValue(in, *b);
  } catch (const ssz::SszError&) {
    return nullptr;
  }
  if (ssz::encode(*b) != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  return b.get();
}

// The body root is compared first because the branch is then verified against the header's own
// copy of it; together the two checks tie the execution header to this block's body.
template <class H, class B>
void checkExecution(const H& h, const B& b) {
  if (h.beacon.body_root != ssz::hashTreeRoot(b.message.body)) std::abort();
  if (!ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(h.execution), h.execution_branch, ssz::EXECUTION_PAYLOAD_GINDEX,
                                    h.beacon.body_root))
    std::abort();
}

template <class B>
void checkGloas(const B& b) {
  const auto h = bc::toGloasLightClientHeader(b);
  if (h.beacon.body_root != ssz::hashTreeRoot(b.message.body)) std::abort();
  // The block hash is itself the leaf here, without the hashTreeRoot call that checkExecution
  // makes on its execution header.
  if (!ssz::proofs::isValidBranchAt(h.execution_block_hash, h.execution_branch, 2856, h.beacon.body_root)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  // The remainder picks the block type: a first byte of 7 gives 2, the electra block. A one-byte
  // input still reaches a reader, with an empty buffer.
  switch (data[0] % 5) {
    case 0: {
      std::unique_ptr<bc::lc_blocks::CapellaBlock> b;
      if (readBlock(in, b)) checkExecution(bc::toCapellaLightClientHeader(*b), *b);
      break;
    }
    case 1: {
      std::unique_ptr<bc::lc_blocks::DenebBlock> b;
      if (readBlock(in, b)) checkExecution(bc::toDenebLightClientHeader(*b), *b);
      break;
    }
    case 2: {
      std::unique_ptr<bc::electra::TrustedSignedBeaconBlock> b;
      if (readBlock(in, b)) checkExecution(bc::toElectraLightClientHeader(*b), *b);
      break;
    }
    case 3: {
      std::unique_ptr<bc::lc_blocks::GloasBlock> b;
      if (readBlock(in, b)) checkGloas(*b);
      break;
    }
    // Remainder 4, for example from byte 9; heze blocks share the gloas header conversion and
    // check.
    default: {
      std::unique_ptr<bc::lc_blocks::HezeBlock> b;
      if (readBlock(in, b)) checkGloas(*b);
      break;
    }
  }
  return 0;
}
