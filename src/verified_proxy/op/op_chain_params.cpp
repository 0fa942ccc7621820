/*
 * Holds the three built-in networks as constants and turns one of them into the settings an L2
 * engine runs with. A lookup by name or by L2 chain id copies a preset out; opL2ChainConfig then
 * derives the EVM's fork schedule from it, and opL2BlockRules the header and fee rules. The
 * presets are function-local statics, built on first use and constant afterwards, so the
 * references their accessors return stay valid. Failures come back as an OpChainError whose kind
 * tells which of its fields, if any, is filled.
 */
#include "verified_proxy/op/op_chain_params.hpp"

#include "uint256/io.hpp"
#include "utils/byteutils.hpp"

namespace verified_proxy {

namespace {

// The callers here pass 40 hex digits without a 0x prefix, the text of exactly 20 bytes.
eth::Address addressOf(std::string_view hex) {
  eth::Address a;
  a.data = utils::hexToByteArray<20>(hex);
  return a;
}

// The presets' chains took the block-hash history in their Isthmus upgrade.
OpChainParams preset(std::string_view name, std::string_view l1, uint64_t l1Id, uint64_t l2Id,
                     std::string_view systemConfig, uint64_t isthmusTime, OpChainParams::FeeForks forks) {
  // The fields are filled by position, so this list must follow the struct's declaration order.
  // isthmusTime goes in twice, first as eip2935ForkTime.
  return OpChainParams{std::string(name),          std::string(l1),
                       uint256::UInt256(l1Id),     uint256::UInt256(l2Id),
                       addressOf(systemConfig),    results::some(isthmusTime),
                       results::some(isthmusTime), forks};
}

// The upgrade times both mainnet chains share, and OP Sepolia's; each
// chain was at Regolith from its first L2 block.
constexpr OpChainParams::FeeForks kMainnetFeeForks{.regolith = 0,
                                                   .canyon = 1704992401,
                                                   .ecotone = 1710374401,
                                                   .fjord = 1720627201,
                                                   .holocene = 1736445601,
                                                   .jovian = 1764691201};
// Isthmus is not among these times; it reaches preset() as its own argument. For this chain it is
// 1744905600, between holocene at 1732633200 and jovian at 1763568001.
constexpr OpChainParams::FeeForks kSepoliaFeeForks{.regolith = 0,
                                                   .canyon = 1699981200,
                                                   .ecotone = 1708534800,
                                                   .fjord = 1716998400,
                                                   .holocene = 1732633200,
                                                   .jovian = 1763568001};

}  // namespace

// addressOf is not constexpr, so this may be set by dynamic initialisation. A static initialiser
// in another source file cannot count on it being filled yet.
const eth::Address L2L1_MESSAGE_PASSER_CONTRACT = addressOf("4200000000000000000000000000000000000016");

const OpChainParams& opMainnet() {
  static const OpChainParams p =
      preset("op-mainnet", "mainnet", 1, 10, "229047fed2591dbec1ef1118d64f7af3db9eb290", 1746806401, kMainnetFeeForks);
  return p;
}

const OpChainParams& baseMainnet() {
  static const OpChainParams p = preset("base-mainnet", "mainnet", 1, 8453, "73a79fab69143498ed3712e519a88a918e1f4072",
                                        1746806401, kMainnetFeeForks);
  return p;
}

const OpChainParams& opSepolia() {
  static const OpChainParams p = preset("op-sepolia", "sepolia", 11155111, 11155420,
                                        "034edd2a225f7f429a63e0f1d2084b9e0a93b538", 1744905600, kSepoliaFeeForks);
  return p;
}

std::string toString(const OpChainError& e) {
  switch (e.kind) {
    case OpChainErrorKind::UnknownPreset: return "unknown op-network preset: " + e.name;
    case OpChainErrorKind::UnknownChainId: return "unknown op  chainId: " + uint256::toString(e.chainId);
    case OpChainErrorKind::NoL1Config:
    case OpChainErrorKind::NoCommon: return e.detail;
    case OpChainErrorKind::ForkOrdering: return "Unsupported fork ordering";
  }
  // Reached only for a value outside the enumerators, as each of them returns above.
  return "unknown op-network";
}

results::Result<OpChainParams, OpChainError> opChainParamsByName(std::string_view name) {
  // Compares opNetwork, not l1Network. run() looks up "mainnet" when no network is given; that
  // matches no preset, and it takes the error to mean that there is no L2 to serve.
  for (const OpChainParams* p : {&opMainnet(), &baseMainnet(), &opSepolia()})
    if (p->opNetwork == name) return results::ok(*p);
  return results::err(OpChainError{OpChainErrorKind::UnknownPreset, std::string(name), {}, {}});
}

results::Result<OpChainParams, OpChainError> opChainParamsByChainId(const uint256::UInt256& chainId) {
  // Only L2 ids are compared: 8453 finds base-mainnet, while 1, the L1 id two presets share, finds
  // nothing.
  for (const OpChainParams* p : {&opMainnet(), &baseMainnet(), &opSepolia()})
    if (p->l2ChainId == chainId) return results::ok(*p);
  return results::err(OpChainError{OpChainErrorKind::UnknownChainId, {}, chainId, {}});
}

results::Result<execution_chain::ChainConfig, OpChainError> opL2ChainConfig(const OpChainParams& params) {
  // The whole L1 configuration is the starting point, so whatever is not overwritten below, the
  // timestamp forks included, stays as L1 has it. For op-mainnet the schedule is that of chain 1
  // and the chain id becomes 10.
  auto l1 = execution_chain::chainConfigForNetwork(params.l1ChainId);
  if (!l1) return results::err(OpChainError{OpChainErrorKind::NoL1Config, {}, {}, results::textOf(l1.error())});
  execution_chain::ChainConfig c = std::move(l1.value());
  c.chainId = params.l2ChainId;
  const results::Opt<uint64_t> genesis = results::some(uint64_t{0});
  // With these at block 0, a low L2 block number cannot select rules older than the merge; from
  // there on only the timestamp forks make a difference.
  for (auto* f : {&c.homesteadBlock, &c.eip150Block, &c.eip155Block, &c.eip158Block, &c.byzantiumBlock,
                  &c.constantinopleBlock, &c.petersburgBlock, &c.istanbulBlock, &c.muirGlacierBlock, &c.berlinBlock,
                  &c.londonBlock, &c.arrowGlacierBlock, &c.grayGlacierBlock, &c.posBlock})
    *f = genesis;
  // None means the fork is not scheduled at all, whereas the 0 used above would put it at genesis.
  c.daoForkBlock = results::none();
  c.daoForkSupport = false;
  c.mergeNetsplitBlock = results::none();
  // A total difficulty of zero is reached at genesis, which agrees with posBlock at 0.
  c.terminalTotalDifficulty = results::some(uint256::UInt256(0));
  // No deposits on L2.
  c.depositContractAddress = results::none();
  // Checked after the rewriting, because the edited schedule is the one the EVM will use.
  if (!execution_chain::validateChainConfig(c))
    return results::err(OpChainError{OpChainErrorKind::ForkOrdering, {}, {}, {}});
  return results::ok(std::move(c));
}

// Each time is set, and a regolith of 0 means active from the first block, not absent. The
// block-hash history time is not part of these rules: startOpStack puts it on the engine itself.
L2BlockRules opL2BlockRules(const OpChainParams& params) {
  const OpChainParams::FeeForks& f = params.feeForks;
  L2BlockRules rules;
  rules.isthmusTime = params.isthmusTime;
  rules.messagePasser = L2L1_MESSAGE_PASSER_CONTRACT;
  rules.regolithTime = results::some(f.regolith);
  rules.canyonTime = results::some(f.canyon);
  rules.ecotoneTime = results::some(f.ecotone);
  rules.fjordTime = results::some(f.fjord);
  rules.holoceneTime = results::some(f.holocene);
  rules.jovianTime = results::some(f.jovian);
  return rules;
}

}  // namespace verified_proxy
