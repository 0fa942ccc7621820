// Message helpers, frame life cycle pieces and the VM state set-up: CREATE
// addresses, delegation detection per fork, transfer logs, revert-string
// decoding, memory growth and padded copies, and the block of a header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/state.hpp"
#include "support/support.hpp"

using namespace execution_chain;

namespace {

// Calls the helpers around a frame directly, with no interpreter loop, and checks what they leave
// in the message, ledger, frame or memory block. Tests that need accounts open a Ledger on a new
// transaction frame over a core database, and several tables of cases run the same steps under
// different forks. Messages and VM states are shared pointers, so a test can change them after
// newComputation and the frame sees the change. The memory tests also share state: blocks released
// on a thread are kept for reuse, so a new EvmMemory may start with a larger block than it asked
// for.
Address addr(uint8_t last) {
  Address a;
  a[19] = last;
  return a;
}

}  // namespace

TEST(MessageHelpers, ContractAddressMatchesRlpOfSenderAndNonce) {
  const Address sender = addr(0x55);
  // RLP [sender, 0x80] and [sender, 0x01], [sender, 0x81 0x80]
  for (auto [nonce, tail] :
       {std::pair{uint64_t{0}, std::vector<uint8_t>{0x80}}, std::pair{uint64_t{1}, std::vector<uint8_t>{0x01}},
        std::pair{uint64_t{128}, std::vector<uint8_t>{0x81, 0x80}}}) {
    // The list payload is the 0x94 string header, 20 address bytes and the nonce, so its length is
    // 21 plus the tail: the header is 0xD6 for nonce 0 and 0xD7 for nonce 128.
    std::vector<uint8_t> rlp = {static_cast<uint8_t>(0xC0 + 21 + tail.size()), 0x94};
    rlp.insert(rlp.end(), sender.data.begin(), sender.data.end());
    rlp.insert(rlp.end(), tail.begin(), tail.end());
    const auto h = eth::keccak256(rlp);
    Address want;
    // The address is the last 20 of the 32 hash bytes.
    std::copy(h.data.begin() + 12, h.data.end(), want.data.begin());
    EXPECT_EQ(message::contractAddress(sender, nonce), want) << nonce;
  }
}

TEST(MessageHelpers, RecipientCodeDelegationAndPrecompiles) {
  auto db = newCoreDbRef();
  const Address target = addr(0x99);
  std::vector<uint8_t> designator = {0xEF, 0x01, 0x00};
  // Three marker bytes and a 20-byte address of 0x11 make the 23 bytes of a delegation designator.
  designator.resize(23, 0x11);
  struct Case {
    EVMFork fork;
    std::vector<uint8_t> code;
    bool delegated;
  };
  // One byte too many: a designator must be exactly 23 bytes long, so this stays ordinary code
  // even under Prague.
  std::vector<uint8_t> longer = designator;
  longer.push_back(0);
  const Case cases[] = {
      {EVMFork::FkCancun, designator, false},
      {EVMFork::FkPrague, designator, true},
      {EVMFork::FkPrague, longer, false},
  };
  for (const auto& tc : cases) {
    BaseVMState vm;
    vm.ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, true, false);
    vm.fork = tc.fork;
    vm.ledger->setCode(target, tc.code);
    Message msg;
    msg.codeAddress = target;
    // Besides returning code, the call writes to the message: it sets the flags and, for a
    // delegation, delegateTo. The code returned is the designator itself, not that of the
    // delegate.
    auto code = message::getRecipientCode(vm, msg);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->bytes, tc.code);
    EXPECT_EQ(msg.flags.contains(MsgFlag::Delegated), tc.delegated);
    if (tc.delegated) {
      Address d;
      d.data.fill(0x11);
      EXPECT_EQ(msg.delegateTo, d);
    }
  }
  // 0x0A is a precompile from Cancun, 0x100 from Osaka
  for (auto [fork, key, pre] :
       {std::tuple{EVMFork::FkShanghai, 0x0Au, false}, std::tuple{EVMFork::FkCancun, 0x0Au, true},
        std::tuple{EVMFork::FkPrague, 0x100u, false}, std::tuple{EVMFork::FkOsaka, 0x100u, true}}) {
    BaseVMState vm;
    vm.ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, true, false);
    vm.fork = fork;
    Message msg;
    // The key is spread over the last two address bytes: 0x100 becomes 1 in byte 18 and 0 in byte
    // 19.
    msg.codeAddress[18] = static_cast<uint8_t>(key >> 8);
    msg.codeAddress[19] = static_cast<uint8_t>(key);
    auto code = message::getRecipientCode(vm, msg);
    EXPECT_EQ(msg.flags.contains(MsgFlag::Precompile), pre);
    // Null means precompile here; an address without code still gets a non-null code object.
    EXPECT_EQ(code == nullptr, pre);
  }
}

