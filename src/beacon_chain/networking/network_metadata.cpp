/*
 * Provides the metadata of a consensus network, either from tables compiled in or from a directory
 * of configuration files, and derives a genesis block root from a serialized state.
 * getMetadataForNetwork is the entry by name: it tries the built-in networks first and otherwise
 * passes the name as a directory to loadEth2NetworkMetadata, which reads the config, merges the
 * bootstrap lists, checks the fork rules and picks the genesis source. That loader reports a
 * preset mismatch as a result but file errors as exceptions, and getMetadataForNetwork turns both
 * into a log line and an exit. The genesis root functions stand apart and return their errors as
 * values.
 */
#include "beacon_chain/networking/network_metadata.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "beacon_chain/spec/state_cache.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "streams/outputs.hpp"
#include "strelko/log.hpp"
#include "uint256/io.hpp"
#include "utils/asciitext.hpp"
#include "utils/byteutils.hpp"

namespace beacon_chain {

namespace {

#include "beacon_chain/networking/bootstrap_nodes.inc"

// N is given by the caller to match the field: 4 bytes for a fork version, 20 for the deposit
// contract address.
template <size_t N>
ssz_serialization::FixedBytes<N> bytesOf(std::string_view hex) {
  ssz_serialization::FixedBytes<N> out;
  utils::hexToByteArrayStrict(hex, out.data);
  return out;
}

Eth2Digest digestOf(std::string_view hex) {
  Eth2Digest d;
  utils::hexToByteArrayStrict(hex, d.data);
  return d;
}

// Rows are filled by position: eight versions, then seven epochs, as the genesis fork has no epoch
// of its own. Neighbouring members share a type, so two swapped values would still compile.
struct ForkRow {
  std::string_view genesis, altair, bellatrix, capella, deneb, electra, fulu, gloas;
  Epoch altairEpoch, bellatrixEpoch, capellaEpoch, denebEpoch, electraEpoch, fuluEpoch, gloasEpoch;
};

// Sets only the constants that differ between the built-in networks; what is not assigned here,
// such as the HEZE fork's version and epoch, keeps RuntimeConfig's default. The terminal
// difficulty comes as decimal text because mainnet's value, about 5.9e22, does not fit in 64 bits.
RuntimeConfig configOf(std::string_view name, std::string_view ttd, uint64_t minValidators, uint64_t minGenesisTime,
                       uint64_t genesisDelay, const ForkRow& f, uint64_t secondsPerEth1Block, uint64_t depositId,
                       std::string_view depositContract, std::vector<BlobParameters> schedule) {
  RuntimeConfig c;
  c.CONFIG_NAME = std::string(name);
  c.TERMINAL_TOTAL_DIFFICULTY = uint256::parse<256>(ttd);
  c.TERMINAL_BLOCK_HASH_ACTIVATION_EPOCH = FAR_FUTURE_EPOCH;
  c.MIN_GENESIS_ACTIVE_VALIDATOR_COUNT = minValidators;
  c.MIN_GENESIS_TIME = minGenesisTime;
  c.GENESIS_DELAY = genesisDelay;
  c.GENESIS_FORK_VERSION = bytesOf<4>(f.genesis);
  c.ALTAIR_FORK_VERSION = bytesOf<4>(f.altair);
  c.BELLATRIX_FORK_VERSION = bytesOf<4>(f.bellatrix);
  c.CAPELLA_FORK_VERSION = bytesOf<4>(f.capella);
  c.DENEB_FORK_VERSION = bytesOf<4>(f.deneb);
  c.ELECTRA_FORK_VERSION = bytesOf<4>(f.electra);
  c.FULU_FORK_VERSION = bytesOf<4>(f.fulu);
  c.GLOAS_FORK_VERSION = bytesOf<4>(f.gloas);
  c.ALTAIR_FORK_EPOCH = f.altairEpoch;
  c.BELLATRIX_FORK_EPOCH = f.bellatrixEpoch;
  c.CAPELLA_FORK_EPOCH = f.capellaEpoch;
  c.DENEB_FORK_EPOCH = f.denebEpoch;
  c.ELECTRA_FORK_EPOCH = f.electraEpoch;
  c.FULU_FORK_EPOCH = f.fuluEpoch;
  c.GLOAS_FORK_EPOCH = f.gloasEpoch;
  c.SECONDS_PER_ETH1_BLOCK = secondsPerEth1Block;
  // One number serves as both ids, so a network whose chain id and network id differ could not be
  // described by this helper.
  c.DEPOSIT_CHAIN_ID = c.DEPOSIT_NETWORK_ID = depositId;
  c.DEPOSIT_CONTRACT_ADDRESS = bytesOf<20>(depositContract);
  c.BLOB_SCHEDULE = std::move(schedule);
  return c;
}

// FAR_FUTURE_EPOCH in the last place leaves GLOAS unscheduled. The blob schedule is listed from
// the latest epoch to the earliest, as in the other networks. The genesis entry names the embedded
// state and leaves the URL empty.
Eth2NetworkMetadata makeMainnet() {
  return {Eth1Network::mainnet,
          configOf("mainnet", "58750000000000000000000", 16384, 1606824000, 604800,
                   {"00000000", "01000000", "02000000", "03000000", "04000000", "05000000", "06000000", "07000000",
                    74240, 144896, 194048, 269568, 364032, 411392, FAR_FUTURE_EPOCH},
                   14, 1, "00000000219ab540356cbb839cbe05303d7705fa", {{419072, 21}, {412672, 15}}),
          {std::begin(mainnetBootstrapNodes), std::end(mainnetBootstrapNodes)},
          {GenesisMetadataKind::BakedIn, "", "mainnet", "", {}}};
}

// All seven fork epochs are set here, GLOAS included, and the first lies at epoch 50, so the chain
// starts in the genesis fork.
Eth2NetworkMetadata makeSepolia() {
  return {Eth1Network::sepolia,
          configOf("sepolia", "17000000000000000", 1300, 1655647200, 86400,
                   {"90000069", "90000070", "90000071", "90000072", "90000073", "90000074", "90000075", "90000076", 50,
                    100, 56832, 132608, 222464, 272640, 353024},
                   14, 11155111, "7f02c3e3c98b133055b8b348b2ac625669ed295d", {{275712, 21}, {274176, 15}}),
          {std::begin(sepoliaBootstrapNodes), std::end(sepoliaBootstrapNodes)},
          {GenesisMetadataKind::BakedIn, "", "sepolia", "", {}}};
}

// The zeros put ALTAIR to DENEB at epoch 0, which checkForkConsistency allows since equal epochs
// are accepted at genesis; ELECTRA at 2048 is the first fork reached later.
Eth2NetworkMetadata makeHoodi() {
  // The hoodi genesis state is downloaded, not embedded. Its expected digest
  // is not part of this build, so it stays zero and no download can match.
  return {Eth1Network::hoodi,
          configOf("hoodi", "0", 16384, 1742212800, 600,
                   {"10000910", "20000910", "30000910", "40000910", "50000910", "60000910", "70000910", "80000910", 0,
                    0, 0, 0, 2048, 50688, 143616},
                   12, 560048, "00000000219ab540356cbb839cbe05303d7705fa", {{54016, 21}, {52480, 15}}),
          {std::begin(hoodiBootstrapNodes), std::end(hoodiBootstrapNodes)},
          {GenesisMetadataKind::BakedInUrl,
           "",
           "",
           "https://github.com/eth-clients/hoodi/releases/download/genesis/hoodi-genesis.ssz.sz",
           {}}};
}

// stat follows symbolic links, so a link to a regular file counts. A failing stat, for a missing
// path or a directory that may not be searched, gives false, and callers then treat the file as
// absent.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Binary mode keeps the bytes as stored, which matters because SSZ states are read here as well as
// text. An empty file gives an empty string; a file that cannot be opened raises IOError with the
// path and the system's reason.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw streams::IOError("cannot open: " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw streams::IOError("cannot read: " + path);
  // Taking the string from an expiring stream lets it be moved out instead of copied, which counts
  // for states of several megabytes.
  return std::move(s).str();
}

}  // namespace

