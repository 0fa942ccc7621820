/*
 * Builds an in-memory L1 and L2 for the tests, with blocks whose state roots, proofs and contract
 * code all come from the same FakeState. The constructor of OpWorld registers a backend for each
 * engine over a chain and a map of states by block number; postOnL1 and addL2Block later fill
 * those same objects, so new blocks are served without registering again. L1 contracts are small
 * EVM programs written by assemble, which return fixed words for given selectors. addL2Block
 * returns the block's output root, which a test can hand to postOnL1 as a root claim or an anchor
 * root.
 */
#include "op_fixture.hpp"

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/rlp/writer.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "orvane/timer.hpp"
#include "uint256/endians2.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/op/op_chain_params.hpp"
#include "verified_proxy/op/op_evm.hpp"

namespace op_test {

using results::ok;

namespace {

// The chain's backend with proofs and code from the states by block number.
class StateChainBackend final : public engine_test::ChainBackend {
 public:
  StateChainBackend(FakeChainRef chain, std::shared_ptr<std::map<uint64_t, FakeState>> states)
      : ChainBackend(std::move(chain)), states(std::move(states)) {}
  // Arguments are taken by value because the coroutine may suspend in the delay, when references
  // to a caller's temporaries could already dangle.
  EngineFuture<ProofResponse> eth_getProof(Address a, std::vector<Bytes32> slots, RtBlockIdentifier id) override;
  EngineFuture<Bytes> eth_getCode(Address a, RtBlockIdentifier id) override;