TEST(MessageHelpers, TransferLogsOnlyFromAmsterdamForRealTransfers) {
  auto vm = std::make_shared<BaseVMState>();
  auto msg = std::make_shared<Message>();
  msg->sender = addr(1);
  msg->currentTarget = addr(2);
  msg->value = UInt256{5};
  auto c = newComputation({.vmState = vm, .msg = msg, .code = nullptr});
  for (auto [fork, value, to, logs] :
       {std::tuple{EVMFork::FkOsaka, 5u, 2, 0u}, std::tuple{EVMFork::FkAmsterdam, 0u, 2, 0u},
        std::tuple{EVMFork::FkAmsterdam, 5u, 1, 0u}, std::tuple{EVMFork::FkAmsterdam, 5u, 2, 1u}}) {
    vm->fork = fork;
    msg->value = UInt256{value};
    msg->currentTarget = addr(static_cast<uint8_t>(to));
    // The frame is reused for each case, so old entries must go before the count.
    c->logEntries.clear();
    eip7708::emitTransferLog(*c);
    ASSERT_EQ(c->logEntries.size(), logs);
  }
  // This reads the log of the last case, the only one that emits any, so that case has to stay
  // last in the list.
  const Log& log = c->logEntries[0];
  EXPECT_EQ(svptest::toHex(std::vector<uint8_t>(log.topics[0].data.begin(), log.topics[0].data.end())),
            "ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
  EXPECT_EQ(log.address, eip7708::transferLogAddress());
  EXPECT_EQ(log.data.back(), 5);
}

TEST(MessageHelpers, DecodeStringRejectsEveryMalformedShape) {
  // Layout of a valid input: a 32-byte offset (0x20), a 32-byte length (5), then the text padded
  // to 32 bytes.
  std::vector<uint8_t> ok(96, 0);
  ok[31] = 0x20;
  ok[63] = 5;
  std::copy_n("hello", 5, ok.begin() + 64);
  EXPECT_EQ(evm_errors::decodeString(ok), std::optional<std::string>("hello"));
  auto tooLong = ok;
  // Only 32 bytes follow the length word, so a length of 33 would read one byte past the input.
  tooLong[63] = 33;
  EXPECT_EQ(evm_errors::decodeString(tooLong), std::nullopt);
  EXPECT_EQ(evm_errors::decodeString(std::vector<uint8_t>(31, 0)), std::nullopt);
  auto hugeOffset = ok;
  // The low bytes still say 0x20, so a decoder that looked only at them would take this offset as
  // valid.
  hugeOffset[0] = 1;  // upper bytes of the offset set
  EXPECT_EQ(evm_errors::decodeString(hugeOffset), std::nullopt);
  auto offsetPastEnd = ok;
  // An offset of 96 equals the input size and leaves no room for the length word.
  offsetPastEnd[31] = 96;
  EXPECT_EQ(evm_errors::decodeString(offsetPastEnd), std::nullopt);
}

TEST(MemoryHelpers, ResizeCapacityAndPaddedCopy) {
  EvmMemory m;
  memory::resize(m, 32);
  // A new block, or one that an earlier frame of this thread released.
  EXPECT_GE(m.capacity, 1024);
  EXPECT_EQ(m.length, 32);
  // The starting capacity depends on which block was reused, so the checks below are relative to
  // it.
  const int64_t first = m.capacity;
  // One byte over the capacity doubles it.
  memory::resize(m, first + 1);
  EXPECT_EQ(m.capacity, 2 * first);
  // Doubling would give only 4 * first, which is too small, so the capacity becomes the size asked
  // for.
  memory::resize(m, 5 * first);
  EXPECT_EQ(m.capacity, 5 * first);
  // What growth adds reads as zeros, inside the block and past it.
  std::memset(m.data, 0xFF, static_cast<size_t>(m.length));
  EvmMemory g;
  memory::resize(g, 32);
  std::memset(g.data, 0xFF, 32);
  memory::resize(g, 96);
  memory::resize(g, 4096);
  EXPECT_EQ(std::count(g.data, g.data + 32, 0xFF), 32);
  EXPECT_EQ(std::count(g.data + 32, g.data + g.length, 0), 4096 - 32);

  EvmMemory p;
  const std::vector<uint8_t> src = {1, 2, 3, 4};
  memory::writePadded(p, src, 0, 2, 8);
  // Eight bytes were written, but the length grows in whole 32-byte words. The source has only two
  // bytes from position 2 on, and zeros fill the other six.
  ASSERT_EQ(p.length, 32);
  EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + 8), (std::vector<uint8_t>{3, 4, 0, 0, 0, 0, 0, 0}));
  // a second copy over written bytes zero-fills what the source lacks
  memory::writePadded(p, src, 1, 3, 3);
  // The copy covers bytes 1 to 3 with the source's last byte, 4, and two zeros; byte 0 keeps its
  // 3.
  EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + 5), (std::vector<uint8_t>{3, 4, 0, 0, 0}));
}

