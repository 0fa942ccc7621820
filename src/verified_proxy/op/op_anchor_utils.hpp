#pragma once
// Reads of an OP-stack chain's contracts on L1. No backend's eth_call is
// trusted: each read runs in the proxy's own EVM at an L1 header the light
// client verified, over state proved against that header's state root, so a
// read answers what the contract answers at that block, or an error. Also
// the Solidity ABI helpers around those calls and the three readers the
// anchoring round uses. Errors made here name no backend (index -1).

#include <cstdint>
#include <string>
#include <string_view>

#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

using eth::Header;

// An L2 output root as posted on L1.
struct L1OutputProposal {
  Hash32 outputRoot;
  uint64_t l2BlockNumber = 0;
  friend bool operator==(const L1OutputProposal&, const L1OutputProposal&) = default;
};

struct OpL1Contracts {
  Address disputeGameFactory;
  Address optimismPortal;
  Address anchorStateRegistry;
  Address unsafeBlockSigner;
  friend bool operator==(const OpL1Contracts&, const OpL1Contracts&) = default;
};

// A dispute game's status() as its contract reports it.
enum class GameStatus : uint8_t { InProgress = 0, ChallengerWins = 1, DefenderWins = 2 };

// The newest dispute game: its address and status, and the root it claims
// when the anchor state registry holds that claim valid (asked only of a
// game resolved for the defender; only such a claim is read).
struct LatestDisputeGame {
  Address game;
  uint8_t status = 0;
  // The registry's revert text when its validity check reverted.
  std::string claimRevert;
  results::Opt<L1OutputProposal> proposal;
};

// The first four bytes of the Keccak-256 of a function signature text.
Bytes hashFnSig(std::string_view sig);

// One 32-byte big-endian ABI word.
EngineResult<Bytes> abiEncode(const UInt256& value);

// The static result types the contract reads decode; every failure is
// (InvalidDataError, "call return ABI decode failed: <decoder message>").
EngineResult<UInt256> abiDecodeUInt256(std::span<const uint8_t> output);
EngineResult<Address> abiDecodeAddress(std::span<const uint8_t> output);
EngineResult<Hash32> abiDecodeHash32(std::span<const uint8_t> output);
EngineResult<uint8_t> abiDecodeUint8(std::span<const uint8_t> output);
// A word that must be 0 or 1.
EngineResult<bool> abiDecodeBool(std::span<const uint8_t> output);
EngineResult<std::tuple<uint32_t, uint64_t, Address>> abiDecodeGameAtIndex(std::span<const uint8_t> output);
EngineResult<std::tuple<Hash32, UInt256>> abiDecodeAnchorRoot(std::span<const uint8_t> output);

// Runs a call of `calldata` to `to` at `l1Header` in the L1 engine's EVM,
// which fetches every piece of state it touches through the engine's proved
// look-ups.
// The call's output, or (VerificationError, "L1 eth_call for op-stack
// failed: ..." / "... reverted: ...").
// Raises: CancelledError.
EngineFuture<Bytes> makeCall(EngineRef l1Engine, Address to, Bytes calldata, Header l1Header);

// A read whose call answers nothing from an address without code (proved
// at the L1 header) fails with (InvalidDataError, "<call> found no contract
// code at <address> on L1 at block <n>: ...; check --network and the L1 URL
// (--execution-api-url)"): an L1 chain without the network's contracts.

// Four calls: the factory, portal and unsafe signer from the system config,
// then the anchor state registry from the portal.
// Raises: CancelledError.
EngineFuture<OpL1Contracts> resolveContracts(EngineRef l1Engine, Address systemConfig, Header l1Header);

// The newest game of the factory, its claim read only when the game was
// resolved for the defender and `anchorStateRegistry` holds the claim valid;
// (UnavailableDataError, "no dispute games posted yet") when there is none.
// Raises: CancelledError.
EngineFuture<LatestDisputeGame> readLatestGame(EngineRef l1Engine, Address disputeGameFactory,
                                               Address anchorStateRegistry, Header l1Header);

// The anchor state registry's anchor root.
// Raises: CancelledError.
EngineFuture<L1OutputProposal> readAnchorRoot(EngineRef l1Engine, Address anchorStateRegistry, Header l1Header);

}  // namespace verified_proxy