 private:
  // Shared with the OpWorld that fills it: a state added after the backend was registered is found
  // too.
  std::shared_ptr<std::map<uint64_t, FakeState>> states;
};

EngineFuture<ProofResponse> StateChainBackend::eth_getProof(Address a, std::vector<Bytes32> slots,
                                                            RtBlockIdentifier id) {
  chain->calls["eth_getProof"]++;
  if (chain->delayMs > 0) {
    auto pause = orvane::sleepAsync(orvane::milliseconds(chain->delayMs));
    co_await pause;
  }
  // Looked up after the pause and by id.number alone, so a state added meanwhile counts. A block
  // with no state is a fetch error here, whereas eth_getCode answers it with empty code.
  auto it = states->find(id.number);
  if (it == states->end()) co_return results::err(ErrorTuple{EngineError::BackendFetchError, "no state", -1});
  ProofResponse p = it->second.proof(a, slots);
  if (chain->onProof) chain->onProof(p);
  co_return ok(std::move(p));
}
EngineFuture<Bytes> StateChainBackend::eth_getCode(Address a, RtBlockIdentifier id) {
  chain->calls["eth_getCode"]++;
  Bytes code;
  if (auto s = states->find(id.number); s != states->end())
    if (auto acc = s->second.accounts.find(a); acc != s->second.accounts.end()) code = acc->second.code;
  // The hook runs for empty code as well, whether the state or just the account is absent.
  if (chain->onCode) chain->onCode(code);
  co_return ok(std::move(code));
}

}  // namespace

ExecutionApiBackendRef stateBackend(FakeChainRef chain, std::shared_ptr<std::map<uint64_t, FakeState>> states) {
  return std::make_shared<StateChainBackend>(std::move(chain), std::move(states));
}

// Hashes 128 bytes: the zero version word, then the state root, the message passer's storage root
// and the block hash. The order is part of the output root's definition.
Hash32 outputRootOf(const Hash32& stateRoot, const Hash32& passerRoot, const Hash32& blockHash) {
  Bytes preimage(32, 0);  // version 0
  for (const Hash32* part : {&stateRoot, &passerRoot, &blockHash})
    preimage.insert(preimage.end(), part->data.begin(), part->data.end());
  return eth::keccak256Xkcp(std::span<const uint8_t>(preimage));
}

// An address as an ABI word: 12 zero bytes, then its 20 bytes.
UInt256 wordOf(const Address& a) {
  std::array<uint8_t, 32> w{};
  std::copy(a.data.begin(), a.data.end(), w.begin() + 12);
  return uint256::fromBytesBE<256>(std::span<const uint8_t>(w));
}

UInt256 wordOf(const Hash32& h) { return uint256::fromBytesBE<256>(h.span()); }

Address l2Probe() { return addr(0x77); }

// The leading 0x11 keeps these addresses apart from the precompiles: addr(0x01) is not address 1.
Address addr(uint8_t last) {
  Address a;
  a.data[0] = 0x11;
  a.data[19] = last;
  return a;
}

namespace {

// PUSH32 at full width even for small values, so a body's length does not depend on the words it
// returns.
void push32(Bytes& code, const UInt256& v) {
  code.push_back(0x7f);
  const auto be = uint256::toBytesBE(v);
  code.insert(code.end(), be.begin(), be.end());
}
// PUSH2, big-endian: offsets and jump targets must stay below 65536, as higher bits are dropped.
void push2(Bytes& code, size_t v) {
  code.push_back(0x61);
  code.push_back(static_cast<uint8_t>(v >> 8));
  code.push_back(static_cast<uint8_t>(v));
}
const Bytes kRevert = {0x60, 0x00, 0x80, 0xfd};  // revert(0, 0)

}  // namespace

// The layout is the selector load (6 bytes), one dispatch entry per function, a revert for
// unmatched selectors, then the bodies. With no entries every call reverts. If two entries share a
// signature, the first one answers.
Bytes assemble(const std::vector<ContractEntry>& entries) {
  // selector = calldata[0:4]
  Bytes code = {0x60, 0x00, 0x35, 0x60, 0xe0, 0x1c};
  // DUP1 (1), PUSH4 and selector (5), EQ (1), PUSH2 and target (3), JUMPI (1). Any change to the
  // entry written below must change this number too, or every jump misses its JUMPDEST.
  const size_t dispatchLen = 11;
  // Where the first body starts: with one entry, 6 + 11 + 4 = 21.
  size_t dest = code.size() + dispatchLen * entries.size() + kRevert.size();
  std::vector<Bytes> bodies;
  for (const auto& e : entries) {
    Bytes body = {0x5b};
    if (e.arg) {
      // calldata[4:36] == arg, else revert
      body.insert(body.end(), {0x60, 0x04, 0x35});
      push32(body, e.arg.value());
      body.push_back(0x14);
      // Jumps over the rest of this check: the PUSH2 itself (3), JUMPI (1) and the revert. The
      // body holds 38 bytes here, so with dest 21 the target is 21 + 38 + 8 = 67, the JUMPDEST
      // pushed after the revert. A wrong argument reverts and does not try later entries.
      push2(body, dest + body.size() + 3 + 1 + kRevert.size());
      body.push_back(0x57);
      body.insert(body.end(), kRevert.begin(), kRevert.end());
      body.push_back(0x5b);
    }
    // Word i is stored at memory 32 * i, and the whole range from 0 is returned, as the ABI lays
    // out static values.
    for (size_t i = 0; i < e.words.size(); ++i) {
      push32(body, e.words[i]);
      push2(body, 32 * i);
      body.push_back(0x52);
    }
    push2(body, 32 * e.words.size());
    body.insert(body.end(), {0x60, 0x00, 0xf3});
    const Bytes sel = hashFnSig(e.sig);
    code.push_back(0x80);
    code.push_back(0x63);
    code.insert(code.end(), sel.begin(), sel.end());
    code.push_back(0x14);
    push2(code, dest);
    code.push_back(0x57);
    // The next body follows directly, so its entry's target is known before the code is joined.
    dest += body.size();
    bodies.push_back(std::move(body));
  }
  code.insert(code.end(), kRevert.begin(), kRevert.end());
  for (const auto& b : bodies) code.insert(code.end(), b.begin(), b.end());
  return code;
}

namespace {
const Address kFactory = addr(0xf1), kPortal = addr(0xf2), kSigner = addr(0xf3), kRegistry = addr(0xf4),
              kGame = addr(0xf5);
}  // namespace

OpWorld::OpWorld(uint64_t l2ChainId) {
  RpcVerificationEngineConf l1conf;
  l1conf.chainId = UInt256(1);
  l1Engine = newEngine(l1conf);
  registerBackend(*l1Engine, stateBackend(l1Chain, l1States), kAllExecutionCapabilities);
  RpcVerificationEngineConf l2conf;
  l2conf.chainId = UInt256(l2ChainId);
  auto l2Engine = newEngine(l2conf);
  registerBackend(*l2Engine, stateBackend(l2Chain, l2States), kAllExecutionCapabilities);
  // One empty access list is queued on the L2 chain for the tests to start from.
  l2Chain->accessLists.push_back(AccessListResult{});
  op = std::make_shared<OpStackEngine>();
  op->engine = l2Engine;
  (void)installOpL2Evm(l2Engine, opChainParamsByChainId(UInt256(l2ChainId)).valueOr(opMainnet()));
}

// Each call adds a new L1 block with a fresh state; earlier blocks keep theirs. The contracts lead
// to one another as a reader follows them: system config to factory and portal, portal to
// registry, factory to game.
void OpWorld::postOnL1(const L1Answers& a) {
  FakeState s;
  s.accounts[opMainnet().systemConfig].code = assemble({
      {"disputeGameFactory()", {wordOf(kFactory)}, results::none()},
      {"optimismPortal()", {wordOf(kPortal)}, results::none()},
      {"unsafeBlockSigner()", {wordOf(kSigner)}, results::none()},
  });
  s.accounts[kPortal].code = assemble({{"anchorStateRegistry()", {wordOf(kRegistry)}, results::none()}});
  std::vector<ContractEntry> factory = {{"gameCount()", {UInt256(a.gameCount)}, results::none()}};
  // Just the newest game can be read: with gameCount 3, index 2 answers and the others revert.
  // With no games, gameAtIndex itself is absent and reverts.
  if (a.gameCount > 0)
    factory.push_back({"gameAtIndex(uint256)",
                       {UInt256(1), UInt256(1700000000), wordOf(kGame)},
                       results::some(UInt256(a.gameCount - 1))});
  s.accounts[kFactory].code = assemble(factory);
  s.accounts[kGame].code = assemble({
      {"status()", {UInt256(a.gameStatus)}, results::none()},
      {"rootClaim()", {wordOf(a.rootClaim)}, results::none()},
      {"l2BlockNumber()", {a.l2BlockNumber}, results::none()},
  });
  std::vector<ContractEntry> registry;
  if (!a.anchorRegistryReverts)
    registry.push_back({"getAnchorRoot()", {wordOf(a.anchorRoot), a.anchorNumber}, results::none()});
  // Without a word the function is left out, so the call reverts, which differs from answering
  // zero.
  if (a.claimValidWord)
    registry.push_back({"isGameClaimValid(address)", {a.claimValidWord.value()}, results::some(wordOf(kGame))});
  s.accounts[kRegistry].code = assemble(registry);

  ++l1Number;
  eth::Header h;
  h.number = l1Number;
  h.timestamp = 1750000000 + l1Number;  // Prague on mainnet
  h.gasLimit = 36000000;
  // Taken before the state is moved into the map below.
  h.stateRoot = s.stateRoot();
  h.ommersHash = eth::keccak256(std::span<const uint8_t>(Bytes{0xc0}));
  h.transactionsRoot = eth::emptyRoot;
  h.receiptsRoot = eth::emptyRoot;
  h.baseFeePerGas = results::some(UInt256(7));
  h.withdrawalsRoot = results::some(eth::emptyRoot);
  h.blobGasUsed = results::some(uint64_t{0});
  h.excessBlobGas = results::some(uint64_t{0});
  h.parentBeaconBlockRoot = results::some(Hash32{});
  h.requestsHash = results::some(Hash32{});
  (*l1States)[l1Number] = std::move(s);
  const Hash32 hash = eth::computeRlpHash(h).value();
  l1Chain->addBlock(engine_test::toBlockObject(h));
  // The new block becomes latest, safe and finalized at once, so the L1 engine holds its header
  // without any sync.
  auto& store = *l1Engine->headerStore;
  store.put(h, hash, HeaderTrust::Finalized);
  store.latestHash = results::some(hash);
  store.safeHash = results::some(hash);
  store.setFinalized(hash);
}

Hash32 OpWorld::addL2Block(uint64_t number, uint64_t passerSlot, bool passerRootInHeader) {
  FakeState s;
  s.accounts[L2L1_MESSAGE_PASSER_CONTRACT].storage[UInt256(passerSlot)] = UInt256(1);
  s.accounts[L2L1_MESSAGE_PASSER_CONTRACT].code = {0x00};
  // Ties the state root to the block number, so blocks with the same passerSlot still differ.
  s.accounts[addr(0x01)].balance = UInt256(number);
  // Returns CHAINID + BASEFEE as one word: chain id 10 and base fee 1 give 11.
  s.accounts[l2Probe()].code = {0x46, 0x48, 0x01, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  eth::Header h;
  h.number = number;
  h.timestamp = 1750000000 + number;
  h.gasLimit = 30000000;
  h.stateRoot = s.stateRoot();
  h.ommersHash = eth::keccak256(std::span<const uint8_t>(Bytes{0xc0}));
  h.transactionsRoot = eth::emptyRoot;
  h.receiptsRoot = eth::emptyRoot;
  h.baseFeePerGas = results::some(UInt256(1));
  h.withdrawalsRoot = results::some(eth::emptyRoot);
  h.blobGasUsed = results::some(uint64_t{0});
  h.excessBlobGas = results::some(uint64_t{0});
  h.parentBeaconBlockRoot = results::some(Hash32{});
  h.requestsHash = results::some(Hash32{});
  // Linked just when the block before is already there, so add blocks in ascending order to get a
  // chain.
  if (auto prev = l2Chain->byNumber.find(number - 1); prev != l2Chain->byNumber.end()) h.parentHash = prev->second;
  const Hash32 passerRoot = s.storageRoot(L2L1_MESSAGE_PASSER_CONTRACT);
  // Must precede the block object below, whose hash covers this field. Without the flag the header
  // keeps the empty root, but the returned output root still uses the real storage root.
  if (passerRootInHeader) h.withdrawalsRoot = results::some(passerRoot);
  (*l2States)[number] = std::move(s);
  web3::BlockObject b = engine_test::toBlockObject(h);
  const Hash32 hash = b.hash;
  l2Chain->addBlock(std::move(b));
  return outputRootOf(h.stateRoot, passerRoot, hash);
}

}  // namespace op_test