TEST(MemoryHelpers, ReleasedBlocksComeBackZeroed) {
  uint8_t* block = nullptr;
  {
    EvmMemory m;
    memory::resize(m, 4096);
    memory::resize(m, 8192);  // grown inside or past the first block
    // Kept only to compare addresses: the block goes back to the thread's spares when m leaves the
    // scope.
    block = m.data;
    std::memset(m.data, 0xAB, static_cast<size_t>(m.length));
  }
  // The next frame takes the block back, every byte of it zero again.
  EvmMemory n;
  memory::resize(n, 64);
  EXPECT_EQ(n.data, block);
  // The whole capacity is checked, not just the 64 bytes in use, because later growth inside the
  // block relies on the rest being zero already.
  EXPECT_EQ(std::count(n.data, n.data + n.capacity, 0), n.capacity);
  memory::resize(n, n.capacity + 1);
  EXPECT_EQ(std::count(n.data, n.data + n.capacity, 0), n.capacity);

  // A block larger than what a thread keeps is freed, not kept.
  {
    EvmMemory huge;
    memory::resize(huge, int64_t{16} << 20);
    std::memset(huge.data, 1, static_cast<size_t>(huge.length));
  }
  int64_t cap = 0;
  // Asks for a spare of at least 16 MiB; getting the huge block back here would mean it had been
  // kept.
  EXPECT_EQ(takeSpareMemory(int64_t{16} << 20, cap), nullptr);
  // Nor do many released blocks add up past it.
  {
    std::vector<EvmMemory> many(20);
    for (EvmMemory& x : many) memory::resize(x, int64_t{1} << 20);
  }
  std::vector<uint8_t*> taken;
  int64_t total = 0;
  // Drains this thread's spares until none is left, with cap receiving the size of each block. At
  // most 4 MiB in at most 8 blocks may remain of the 20 MiB released above.
  while (uint8_t* p = takeSpareMemory(1, cap)) {
    taken.push_back(p);
    total += cap;
  }
  EXPECT_LE(total, int64_t{4} << 20);
  EXPECT_LE(taken.size(), 8u);
  // A block taken from the spares belongs to the caller, who has to free it.
  for (uint8_t* p : taken) std::free(p);
}

TEST(FrameLifeCycle, ErrorTextsAndDispose) {
  auto msg = std::make_shared<Message>();
  const std::vector<uint8_t> input = {1, 2};
  // The message only points at the input, so the vector must outlive its use by the frame.
  msg->dataPtr = input.data();
  msg->dataLen = 2;
  auto c = newComputation({.vmState = nullptr, .msg = msg, .code = std::make_shared<CodeBytes>(), .keepStack = true});
  computation::setError(*c, StatusCode::Revert, "execution reverted", false);
  // A revert yields no error text here, although one was passed to setError.
  EXPECT_EQ(computation::errorOpt(*c), std::nullopt);
  EXPECT_FALSE(computation::shouldBurnGas(*c));
  // This overload takes no text, so the name of the status code is reported; the new error
  // replaces the revert.
  computation::setError(*c, StatusCode::OutOfGas, true);
  EXPECT_EQ(computation::errorOpt(*c), std::optional<std::string>("OutOfGas"));
  for (uint64_t v : {1u, 2u, 3u}) ASSERT_TRUE(c->stack->push(UInt256{v}).isOk());
  memory::resize(c->memory, 32);
  c->memory.data[0] = 7;
  // With keepStack set, stack and memory are copied to finalStack (bottom element first) and
  // finalMemory before they are released. The borrowed input pointer is cleared as well.
  computation::dispose(*c);
  EXPECT_EQ(c->finalStack, (std::vector<UInt256>{UInt256{1}, UInt256{2}, UInt256{3}}));
  EXPECT_EQ(c->finalMemory.size(), 32u);
  EXPECT_EQ(c->finalMemory[0], 7);
  EXPECT_EQ(c->stack, nullptr);
  EXPECT_EQ(c->msg->dataPtr, nullptr);
  EXPECT_EQ(c->msg->dataLen, 0);
}

