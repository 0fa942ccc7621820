#pragma once
// Small operations around a frame: the code a message runs (with precompile
// and delegation detection), the CREATE address, the ETH transfer logs, the
// text of a revert reason, and growing and filling EVM memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "execution_chain/evm/state.hpp"
#include "execution_chain/evm/types/types.hpp"
#include "results/errors.hpp"

namespace execution_chain {

namespace message {

// The code of `msg.codeAddress`; none for an active precompile (which gets
// the Precompile flag). From Prague a delegation designator sets Delegated
// and `delegateTo` and is itself returned.
CodeBytesRef getRecipientCode(BaseVMState& vmState, Message& msg);

// The CREATE address of `sender` at its current nonce.
Address generateContractAddress(BaseVMState& vmState, const Address& sender);
Address contractAddress(const Address& sender, uint64_t nonce);

// 0xEF 0x01 0x00 followed by a 20-byte address.
std::optional<Address> parseDelegation(std::span<const uint8_t> code) noexcept;

}  // namespace message

namespace eip7708 {

// The pseudo-contract that ETH transfer logs come from.
Address transferLogAddress() noexcept;
Log createTransferLog(const Address& from, const Address& to, const UInt256& value);
void addLogEntry(Computation& c, Log log);
// After a message's value moved (from Amsterdam, non-zero, not to itself).
void emitTransferLog(Computation& c);
void emitSelfDestructLog(Computation& c, const Address& beneficiary, const UInt256& balance);

}  // namespace eip7708

namespace evm_errors {

// The text of an ABI-encoded string (a revert reason after its selector);
// none for malformed data.
std::optional<std::string> decodeString(std::span<const uint8_t> data);

}  // namespace evm_errors

namespace memory {

// A block of at least `newLen` bytes: it starts at 1024 bytes and at least
// doubles, and its bytes past the length are zero.
void reserve(EvmMemory& mem, int64_t newLen);
// Grows memory to `newLen` (callers only grow), zero-filled. The bytes of
// the block past the length are kept zero (nothing writes past the length),
// so growth inside the block only moves the length.
inline void resize(EvmMemory& mem, int64_t newLen) {
  SVP_ASSERT(newLen >= mem.length, "memory only grows");
  if (newLen > mem.capacity) [[unlikely]]
    reserve(mem, newLen);
  mem.length = newLen;
}
// Copies src[dataPos .. dataPos + len) to memory at memPos, reading zeros
// past the end of src; memory grows to memPos + len rounded up to words.
void writePadded(EvmMemory& mem, std::span<const uint8_t> src, int64_t memPos, int64_t dataPos, int64_t len);

}  // namespace memory

}  // namespace execution_chain