// Builds a fresh copy on each call, so the caller may change what it gets. A value outside the
// three cases gets mainnet's metadata.
Eth2NetworkMetadata builtinNetworkMetadata(Eth1Network network) {
  switch (network) {
    case Eth1Network::mainnet: return makeMainnet();
    case Eth1Network::sepolia: return makeSepolia();
    case Eth1Network::hoodi: return makeHoodi();
  }
  return makeMainnet();
}

// The second value is the genesis time in Unix seconds. For sepolia and hoodi it equals the
// config's MIN_GENESIS_TIME plus GENESIS_DELAY (1655647200 + 86400 = 1655733600), but mainnet's is
// 23 seconds after its minimum time, so it cannot be computed from the config in general.
BuiltinGenesis builtinGenesis(Eth1Network network) {
  switch (network) {
    case Eth1Network::mainnet:
      return {digestOf("4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95"), 1606824023};
    case Eth1Network::sepolia:
      return {digestOf("d8ea171f3c94aea21ebc42a1ed61052acf3f9209c00e4efbaaddac09ed9b8078"), 1655733600};
    case Eth1Network::hoodi:
      return {digestOf("212f13fc4df078b6cb7db228f1c8307566dcecf900867401a92023d7ba99cb5f"), 1742213400};
  }
  return {};
}

