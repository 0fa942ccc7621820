#pragma once
// Worlds for the OP-stack tests: states (one per block number) whose proofs
// an in-process backend serves for any address, contracts assembled
// from a table of selector -> constant words, an L1 whose system config,
// portal, dispute game factory, game and anchor registry answer those
// constants, and an L2 block whose state holds the message-passer account.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "state_fixture.hpp"
#include "verified_proxy/op/op_anchor.hpp"

namespace op_test {

using namespace verified_proxy;
using engine_test::FakeChain;
using engine_test::FakeChainRef;

using state_test::FakeAccount;
using state_test::FakeState;

// Serves blocks from `chain`, and proofs and code from the state of the
// block number asked for.
ExecutionApiBackendRef stateBackend(FakeChainRef chain, std::shared_ptr<std::map<uint64_t, FakeState>> states);

// A contract at this L2 address answers mstore(0, chainid + basefee).
Address l2Probe();

// A contract that answers each selector with fixed 32-byte words, when a
// word is given for its argument only for that argument, and reverts on
// anything else.
struct ContractEntry {
  std::string sig;
  std::vector<UInt256> words;
  results::Opt<UInt256> arg;
};
Bytes assemble(const std::vector<ContractEntry>& entries);

// The version-0 output root, written out here apart from the code under test.
Hash32 outputRootOf(const Hash32& stateRoot, const Hash32& passerRoot, const Hash32& blockHash);

UInt256 wordOf(const Address& a);
UInt256 wordOf(const Hash32& h);
Address addr(uint8_t last);

// The constants the L1 contracts answer.
struct L1Answers {
  uint64_t gameCount = 1;
  uint8_t gameStatus = 2;
  Hash32 rootClaim;
  UInt256 l2BlockNumber;
  // What the registry's isGameClaimValid(game) answers; none: the registry
  // lacks the function and reverts.
  results::Opt<UInt256> claimValidWord = results::some(UInt256(1));
  bool anchorRegistryReverts = false;
  Hash32 anchorRoot;
  UInt256 anchorNumber;
};

struct OpWorld {
  FakeChainRef l1Chain = std::make_shared<FakeChain>();
  std::shared_ptr<std::map<uint64_t, FakeState>> l1States = std::make_shared<std::map<uint64_t, FakeState>>();
  EngineRef l1Engine;
  FakeChainRef l2Chain = std::make_shared<FakeChain>();
  std::shared_ptr<std::map<uint64_t, FakeState>> l2States = std::make_shared<std::map<uint64_t, FakeState>>();
  OpStackEngineRef op;
  uint64_t l1Number = 22431000;

  explicit OpWorld(uint64_t l2ChainId = 10);
  // A new verified L1 block (latest and finalized) whose contracts answer `a`.
  void postOnL1(const L1Answers& a);
  // An L2 block whose message passer holds `passerSlot`; its output root.
  // Its withdrawalsRoot is the passer's storage root (as since Isthmus)
  // with `passerRootInHeader`, else the empty root.
  Hash32 addL2Block(uint64_t number, uint64_t passerSlot, bool passerRootInHeader = false);
  Hash32 l2Hash(uint64_t number) const { return l2Chain->byNumber.at(number); }
};

}  // namespace op_test