// A call runs in the header's own block, as an execution server runs it:
// its number, its values, and the fork they select.
TEST(VmStateSetup, TheHeadersOwnBlock) {
  auto db = newCoreDbRef();
  auto com = newCommonRef(db, chainConfigForNetwork(UInt256{1}).value()).value();
  // Each set-up gets its own transaction frame, so the headers tried below do not share ledger
  // changes.
  auto setUp = [&](const eth::Header& h) { return setupVmState(com, txFrameBegin(baseTxFrame(db)), h); };
  eth::Header h;
  h.number = 22'000'000;
  h.timestamp = 1746612311 - 1;  // one second before Prague
  h.gasLimit = 36'000'000;
  h.mixHash.data[0] = 0xAB;
  h.parentHash.data[0] = 0xCD;
  h.coinbase.data[0] = 0xEF;
  h.excessBlobGas = results::ok(uint64_t{393216});
  auto vm = setUp(h);
  EXPECT_EQ(vm->hardFork, HardFork::Cancun);
  EXPECT_EQ(vm->blockNumber(), 22'000'000u);
  EXPECT_EQ(vm->blockCtx.timestamp, h.timestamp);
  EXPECT_EQ(vm->blockCtx.gasLimit, 36'000'000u);
  EXPECT_EQ(vm->blockCtx.baseFeePerGas, 0u);  // the header has none
  EXPECT_EQ(vm->blockCtx.parentHash, h.parentHash);
  // The header's mixHash is what the block context exposes as prevRandao.
  EXPECT_EQ(vm->blockCtx.prevRandao.data[0], 0xAB);
  EXPECT_EQ(vm->blockCtx.coinbase, h.coinbase);
  EXPECT_EQ(vm->blockCtx.excessBlobGas, 393216u);
  EXPECT_EQ(vm->gasCosts, forkToSchedule(EVMFork::FkCancun));
  // The fork time itself already belongs to the new fork.
  h.timestamp += 1;
  EXPECT_EQ(setUp(h)->hardFork, HardFork::Prague);

  // A fork scheduled by number starts at its own block, not one before.
  eth::Header london;
  london.number = 12'965'000 - 1;
  // The timestamp stays the same for both London checks, so the block number alone makes the
  // difference.
  london.timestamp = 1'628'166'800;
  EXPECT_EQ(setUp(london)->hardFork, HardFork::Berlin);
  london.number += 1;
  EXPECT_EQ(setUp(london)->hardFork, HardFork::London);
}

TEST(FrameLifeCycle, SelfDestructPerFork) {
  struct Case {
    const char* what;
    EVMFork fork;
    bool toSelf;
    // When the beneficiary is the account itself, both fields describe one balance and must be
    // equal.
    uint64_t selfAfter, beneficiaryAfter;
    size_t logs;
  };
  const Case cases[] = {
      {"London, to self: balance destroyed", EVMFork::FkLondon, true, 0, 0, 0},
      {"London, to other", EVMFork::FkLondon, false, 0, 10, 0},
      {"Cancun, old account to self: unchanged", EVMFork::FkCancun, true, 10, 10, 0},
      {"Cancun, to other: balance moves", EVMFork::FkCancun, false, 0, 10, 0},
      {"Amsterdam, to self: no log", EVMFork::FkAmsterdam, true, 10, 10, 0},
      {"Amsterdam, to other: one transfer log", EVMFork::FkAmsterdam, false, 0, 10, 1},
  };
  for (const auto& tc : cases) {
    auto db = newCoreDbRef();
    auto vm = std::make_shared<BaseVMState>();
    vm->ledger = Ledger::init(txFrameBegin(baseTxFrame(db)), false, true, false);
    vm->fork = tc.fork;
    auto msg = std::make_shared<Message>();
    msg->currentTarget = addr(0x5E);
    const Address beneficiary = tc.toSelf ? msg->currentTarget : addr(0xBE);
    // The balance is set directly, with no create in this transaction, so from Cancun on the
    // account counts as an old one and is not destroyed.
    vm->ledger->setBalance(msg->currentTarget, UInt256{10});
    auto c = newComputation({.vmState = vm, .msg = msg, .code = nullptr});
    computation::execSelfDestruct(*c, beneficiary);
    EXPECT_EQ(vm->ledger->getBalance(msg->currentTarget), UInt256{tc.selfAfter}) << tc.what;
    EXPECT_EQ(vm->ledger->getBalance(beneficiary), UInt256{tc.beneficiaryAfter}) << tc.what;
    EXPECT_EQ(c->logEntries.size(), tc.logs) << tc.what;
  }
}