// Only the out-of-order case prints both values, for example "ALTAIR_FORK_EPOCH (10) must be
// before BELLATRIX_FORK_EPOCH (5)".
std::string toString(const ForkRuleError& e) {
  switch (e.kind) {
    case ForkRuleKind::SameForkVersion:
      return std::string(e.first) + " and " + std::string(e.second) + " must be different";
    case ForkRuleKind::ForkEpochsOutOfOrder:
      return std::string(e.first) + " (" + std::to_string(e.firstValue) + ") must be before " + std::string(e.second) +
             " (" + std::to_string(e.secondValue) + ")";
    case ForkRuleKind::BlobScheduleOutOfOrder: return "BLOB_SCHEDULE must be ordered by EPOCH";
    case ForkRuleKind::TooManyCustodyGroups:
      return "NUMBER_OF_CUSTODY_GROUPS (" + std::to_string(e.firstValue) + ") must not exceed NUMBER_OF_COLUMNS (128)";
  }
  return "configuration rule broken";
}

// Returns the first broken rule only, in the order versions, epochs, blob schedule, custody
// groups. A new fork needs a row in both tables below, or its version and epoch go unchecked.
results::Result<void, ForkRuleError> checkForkConsistency(const RuntimeConfig& cfg) {
  const std::pair<std::string_view, const Version*> versions[] = {
      {"GENESIS_FORK_VERSION", &cfg.GENESIS_FORK_VERSION},
      {"ALTAIR_FORK_VERSION", &cfg.ALTAIR_FORK_VERSION},
      {"BELLATRIX_FORK_VERSION", &cfg.BELLATRIX_FORK_VERSION},
      {"CAPELLA_FORK_VERSION", &cfg.CAPELLA_FORK_VERSION},
      {"DENEB_FORK_VERSION", &cfg.DENEB_FORK_VERSION},
      {"ELECTRA_FORK_VERSION", &cfg.ELECTRA_FORK_VERSION},
      {"FULU_FORK_VERSION", &cfg.FULU_FORK_VERSION},
      {"GLOAS_FORK_VERSION", &cfg.GLOAS_FORK_VERSION},
      {"HEZE_FORK_VERSION", &cfg.HEZE_FORK_VERSION}};
  // Compares all 36 pairs, not just neighbours, because two forks far apart must not share a
  // version either.
  for (size_t i = 0; i < std::size(versions); ++i)
    for (size_t j = i + 1; j < std::size(versions); ++j)
      if (*versions[i].second == *versions[j].second)
        return results::err(ForkRuleError{ForkRuleKind::SameForkVersion, versions[i].first, versions[j].first});
  // The order of the rows is the rule being checked: each fork is compared with the one listed
  // after it.
  const std::pair<std::string_view, Epoch> epochs[] = {
      {"ALTAIR_FORK_EPOCH", cfg.ALTAIR_FORK_EPOCH},   {"BELLATRIX_FORK_EPOCH", cfg.BELLATRIX_FORK_EPOCH},
      {"CAPELLA_FORK_EPOCH", cfg.CAPELLA_FORK_EPOCH}, {"DENEB_FORK_EPOCH", cfg.DENEB_FORK_EPOCH},
      {"ELECTRA_FORK_EPOCH", cfg.ELECTRA_FORK_EPOCH}, {"FULU_FORK_EPOCH", cfg.FULU_FORK_EPOCH},
      {"GLOAS_FORK_EPOCH", cfg.GLOAS_FORK_EPOCH},     {"HEZE_FORK_EPOCH", cfg.HEZE_FORK_EPOCH}};
  for (size_t i = 0; i + 1 < std::size(epochs); ++i) {
    auto [earlierName, earlier] = epochs[i];
    auto [laterName, later] = epochs[i + 1];
    // Forks may share an epoch only at genesis, where a chain starts with them active, or at
    // FAR_FUTURE_EPOCH, where they are unscheduled. So 0 and 0 pass, 5 and 6 pass, 5 and 5 fail.
    bool equalAllowed = earlier == GENESIS_EPOCH || earlier == FAR_FUTURE_EPOCH;
    if (earlier > later || (earlier == later && !equalAllowed))
      return results::err(ForkRuleError{ForkRuleKind::ForkEpochsOutOfOrder, earlierName, laterName, earlier, later});
  }
  // Written as i + 1 < size because size() - 1 would wrap around on an empty schedule; with no
  // entry or just one, nothing is compared.
  for (size_t i = 0; i + 1 < cfg.BLOB_SCHEDULE.size(); ++i)
    if (cmpBlobParameters(cfg.BLOB_SCHEDULE[i], cfg.BLOB_SCHEDULE[i + 1]) > 0)
      return results::err(ForkRuleError{ForkRuleKind::BlobScheduleOutOfOrder, "BLOB_SCHEDULE", {}});
  // Exactly NUMBER_OF_COLUMNS groups are still accepted.
  if (cfg.NUMBER_OF_CUSTODY_GROUPS > NUMBER_OF_COLUMNS)
    return results::err(ForkRuleError{ForkRuleKind::TooManyCustodyGroups, "NUMBER_OF_CUSTODY_GROUPS",
                                      "NUMBER_OF_COLUMNS", cfg.NUMBER_OF_CUSTODY_GROUPS, NUMBER_OF_COLUMNS});
  return results::ok();
}

