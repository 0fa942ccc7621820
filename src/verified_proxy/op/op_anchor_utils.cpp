/*
 * Reads OP-stack contract values from L1 by running calls in the engine's own EVM on top of a
 * given L1 header. A typical read goes from readValue, which joins selector and arguments, through
 * makeCall and runCall to a decoder. The caller picks the header, and passing the same one to
 * related reads keeps them on one L1 state. Failures travel as EngineResult errors, into which the
 * codec's SerializationError is turned here.
 */
#include "verified_proxy/op/op_anchor_utils.hpp"

#include "eth/keccak/keccak.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "results/try.hpp"
#include "serialization/errors.hpp"
#include "streams/outputs.hpp"
#include "uint256/io.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "web3/decoding.hpp"
#include "web3/encoding.hpp"

namespace verified_proxy {

namespace {

ErrorTuple decodeError(const std::string& msg) {
  return engineError(EngineError::InvalidDataError, "call return ABI decode failed: " + msg);
}

// Reads one static value from the start of `output`.
template <class T, class F>
EngineResult<T> decodeWith(std::span<const uint8_t> output, F&& read) {
  // Catches what the decoders throw, decodeNarrow's own throw included, so that malformed contract
  // output becomes an error result instead of an exception in the calling coroutine.
  try {
    web3::AbiDecoder d = web3::initAbiDecoder(output, 0);
    return results::ok(read(d));
  } catch (const serialization::SerializationError& e) {
    return results::err(decodeError(e.message()));
  }
}

// Selector and arguments lie back to back without a length: 4 bytes for a call with no arguments,
// 4 + 32 = 36 for one word.
Bytes withArg(std::string_view sig, const Bytes& word) {
  Bytes out = hashFnSig(sig);
  out.insert(out.end(), word.begin(), word.end());
  return out;
}

}  // namespace

// The selector is the first 4 bytes of the hash over the exact signature text, so a space, a
// parameter name or a short type such as uint for uint256 would select another function.
Bytes hashFnSig(std::string_view sig) {
  const Hash32 h = eth::keccak256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
  return Bytes(h.data.begin(), h.data.begin() + 4);
}

EngineResult<Bytes> abiEncode(const UInt256& value) {
  try {
    streams::OutputStream out = streams::memoryOutput();
    web3::AbiWriter w = web3::initAbiWriter(out);
    web3::writeValue(w, value);
    return results::ok(out.getOutputBytes());
  } catch (const serialization::SerializationError& e) {
    return results::err(engineError(EngineError::InvalidDataError, "calldata ABI encode failed: " + e.message()));
  }
}

EngineResult<UInt256> abiDecodeUInt256(std::span<const uint8_t> output) {
  return decodeWith<UInt256>(output, [](web3::AbiDecoder& d) { return web3::decodeUInt256(d); });
}

EngineResult<Address> abiDecodeAddress(std::span<const uint8_t> output) {
  return decodeWith<Address>(output, [](web3::AbiDecoder& d) { return web3::decodeAddress(d); });
}

EngineResult<Hash32> abiDecodeHash32(std::span<const uint8_t> output) {
  return decodeWith<Hash32>(output, [](web3::AbiDecoder& d) {
    Hash32 h;
    h.data = web3::decodeBytes32(d).data;
    return h;
  });
}

namespace {

// One word holding a number of at most `max`; anything above it is padding
// that must be zero.
uint32_t decodeNarrow(web3::AbiDecoder& d, uint32_t max) {
  const uint32_t v = web3::decodeUint32(d);
  // With a max of 0xff, a word of 255 passes and 256 is refused; cutting it down instead would
  // read 256 as status 0.
  if (v > max) throw serialization::SerializationError("invalid padding found");
  return v;
}

}  // namespace

EngineResult<uint8_t> abiDecodeUint8(std::span<const uint8_t> output) {
  return decodeWith<uint8_t>(output, [](web3::AbiDecoder& d) { return static_cast<uint8_t>(decodeNarrow(d, 0xff)); });
}

// A word of 2 is an error here, not true, since decodeNarrow stops anything above 1.
EngineResult<bool> abiDecodeBool(std::span<const uint8_t> output) {
  return decodeWith<bool>(output, [](web3::AbiDecoder& d) { return decodeNarrow(d, 1) == 1; });
}

EngineResult<std::tuple<uint32_t, uint64_t, Address>> abiDecodeGameAtIndex(std::span<const uint8_t> output) {
  return decodeWith<std::tuple<uint32_t, uint64_t, Address>>(
      output, [](web3::AbiDecoder& d) { return web3::decodeTuple<uint32_t, uint64_t, eth::Address>(d); });
}

EngineResult<std::tuple<Hash32, UInt256>> abiDecodeAnchorRoot(std::span<const uint8_t> output) {
  return decodeWith<std::tuple<Hash32, UInt256>>(output, [](web3::AbiDecoder& d) {
    Hash32 root;
    // Both reads advance the same decoder, so the root has to be taken before the number.
    root.data = web3::decodeBytes32(d).data;
    const UInt256 number = web3::decodeUInt256(d);
    return std::tuple<Hash32, UInt256>{root, number};
  });
}

namespace {

// The EVM's result of the call, reverted or not; an error only when the call
// could not run.
EngineFuture<execution_chain::CallResult> runCall(EngineRef l1Engine, Address to, Bytes calldata, Header l1Header) {
  TransactionArgs tx;
  tx.to = results::some(to);
  tx.data = results::some(std::move(calldata));
  if (!l1Engine->evm)
    co_return results::err(
        engineError(EngineError::VerificationError,
                    "L1 eth_call for op-stack failed: no EVM for chain id " + uint256::toString(l1Engine->chainId)));
  auto res = co_await execution_chain::call(l1Engine->evm, l1Header, std::move(tx), true);
  if (!res)
    co_return results::err(
        engineError(EngineError::VerificationError, "L1 eth_call for op-stack failed: " + res.error().message));
  // A revert is still a success at this level, with its text in the result's error field;
  // readLatestGame needs that to tell a reverting registry from a call that could not run.
  co_return results::ok(std::move(res).value());
}

}  // namespace

EngineFuture<Bytes> makeCall(EngineRef l1Engine, Address to, Bytes calldata, Header l1Header) {
  auto res = co_await runCall(std::move(l1Engine), to, std::move(calldata), std::move(l1Header));
  SVP_CO_TRY(res);
  if (!res.value().error.empty())
    co_return results::err(
        engineError(EngineError::VerificationError, "L1 eth_call for op-stack reverted: " + res.value().error));
  co_return results::ok(std::move(res.value().output));
}

namespace {

// A call that answered nothing: when `to` holds no code at `l1Header`
// (proved against its state root), the error says which call found none
// where, and what to check. Ok when there is code (an empty answer is then
// the contract's own, and its decoding says what is wrong).
EngineFuture<void> requireCode(EngineRef l1Engine, Address to, std::string_view sig, Header l1Header) {
  auto fetching = getCode(l1Engine, to, l1Header.number, l1Header.stateRoot);
  auto code = co_await fetching;
  SVP_CO_TRY(code);
  if (!code.value().empty()) co_return results::ok();
  co_return results::err(engineError(
      EngineError::InvalidDataError,
      std::string(sig) + " found no contract code at " + eth::to0xHex(to.span()) + " on L1 at block " +
          std::to_string(l1Header.number) +
          ": this L1 chain holds no OP-stack contracts of the network there; check --network and the L1 URL "
          "(--execution-api-url)"));
}

// One call of `sig` with `args` after its selector, its output decoded by
// `decode`.
template <class T, class D>
EngineFuture<T> readValue(EngineRef l1Engine, Address to, std::string sig, Bytes args, Header l1Header, D decode) {
  auto calling = makeCall(l1Engine, to, withArg(sig, args), l1Header);
  auto out = co_await calling;
  SVP_CO_TRY(out);
  // In the EVM a call to an address without code succeeds and returns nothing, so a wrong network
  // shows up as empty output, not as a revert. The extra code fetch is made in that case alone.
  if (out.value().empty()) {
    auto checking = requireCode(l1Engine, to, sig, l1Header);
    auto hasCode = co_await checking;
    SVP_CO_TRY(hasCode);
  }
  co_return decode(std::span<const uint8_t>(out.value()));
}

// Not a coroutine itself: the arguments pass into readValue's by-value parameters, which live in
// its coroutine frame, so nothing refers back to this call once it has returned.
EngineFuture<Address> readAddress(EngineRef l1Engine, Address to, const char* sig, Header l1Header) {
  return readValue<Address>(std::move(l1Engine), to, sig, {}, std::move(l1Header), abiDecodeAddress);
}

}  // namespace

// Reads one after the other at a single L1 header, so the four addresses belong to one state. The
// first read that fails ends the lookup, and no partly filled set is returned.
EngineFuture<OpL1Contracts> resolveContracts(EngineRef l1Engine, Address systemConfig, Header l1Header) {
  OpL1Contracts c;
  {
    auto reading = readAddress(l1Engine, systemConfig, "disputeGameFactory()", l1Header);
    auto r = co_await reading;
    SVP_CO_TRY(r);
    c.disputeGameFactory = r.value();
  }
  {
    auto reading = readAddress(l1Engine, systemConfig, "optimismPortal()", l1Header);
    auto r = co_await reading;
    SVP_CO_TRY(r);
    c.optimismPortal = r.value();
  }
  {
    auto reading = readAddress(l1Engine, systemConfig, "unsafeBlockSigner()", l1Header);
    auto r = co_await reading;
    SVP_CO_TRY(r);
    c.unsafeBlockSigner = r.value();
  }
  {
    // Asked of the portal rather than the system config, so the portal's address must have been
    // read by now.
    auto reading = readAddress(l1Engine, c.optimismPortal, "anchorStateRegistry()", l1Header);
    auto r = co_await reading;
    SVP_CO_TRY(r);
    c.anchorStateRegistry = r.value();
  }
  co_return results::ok(c);
}

// The proposal is filled in at the very end, once the defender has won and the registry has
// confirmed the claim. An earlier ok return leaves it empty and says why: a status other than
// DefenderWins, a claimRevert text, or neither when the registry answered false. opSyncOnce picks
// its log line from these.
EngineFuture<LatestDisputeGame> readLatestGame(EngineRef l1Engine, Address disputeGameFactory,
                                               Address anchorStateRegistry, Header l1Header) {
  auto counting = readValue<UInt256>(l1Engine, disputeGameFactory, "gameCount()", {}, l1Header, abiDecodeUInt256);
  auto count = co_await counting;
  SVP_CO_TRY(count);
  // Must come before the subtraction, which would wrap around at zero to the largest uint256.
  if (uint256::isZero(count.value()))
    co_return results::err(engineError(EngineError::UnavailableDataError, "no dispute games posted yet"));
  // Indexes start at 0: with 7 games the newest is at index 6.
  auto index = abiEncode(count.value() - UInt256(1));
  SVP_CO_TRY(index);

  auto finding = readValue<std::tuple<uint32_t, uint64_t, Address>>(
      l1Engine, disputeGameFactory, "gameAtIndex(uint256)", index.value(), l1Header, abiDecodeGameAtIndex);
  auto found = co_await finding;
  SVP_CO_TRY(found);
  LatestDisputeGame game;
  game.game = std::get<2>(found.value());

  // Only a claim that survived its dispute window is read.
  auto statusRead = readValue<uint8_t>(l1Engine, game.game, "status()", {}, l1Header, abiDecodeUint8);
  auto status = co_await statusRead;
  SVP_CO_TRY(status);
  game.status = status.value();
  if (game.status != static_cast<uint8_t>(GameStatus::DefenderWins)) co_return results::ok(game);

  // The registry vouches for the rest: made by the factory, of the type
  // respected when it was created, neither blacklisted nor retired, and past
  // the finality delay. A registry without the check reverts, which vouches
  // for nothing.
  Bytes gameWord(32, 0);
  // An address is 20 bytes and sits at the right end of its word: 12 zero bytes, then the address
  // in bytes 12 to 31.
  std::copy(game.game.data.begin(), game.game.data.end(), gameWord.begin() + 12);
  auto validRun = runCall(l1Engine, anchorStateRegistry, withArg("isGameClaimValid(address)", gameWord), l1Header);
  auto valid = co_await validRun;
  SVP_CO_TRY(valid);
  // readValue makes this check for the other reads, and this call bypasses it. Without it, an
  // address with no code would be reported as a mere decoding failure.
  if (valid.value().error.empty() && valid.value().output.empty()) {
    auto checking = requireCode(l1Engine, anchorStateRegistry, "isGameClaimValid(address)", l1Header);
    auto hasCode = co_await checking;
    SVP_CO_TRY(hasCode);
  }
  if (!valid.value().error.empty()) {
    game.claimRevert = std::move(valid.value().error);
    co_return results::ok(game);
  }
  auto validity = abiDecodeBool(valid.value().output);
  SVP_CO_TRY(validity);
  if (!validity.value()) co_return results::ok(game);

  // Root and block number come from the same game at the same L1 header, so they form one claim.
  auto rootRead = readValue<Hash32>(l1Engine, game.game, "rootClaim()", {}, l1Header, abiDecodeHash32);
  auto root = co_await rootRead;
  SVP_CO_TRY(root);
  auto numberRead = readValue<UInt256>(l1Engine, game.game, "l2BlockNumber()", {}, l1Header, abiDecodeUInt256);
  auto number = co_await numberRead;
  SVP_CO_TRY(number);
  game.proposal = results::some(L1OutputProposal{root.value(), uint256::truncate<uint64_t>(number.value())});
  co_return results::ok(game);
}

// The caller decides how settled the answer is by its choice of header; opSyncOnce passes the
// finalized one.
EngineFuture<L1OutputProposal> readAnchorRoot(EngineRef l1Engine, Address anchorStateRegistry, Header l1Header) {
  auto reading = readValue<std::tuple<Hash32, UInt256>>(std::move(l1Engine), anchorStateRegistry, "getAnchorRoot()", {},
                                                        std::move(l1Header), abiDecodeAnchorRoot);
  auto anchor = co_await reading;
  SVP_CO_TRY(anchor);
  co_return results::ok(
      L1OutputProposal{std::get<0>(anchor.value()), uint256::truncate<uint64_t>(std::get<1>(anchor.value()))});
}

}  // namespace verified_proxy
