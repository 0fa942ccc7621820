/*
 * Prepares what a frame needs around its execution: it picks the code a message runs, derives
 * contract addresses, builds ETH transfer logs, decodes revert strings, and grows and fills EVM
 * memory. Code lookup reports through the message's flags as well as its return value, so callers
 * read both. The log emitters decide by fork, amount and parties whether to append a log to the
 * computation. Memory writes grow the length first and copy afterwards, and rely on the block
 * being zero beyond the length.
 */
#include "execution_chain/evm/message.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/evm/precompiles.hpp"
#include "results/errors.hpp"

namespace execution_chain {

namespace message {

// The exact size test (3 marker bytes + 20 address bytes) comes first, so the indexing and the
// copy stay in bounds, even for empty code.
std::optional<Address> parseDelegation(std::span<const uint8_t> code) noexcept {
  if (code.size() != 23 || code[0] != 0xEF || code[1] != 0x01 || code[2] != 0x00) return std::nullopt;
  Address a;
  std::memcpy(a.data.data(), code.data() + 3, 20);
  return a;
}

CodeBytesRef getRecipientCode(BaseVMState& vmState, Message& msg) {
  const Address& a = msg.codeAddress;
  BlockAccessListTracker* t = vmState.balTracker.get();
  // Precompiles are settled before the ledger is touched: they return null code, are not added to
  // the access list here, and are not examined for a delegation.
  if (getPrecompile(vmState.fork, a)) {
    if (t) t->trackAddressAccess(a);
    msg.flags.incl(MsgFlag::Precompile);
    return nullptr;
  }
  if (vmState.fork >= EVMFork::FkBerlin) {
    vmState.ledger->accessList(a);
    if (t) t->trackAddressAccess(a);
  }
  CodeBytesRef code = vmState.ledger->getCode(a);
  if (vmState.fork >= EVMFork::FkPrague && code) {
    if (auto target = parseDelegation(code->bytes)) {
      msg.delegateTo = *target;
      msg.flags.incl(MsgFlag::Delegated);
    }
  }
  return code;
}

// Hashes the RLP list [sender, nonce] and keeps the last 20 bytes. buf[0] is held back for the
// list header, which depends on the final length. The longest nonce gives 1 + 21 + 9 = 31 bytes,
// so the buffer suffices and the payload stays below the 56 bytes where RLP needs a longer header.
Address contractAddress(const Address& sender, uint64_t nonce) {
  uint8_t buf[32];
  size_t n = 1;
  buf[n++] = 0x94;
  std::memcpy(buf + n, sender.data.data(), 20);
  n += 20;
  if (nonce == 0) {
    buf[n++] = 0x80;
  } else if (nonce < 0x80) {
    buf[n++] = static_cast<uint8_t>(nonce);
  } else {
    int len = 0;
    for (uint64_t v = nonce; v != 0; v >>= 8) ++len;
    // Big-endian without leading zeros: nonce 0x0400 has len 2 and becomes 82 04 00, making n 25
    // and the header 0xC0 + 24 = 0xD8.
    buf[n++] = static_cast<uint8_t>(0x80 + len);
    for (int i = len - 1; i >= 0; --i) buf[n++] = static_cast<uint8_t>(nonce >> (8 * i));
  }
  buf[0] = static_cast<uint8_t>(0xC0 + (n - 1));
  const Hash32 h = eth::keccak256(std::span<const uint8_t>(buf, n));
  Address a;
  std::memcpy(a.data.data(), h.data.data() + 12, 20);
  return a;
}

Address generateContractAddress(BaseVMState& vmState, const Address& sender) {
  return contractAddress(sender, vmState.ledger->getNonce(sender));
}

}  // namespace message

namespace eip7708 {

namespace {

eth::Bytes32 addressTopic(const Address& a) {
  eth::Bytes32 t;
  std::memcpy(t.data.data() + 12, a.data.data(), 20);
  return t;
}

}  // namespace

Address transferLogAddress() noexcept {
  Address a;
  a.data.fill(0xFF);
  a.data[19] = 0xFE;
  return a;
}

// The topic hash is computed on the first call and reused; the amount goes into the data as
// big-endian bytes, not into a topic.
Log createTransferLog(const Address& from, const Address& to, const UInt256& value) {
  // Keccak-256 of "Transfer(address,address,uint256)"
  static const eth::Bytes32 transferTopic = [] {
    eth::Bytes32 t;
    const Hash32 h = eth::keccak256(std::string_view("Transfer(address,address,uint256)"));
    std::memcpy(t.data.data(), h.data.data(), 32);
    return t;
  }();
  Log log;
  log.address = transferLogAddress();
  log.topics = {transferTopic, addressTopic(from), addressTopic(to)};
  const auto be = uint256::toBytesBE(value);
  log.data.assign(be.begin(), be.end());
  return log;
}

void addLogEntry(Computation& c, Log log) { c.logEntries.push_back(std::move(log)); }

void emitTransferLog(Computation& c) {
  const Message& m = *c.msg;
  if (c.vmState->fork >= EVMFork::FkAmsterdam && !isZero(m.value) && m.sender != m.currentTarget) {
    addLogEntry(c, createTransferLog(m.sender, m.currentTarget, m.value));
  }
}

void emitSelfDestructLog(Computation& c, const Address& beneficiary, const UInt256& balance) {
  if (c.vmState->fork >= EVMFork::FkAmsterdam && !isZero(balance) && c.msg->currentTarget != beneficiary) {
    addLogEntry(c, createTransferLog(c.msg->currentTarget, beneficiary, balance));
  }
}

}  // namespace eip7708

namespace evm_errors {

namespace {

// The 32-byte word at `pos` when its upper 24 bytes are zero.
std::optional<uint64_t> smallWord(std::span<const uint8_t> data, size_t pos) {
  // The caller must ensure that pos + 32 lies within the data.
  for (size_t i = 0; i < 24; ++i) {
    if (data[pos + i] != 0) return std::nullopt;
  }
  uint64_t v = 0;
  for (size_t i = 24; i < 32; ++i) v = v << 8 | data[pos + i];
  return v;
}

}  // namespace

std::optional<std::string> decodeString(std::span<const uint8_t> data) {
  if (data.size() < 32) return std::nullopt;
  const auto offset = smallWord(data, 0);
  if (!offset || *offset >= data.size()) return std::nullopt;
  // The preceding check keeps this subtraction from wrapping, and this one does the same for the
  // length check below. With 96 bytes and offset 32, a length up to 32 is accepted.
  if (data.size() - *offset < 32) return std::nullopt;
  const auto length = smallWord(data, *offset);
  if (!length || *length > data.size() - *offset - 32) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(data.data() + *offset + 32);
  return std::string(p, *length);
}

}  // namespace evm_errors

namespace memory {

// Changes only the block and its capacity; resize sets the length.
void reserve(EvmMemory& mem, int64_t newLen) {
  if (mem.capacity >= newLen) return;
  if (mem.data == nullptr) {
    int64_t cap = 0;
    // A spare block is used without clearing, so it must arrive zeroed. If there is none, the
    // allocation below takes over.
    if (uint8_t* p = takeSpareMemory(newLen, cap)) {
      mem.data = p;
      mem.capacity = cap;
      return;
    }
  }
  // From capacity 1024, a request for 1056 gives 2048, while one for 5000 gives 5000.
  const int64_t cap = std::max({newLen, int64_t{1024}, 2 * mem.capacity});
  void* p = std::realloc(mem.data, static_cast<size_t>(cap));
  if (p == nullptr) results::raiseDefect("OutOfMemDefect", "EVM memory allocation failed");
  mem.data = static_cast<uint8_t*>(p);
  // [length, capacity) was zero already; the new part of the block joins it.
  std::memset(mem.data + mem.capacity, 0, static_cast<size_t>(cap - mem.capacity));
  mem.capacity = cap;
}

void writePadded(EvmMemory& mem, std::span<const uint8_t> src, int64_t memPos, int64_t dataPos, int64_t len) {
  if (len <= 0) return;
  SVP_ASSERT(memPos >= 0 && dataPos >= 0 && memPos <= INT64_MAX - len - 31 && dataPos <= INT64_MAX - len,
             "writePadded positions overflow");
  // Rounds up to whole words: memPos 30 with len 4 ends at 64.
  const int64_t end = (memPos + len + 31) / 32 * 32;
  if (mem.length < end) resize(mem, end);
  const auto srcLen = static_cast<int64_t>(src.size());
  // Clamping both ends handles a start beyond the source. For 10 source bytes, dataPos 4 and len
  // 32 copy 6 bytes and zero 26; dataPos 40 copies none and zeroes all 32.
  const int64_t lo = std::min(dataPos, srcLen);
  const int64_t hi = std::min(dataPos + len, srcLen);
  const int64_t n = hi - lo;
  if (n > 0) std::memcpy(mem.data + memPos, src.data() + lo, static_cast<size_t>(n));
  const int64_t zeroEnd = std::min(memPos + len, mem.length);
  if (memPos + n < zeroEnd) std::memset(mem.data + memPos + n, 0, static_cast<size_t>(zeroEnd - memPos - n));
}

}  // namespace memory

}  // namespace execution_chain