// Returns the lines starting with "enr:" in file order, duplicates included. The prefix is all
// that is checked, so a damaged record is passed on. A missing file gives an empty list, blank
// lines and # comments are skipped silently, and other lines are logged and dropped.
std::vector<std::string> readBootstrapNodes(const std::string& path) {
  std::vector<std::string> out;
  if (!isRegularFile(path)) return out;
  std::string content = readWholeFile(path);
  // The lines are views into content, which must therefore outlive the loop; the kept ones are
  // copied into out.
  for (std::string_view line : utils::strippedLines(content)) {
    if (line.starts_with("enr:")) {
      out.emplace_back(line);
    } else if (!line.empty() && line.front() != '#') {
      std::string node(line);
      SVP_WARN("Ignoring invalid bootstrap node", ("path", path), ("bootstrapNode", node));
    }
  }
  return out;
}

// Matches list items line by line instead of parsing YAML, so only the plain and the double-quoted
// form of an item are understood. Missing files, comments and other lines are handled as in
// readBootstrapNodes.
std::vector<std::string> readBootEnr(const std::string& path) {
  std::vector<std::string> out;
  if (!isRegularFile(path)) return out;
  std::string content = readWholeFile(path);
  for (std::string_view line : utils::strippedLines(content)) {
    if (line.starts_with("- enr:")) {
      // Drops the dash and the space, so the entry starts at "enr:" like those of the text file
      // and the two can be compared for duplicates.
      out.emplace_back(line.substr(2));
    } else if (line.starts_with("- \"enr:") && line.size() >= 8 && line.back() == '"') {
      // Drops the three characters before the record and the closing quote: the 11 characters of -
      // "enr:abc" give substr(3, 7), which is enr:abc. The line has at least 8 characters here, so
      // the length cannot wrap.
      out.emplace_back(line.substr(3, line.size() - 4));
    } else if (!line.empty() && line.front() != '#') {
      std::string enr(line);
      SVP_WARN("Ignoring invalid bootstrap ENR", ("path", path), ("bootstrapEnr", enr));
    }
  }
  return out;
}

