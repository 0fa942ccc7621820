// Raw transactions as clients submit them: an envelope, or a blob
// transaction in its network form. What decodes has an envelope that
// decodes alone to the same transaction and that hashes to the
// transaction's hash; anything else is an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "eth/rlp/eth_rlp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto submitted = eth::decodeSubmittedTransaction(in);
  if (submitted.isErr()) return 0;
  const auto& envelope = submitted.value().envelope;
  if (envelope.size() > size) std::abort();
  auto alone = eth::decodeTransaction(envelope);
  if (alone.isErr()) std::abort();
  if (eth::encode(alone.value()).value() != eth::encode(submitted.value().tx).value()) std::abort();
  if (eth::computeRlpHash(submitted.value().tx).value() != eth::keccak256(std::span<const uint8_t>(envelope)))
    std::abort();
  return 0;
}