// Each file in the directory is optional: without config.yaml the RuntimeConfig defaults stand,
// and without bootstrap files the node list is empty. The genesis source is only recorded here; no
// state is read or downloaded.
results::Result<Eth2NetworkMetadata, PresetMismatchError> loadEth2NetworkMetadata(
    const std::string& path, std::optional<Eth1Network> eth1Network, std::optional<DownloadInfo> downloadInfo,
    std::optional<std::string> genesisStateName) {
  const std::string genesisPath = path + "/genesis.ssz";
  const std::string configPath = path + "/config.yaml";
  Eth2NetworkMetadata md;
  md.eth1Network = eth1Network;
  try {
    if (isRegularFile(configPath)) {
      auto read = readRuntimeConfig(readWholeFile(configPath), configPath);
      const UnknownKeys& unknowns = read.second;
      // Unknown keys only cause a warning, so a config with constants this build does not know
      // still loads.
      if (!unknowns.empty()) SVP_WARN("Unknown constants in config file", ("unknowns", unknowns));
      md.cfg = std::move(read.first);
    }
    // Shared by the three files, so a record listed in several is kept once, at its first place.
    std::unordered_set<std::string> seen;
    for (const auto* name : {"/bootstrap_nodes.txt", "/bootstrap_nodes.yaml", "/boot_enr.yaml"}) {
      auto entries =
          std::string_view(name) == "/bootstrap_nodes.txt" ? readBootstrapNodes(path + name) : readBootEnr(path + name);
      // insert copies the entry into the set before the move empties it, so this order is
      // required.
      for (auto& e : entries)
        if (seen.insert(e).second) md.bootstrapNodes.push_back(std::move(e));
    }
    // Runs after the config is read and also on the defaults when there is no config file. A
    // broken rule becomes a PresetFileError, which getMetadataForNetwork logs before it exits.
    if (auto ok = checkForkConsistency(md.cfg); !ok) throw PresetFileError(configPath + ": " + toString(ok.error()));
  } catch (const PresetIncompatibleError& e) {
    return results::err(PresetMismatchError{e.presetBase()});
  }
  // Download information wins over a named embedded state, and that over genesis.ssz in the
  // directory; the file is ignored when either of the others is given. With none of the three, the
  // genesis kind keeps its default.
  if (downloadInfo) {
    md.genesis.kind = GenesisMetadataKind::BakedInUrl;
    md.genesis.url = downloadInfo->url;
    md.genesis.digest = downloadInfo->digest;
  } else if (genesisStateName) {
    md.genesis.kind = GenesisMetadataKind::BakedIn;
    md.genesis.networkName = *genesisStateName;
  } else if (isRegularFile(genesisPath)) {
    md.genesis.kind = GenesisMetadataKind::UserSuppliedFile;
    md.genesis.path = genesisPath;
  }
  return results::ok(std::move(md));
}

std::string toString(const GenesisStateError& e) {
  const std::string at = e.path.empty() ? std::string() : e.path + ": ";
  switch (e.kind) {
    // The detail is used without the path in front because the message from readWholeFile already
    // contains it.
    case GenesisStateErrorKind::Unreadable: return e.detail;
    case GenesisStateErrorKind::TooShort: return at + "too short for a beacon state";
    case GenesisStateErrorKind::NotABeaconState:
      return at + "not a beacon state of " + std::string(toString(e.fork)) + ": " + e.detail;
  }
  return at + "no genesis state";
}

// Reads the slot straight from the bytes first, because the fork, and with it the type to decode
// into, depends on it. cfg must belong to the state's own network: other fork epochs could select
// the wrong state type. Errors leave the path empty, as none is known here.
results::Result<Eth2Digest, GenesisStateError> genesisBlockRootOf(const RuntimeConfig& cfg,
                                                                  std::span<const uint8_t> state) {
  // Every fork's state opens with genesis_time, genesis_validators_root and
  // slot.
  constexpr size_t slotAt = 8 + 32;
  // The slot occupies bytes 40 to 47, so at least 48 bytes are needed before it may be read.
  if (state.size() < slotAt + 8) return results::err(GenesisStateError{GenesisStateErrorKind::TooShort, {}, {}, {}});
  Slot slot = 0;
  // SSZ integers are little-endian: bytes 20 01 followed by zeros give 0x0120, slot 288. The byte
  // is widened to Slot before the shift, since a shift by up to 56 bits would overflow an int.
  for (size_t i = 0; i < 8; ++i) slot |= Slot(state[slotAt + i]) << (8 * i);
  const ConsensusFork fork = consensusForkAtEpoch(cfg, epochOf(slot));
  // The lambda is compiled once for each fork, with f() a compile-time constant. It indexes the
  // alternatives of ForkedStates, whose order must therefore match the values of ConsensusFork.
  return withConsensusFork(fork, [&](auto f) -> results::Result<Eth2Digest, GenesisStateError> {
    using Hashed = std::variant_alternative_t<size_t(f()), ForkedStates>;
    // Several megabytes: on the heap.
    auto decoded = std::make_unique<decltype(Hashed::data)>();
    try {
      ssz_serialization::readSszValue(state, *decoded);
    } catch (const ssz_serialization::SszError& e) {
      return results::err(GenesisStateError{GenesisStateErrorKind::NotABeaconState, {}, fork, e.what()});
    }
    // A copy, so that filling in the root below leaves the decoded state as it was read.
    BeaconBlockHeader header = decoded->latest_block_header;
    // A state cannot contain its own root, so its latest header carries zeros there until the next
    // slot is processed. The block root is the hash of the header with the root filled in; hashing
    // it with the zeros would give a different digest.
    if (header.state_root == Eth2Digest{}) header.state_root = ssz_serialization::hashTreeRoot(*decoded);
    return results::ok(ssz_serialization::hashTreeRoot(header));
  });
}

// Adds the file to the errors of genesisBlockRootOf: a read failure becomes Unreadable, and other
// errors get the path that toString puts in front.
results::Result<Eth2Digest, GenesisStateError> genesisBlockRootOfFile(const RuntimeConfig& cfg,
                                                                      const std::string& path) {
  std::string bytes;
  try {
    bytes = readWholeFile(path);
  } catch (const streams::IOError& e) {
    return results::err(GenesisStateError{GenesisStateErrorKind::Unreadable, path, {}, e.what()});
  }
  auto root = genesisBlockRootOf(cfg, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!root) {
    GenesisStateError e = std::move(root).error();
    e.path = path;
    return results::err(std::move(e));
  }
  return root;
}

// Returns only on success; the failures handled here are logged and end the process with status 1.
// otherNames serves just the message about an unknown name and does not make those names loadable.
Eth2NetworkMetadata getMetadataForNetwork(const std::string& networkName,
                                          std::span<const std::string_view> otherNames) {
  // Only warns, and only for this exact spelling; the name then goes on like any other that is not
  // built in, as a directory.
  if (networkName == "holesky")
    SVP_WARN("https://blog.ethereum.org/2025/03/18/hoodi-holesky suggests migrating to Hoodi or Sepolia");
  // Built-in names match in any letter case and come before directories: a local directory called
  // mainnet is reached as ./mainnet. The path checks below use the name as typed, since file
  // systems may be case-sensitive.
  const std::string lower = utils::toLowerAscii(networkName);
  if (lower == "mainnet") return builtinNetworkMetadata(Eth1Network::mainnet);
  if (lower == "sepolia") return builtinNetworkMetadata(Eth1Network::sepolia);
  if (lower == "hoodi") return builtinNetworkMetadata(Eth1Network::hoodi);
  if (!isRegularFile(networkName + "/config.yaml")) {
    // Tells an existing directory without config.yaml from a name that matches nothing, so the
    // message fits the mistake.
    struct stat st {};
    if (::stat(networkName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      SVP_FATAL("config.yaml not found for network", ("networkName", networkName));
    } else {
      // Most likely a name mistyped: the names it could have been.
      std::string known = "mainnet, sepolia, hoodi";
      for (std::string_view n : otherNames) known += ", " + std::string(n);
      SVP_FATAL("Unknown network: --network takes a known name or a network directory holding config.yaml",
                ("networkName", networkName), ("knownNetworks", known));
    }
    std::exit(1);
  }
  // Only these two exception types are caught; others pass to the caller.
  try {
    auto md = loadEth2NetworkMetadata(networkName);
    if (md) return std::move(md).value();
    std::string reason = toString(md.error());
    SVP_FATAL("The selected network is not compatible with the current build", ("reason", reason));
  } catch (const streams::IOError& e) {
    std::string msg = e.what();
    SVP_FATAL("Cannot load network: IOError", ("msg", msg), ("networkName", networkName));
  } catch (const PresetFileError& e) {
    std::string msg = e.what();
    SVP_FATAL("Cannot load network: PresetFileError", ("msg", msg), ("networkName", networkName));
  }
  // Reached from the mismatch branch and from both handlers, after the reason has been logged.
  std::exit(1);
}

}  // namespace beacon_chain
