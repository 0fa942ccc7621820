/*
 * Turns the text of a network configuration file into a RuntimeConfig plus the names of keys
 * nobody consumed. The text is split into lines and gathered into a key-to-value map, with the
 * blob schedule collected in a second pass over the same lines. Each later step removes the keys
 * it handles: first restated preset constants, then config fields, then timing keys. What is left
 * in the map is returned as unknown. Range checks run on the finished values, so defaults are
 * checked as well as file input, and a value that cannot be read or breaks a rule ends the read
 * with an exception.
 */
#include "beacon_chain/spec/presets.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include "beacon_chain/spec/datatypes/phase0.hpp"
#include "uint256/io.hpp"
#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "utils/byteutils.hpp"
#include "utils/hexdigits.hpp"

namespace beacon_chain {

std::string presetIncompatibleText(std::string_view presetBase) {
  return "The preset of this configuration is not supported by this build: " + std::string(presetBase);
}

// The message is built while presetBase still holds its text: the base class is initialized before
// the member that moves from it.
PresetIncompatibleError::PresetIncompatibleError(std::string presetBase)
    : CatchableError(presetIncompatibleText(presetBase)), presetBase_(std::move(presetBase)) {}

const RuntimeConfig defaultRuntimeConfig{};

// Orders by descending epoch: entries at 100, 300 and 200 sort to 300, 200, 100. The blob limit
// takes no part, so entries with the same epoch compare equal.
int cmpBlobParameters(const BlobParameters& x, const BlobParameters& y) {
  if (x.EPOCH == y.EPOCH) return 0;
  return x.EPOCH > y.EPOCH ? -1 : 1;
}

namespace {

using utils::stripBlanks;
using utils::stripLeadingBlanks;
// Without a '#', find gives npos and the whole line is kept. Quotes get no special treatment, so a
// '#' inside a quoted value also starts a comment.
std::string_view beforeComment(std::string_view line) { return line.substr(0, line.find('#')); }

// ---------------------------------------------------------------------------
// Value readers: none when the text cannot be read.

results::Opt<uint64_t> parseU64(std::string_view s) {
  // A key with nothing after the colon reads as 0 rather than as an error.
  if (s.empty()) return results::ok(uint64_t{0});
  // Only a lowercase 0x prefix with something behind it is taken as hex. A bare "0x" falls through
  // to the decimal path and is refused there at the 'x'.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    uint64_t v = 0;
    size_t i = 2, digits = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') continue;
      int d = utils::hexDigitValue(s[i]);
      if (d < 0) break;
      // A digit shifted out of 64 bits would silently change the value.
      if (v >> 60 != 0) return results::none();
      v = (v << 4) | uint64_t(d);
      ++digits;
    }
    // Underscores alone are not a number, and stopping before the end means that a foreign
    // character was met.
    if (digits == 0 || i != s.size()) return results::none();
    return results::ok(v);
  }
  size_t i = 0;
  if (s[0] == '+') i = 1;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return results::none();
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // An underscore is skipped only after a digit or another underscore: "1_000" and "1__0" are
    // read, "_1" is not.
    if (c == '_' && i > 0 && ((s[i - 1] >= '0' && s[i - 1] <= '9') || s[i - 1] == '_')) continue;
    if (c < '0' || c > '9') return results::none();
    // A failed push refuses the whole number, so a value that does not fit never comes back
    // shortened.
    if (!utils::Base10::pushDigit(v, unsigned(c - '0'))) return results::none();
  }
  return results::ok(v);
}

results::Opt<uint16_t> parseU16(std::string_view s) {
  auto v = parseU64(s);
  if (!v || *v > 0xffff) return results::none();
  return results::ok(uint16_t(*v));
}

// Optional 0x/0X, then the first 8 hex digits; anything after them is ignored.
bool parseVersion(std::string_view s, ssz_serialization::FixedBytes<4>& out) {
  // Cleared first, so bytes from an earlier use cannot remain when the text is refused.
  out = {};
  try {
    utils::hexToByteArray(s, out.data);
    return true;
  } catch (const results::ValueError&) {
    return false;
  }
}

// Optional 0x/0X, then exactly 40 hex digits.
bool parseAddress(std::string_view s, Address& out) {
  try {
    utils::hexToByteArrayStrict(s, out.data);
    return true;
  } catch (const results::ValueError&) {
    return false;
  }
}

// Decimal digits; blanks and underscores after a digit are skipped. Values of
// 2^256 and above are refused rather than reduced.
bool parseTotalDifficulty(std::string_view s, UInt256& out) {
  // This is (2^256 - 1) / 10 rounded down, and 2^256 - 1 ends in 5. Before each step, v above this
  // value, or equal to it with a digit over 5, would pass 2^256. Being static, it is parsed just
  // once.
  static const UInt256 maxDiv10 =
      uint256::parse<256>("11579208923731619542357098500868790785326998466564056403945758400791312963993");
  if (s.size() >= 2 && s[0] == '0' && ((s[1] | 0x20) == 'x' || (s[1] | 0x20) == 'o' || (s[1] | 0x20) == 'b'))
    return false;
  UInt256 v(0);
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (maxDiv10 < v || (v == maxDiv10 && d > 5)) return false;
    // Multiplies by ten through shifts, 8v + 2v, then adds the digit. The guard above has already
    // ruled out wrapping.
    v = (v << 3) + (v << 1) + UInt256(d);
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '_')) ++i;
  }
  out = v;
  return true;
}

// Removes every leading and trailing quote of either kind, without requiring them to match:
// '"mainnet' and "mainnet" give the same text.
std::string stripQuotes(std::string_view s) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// On failure out keeps its former value; the caller is expected to look at the result and throw.
bool readField(std::string_view s, uint64_t& out) {
  auto v = parseU64(s);
  if (v) out = *v;
  return v.isOk();
}
bool readField(std::string_view s, std::string& out) {
  out = stripQuotes(s);
  return true;
}
bool readField(std::string_view s, UInt256& out) { return parseTotalDifficulty(s, out); }
bool readField(std::string_view s, Version& out) { return parseVersion(s, out); }
bool readField(std::string_view s, Address& out) { return parseAddress(s, out); }
// TERMINAL_BLOCK_HASH is an ignored key: no file value ever reaches it.
bool readField(std::string_view, Eth2Digest&) { return false; }

// ---------------------------------------------------------------------------
// Constants of the built-in preset a file may restate but not change.

enum class PresetCmp : uint8_t { Equal, Low8Equal, AtMost };
// A domain constant is compared as four bytes, the required value first and three zeros after it.
// The others are compared as numbers in the way cmp says.
struct PresetConstant {
  std::string_view name;
  bool isDomain;
  uint64_t required;  // the value, or the first byte of a domain type
  PresetCmp cmp = PresetCmp::Equal;
};

constexpr PresetConstant presetConstants[] = {
    {"BLS_WITHDRAWAL_PREFIX", false, 0, PresetCmp::Low8Equal},
    {"MAX_COMMITTEES_PER_SLOT", false, MAX_COMMITTEES_PER_SLOT},
    {"TARGET_COMMITTEE_SIZE", false, TARGET_COMMITTEE_SIZE},
    {"MAX_VALIDATORS_PER_COMMITTEE", false, MAX_VALIDATORS_PER_COMMITTEE},
    {"SHUFFLE_ROUND_COUNT", false, SHUFFLE_ROUND_COUNT},
    {"HYSTERESIS_QUOTIENT", false, 4},
    {"HYSTERESIS_DOWNWARD_MULTIPLIER", false, 1},
    {"HYSTERESIS_UPWARD_MULTIPLIER", false, 5},
    {"MIN_DEPOSIT_AMOUNT", false, 1000000000},
    {"MAX_EFFECTIVE_BALANCE", false, 32000000000},
    {"EFFECTIVE_BALANCE_INCREMENT", false, 1000000000},
    {"MIN_ATTESTATION_INCLUSION_DELAY", false, 1},
    {"SLOTS_PER_EPOCH", false, SLOTS_PER_EPOCH},
    {"MIN_SEED_LOOKAHEAD", false, 1},
    {"MAX_SEED_LOOKAHEAD", false, 4},
    {"EPOCHS_PER_ETH1_VOTING_PERIOD", false, EPOCHS_PER_ETH1_VOTING_PERIOD},
    {"SLOTS_PER_HISTORICAL_ROOT", false, SLOTS_PER_HISTORICAL_ROOT},
    {"MIN_EPOCHS_TO_INACTIVITY_PENALTY", false, 4},
    {"EPOCHS_PER_HISTORICAL_VECTOR", false, EPOCHS_PER_HISTORICAL_VECTOR},
    {"EPOCHS_PER_SLASHINGS_VECTOR", false, EPOCHS_PER_SLASHINGS_VECTOR},
    {"HISTORICAL_ROOTS_LIMIT", false, 16777216},
    {"VALIDATOR_REGISTRY_LIMIT", false, 1099511627776},
    {"BASE_REWARD_FACTOR", false, 64},
    {"WHISTLEBLOWER_REWARD_QUOTIENT", false, 512},
    {"PROPOSER_REWARD_QUOTIENT", false, 8},
    {"INACTIVITY_PENALTY_QUOTIENT", false, INACTIVITY_PENALTY_QUOTIENT},
    {"MIN_SLASHING_PENALTY_QUOTIENT", false, MIN_SLASHING_PENALTY_QUOTIENT},
    {"PROPORTIONAL_SLASHING_MULTIPLIER", false, PROPORTIONAL_SLASHING_MULTIPLIER},
    {"MAX_PROPOSER_SLASHINGS", false, 16},
    {"MAX_ATTESTER_SLASHINGS", false, 2},
    {"MAX_ATTESTATIONS", false, MAX_ATTESTATIONS},
    {"MAX_DEPOSITS", false, 16},
    {"MAX_VOLUNTARY_EXITS", false, 16},
    {"TARGET_AGGREGATORS_PER_COMMITTEE", false, 16},
    {"DOMAIN_BEACON_PROPOSER", true, 0},
    {"DOMAIN_BEACON_ATTESTER", true, 1},
    {"DOMAIN_RANDAO", true, 2},
    {"DOMAIN_DEPOSIT", true, 3},
    {"DOMAIN_VOLUNTARY_EXIT", true, 4},
    {"DOMAIN_SELECTION_PROOF", true, 5},
    {"DOMAIN_AGGREGATE_AND_PROOF", true, 6},
    {"DOMAIN_SYNC_COMMITTEE", true, 7},
    {"DOMAIN_SYNC_COMMITTEE_SELECTION_PROOF", true, 8},
    {"DOMAIN_CONTRIBUTION_AND_PROOF", true, 9},
    {"MAX_PAYLOAD_SIZE", false, 10485760},
    {"GOSSIP_MAX_SIZE", false, 10485760},
    {"MAX_CHUNK_SIZE", false, 10485760},
    {"MESSAGE_DOMAIN_INVALID_SNAPPY", true, 0},
    {"MESSAGE_DOMAIN_VALID_SNAPPY", true, 1},
    {"ATTESTATION_SUBNET_COUNT", false, 64},
    {"ATTESTATION_SUBNET_EXTRA_BITS", false, 0},
    {"ATTESTATION_SUBNET_PREFIX_BITS", false, 6},
    {"MAX_REQUEST_BLOCKS_DENEB", false, 128},
    {"MAX_REQUEST_PAYLOADS", false, 128},
    {"MAX_REQUEST_INCLUSION_LIST", false, 16, PresetCmp::AtMost},
    {"MIN_SLOTS_FOR_INCLUSION_LISTS_REQUESTS", false, 1},
    {"PROPOSER_SCORE_BOOST", false, 40},
    {"REORG_PARENT_WEIGHT_THRESHOLD", false, 160},
};

// The last two keys carry their indentation because readPairs stores keys exactly as written up to
// the colon. These spellings are the list entries that readBlobSchedule handles itself; with other
// indentation the key would end up among the unknown ones.
constexpr std::string_view ignoredValues[] = {"TERMINAL_BLOCK_HASH", "TTFB_TIMEOUT", "RESP_TIMEOUT",
                                              "    MAX_BLOBS_PER_BLOCK", "  - EPOCH"};

bool isIgnored(std::string_view key) {
  return std::find(std::begin(ignoredValues), std::end(ignoredValues), key) != std::end(ignoredValues);
}

// Accepts \n, \r and \r\n as line ends, the pair counting once so that line numbers stay right.
// The text after the last break is always added: "A: 1\n" gives two lines, the second empty, and
// empty content gives one.
std::vector<std::string_view> splitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' || content[i] == '\n') {
      lines.push_back(content.substr(start, i - start));
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back(content.substr(start));
  return lines;
}

// Looks at the first character only, so a line that starts with blanks is not skipped, even when
// just a comment follows.
bool isSkipped(std::string_view line) { return line.empty() || line.front() == '#'; }

// Holds the state of a single read. Steps communicate through values_, taking out what they
// recognize, so their order in run decides what counts as unknown.
class Reader {
 public:
  Reader(std::string_view content, std::string_view path) : path_(path), lines_(splitLines(content)) {}

  std::pair<RuntimeConfig, UnknownKeys> run() {
    RuntimeConfig cfg = defaultRuntimeConfig;
    // Has to come first: it proves that each line not skipped has exactly one colon, which the
    // second pass takes for granted.
    readPairs();
    auto schedule = readBlobSchedule();
    // Being stable, the sort leaves entries with the same epoch in file order.
    std::stable_sort(schedule.begin(), schedule.end(),
                     [](const auto& a, const auto& b) { return cmpBlobParameters(a, b) < 0; });
    // Runs before the preset name is compared, so a file for another preset that restates a
    // differing constant fails with PresetFileError, not PresetIncompatibleError.
    checkPresetConstants();
    readFields(cfg, std::move(schedule));
    // If the file leaves PRESET_BASE out, the default value is what gets compared.
    if (cfg.PRESET_BASE != ssz_serialization::presetName) throw PresetIncompatibleError(cfg.PRESET_BASE);
    checkTimeParams(cfg.timeParams);
    checkBothSlotKeys(cfg.timeParams);
    checkRanges(cfg);
    UnknownKeys unknowns;
    unknowns.reserve(values_.size());
    // The map is unordered, so the unknown keys come back in no particular order.
    for (auto& [k, v] : values_) unknowns.push_back(k);
    return {std::move(cfg), std::move(unknowns)};
  }

 private:
  std::string prefix(size_t line) const { return std::string(path_) + "(" + std::to_string(line) + ") "; }

  void store(std::string_view key, std::string_view value) {
    // A repeated key overwrites the earlier value, so the last one in the file wins. The value is
    // stripped of blanks here, the key is not.
    if (!isIgnored(key)) values_[std::string(key)] = std::string(stripBlanks(value));
  }

  void readPairs() {
    for (size_t n = 0; n < lines_.size(); ++n) {
      std::string_view line = lines_[n];
      if (isSkipped(line)) continue;
      line = beforeComment(line);
      size_t colon = line.find(':');
      // A second colon is refused as well, so a value cannot contain one unless it stands after a
      // '#'.
      if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos)
        throw PresetFileError(prefix(n + 1) +
                              "Invalid syntax: A preset file should include only assignments in the form "
                              "'ConstName: Value'");
      store(line.substr(0, colon), line.substr(colon + 1));
    }
  }

  // Unlike readPairs, this gets a line stripped of blanks, so an indented key is also stored under
  // its plain name. Lines already stored unindented are simply written again with the same value.
  void pairRule(std::string_view stripped) {
    size_t colon = stripped.find(':');
    store(stripped.substr(0, colon), stripped.substr(colon + 1));
  }

  // A small state machine: the header line opens the list, "- EPOCH:" starts an entry, and the
  // first unindented line that is no entry line closes it. The entry being built is added only
  // when the next one starts or the list ends, because its limit may follow on a later line.
  std::vector<BlobParameters> readBlobSchedule() {
    std::vector<BlobParameters> list;
    bool inList = false, pending = false;
    BlobParameters entry;
    auto readEntryValue = [&](std::string_view rest, size_t line, std::string_view name, uint64_t& out) {
      // The callers matched a prefix that ends in a colon, so find always succeeds here.
      std::string_view text = stripBlanks(rest.substr(rest.find(':') + 1));
      auto v = parseU64(text);
      if (!v) throw PresetFileError(prefix(line) + "Unable to parse " + std::string(name) + ": " + std::string(text));
      out = *v;
    };
    for (size_t n = 0; n < lines_.size(); ++n) {
      if (isSkipped(lines_[n])) continue;
      std::string_view remainder = beforeComment(lines_[n]);
      std::string_view stripped = stripBlanks(remainder);
      if (stripped == "BLOB_SCHEDULE:") {
        inList = true;
        continue;
      }
      if (!inList) {
        pairRule(stripped);
        continue;
      }
      std::string_view rest = stripLeadingBlanks(remainder);
      if (rest.starts_with("- EPOCH:")) {
        if (pending) list.push_back(entry);
        // Resetting keeps the previous entry's blob limit from leaking into an entry that gives
        // none.
        entry = {};
        pending = true;
        readEntryValue(rest, n + 1, "EPOCH", entry.EPOCH);
      } else if (rest.starts_with("MAX_BLOBS_PER_BLOCK:")) {
        readEntryValue(rest, n + 1, "MAX_BLOBS_PER_BLOCK", entry.MAX_BLOBS_PER_BLOCK);
      } else if (!remainder.empty() && (remainder.front() == ' ' || remainder.front() == '\t')) {
        // another indented line inside the list
      } else {
        // The closing line is an ordinary assignment, so after saving the last entry it is stored
        // like any line outside the list.
        if (pending) list.push_back(entry);
        inList = pending = false;
        entry = {};
        pairRule(stripped);
      }
    }
    if (inList && pending) list.push_back(entry);
    return list;
  }

  // Removes and returns the value of `key`, if the file set it.
  results::Opt<std::string> take(std::string_view key) {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return results::none();
    std::string v = std::move(it->second);
    values_.erase(it);
    return results::ok(std::move(v));
  }
  bool has(std::string_view key) const { return values_.contains(std::string(key)); }

  void checkPresetConstants() {
    for (const auto& c : presetConstants) {
      auto it = values_.find(std::string(c.name));
      if (it == values_.end()) continue;
      // Refers into the map, so the entry may be erased only after the error text has been built
      // from it.
      const std::string& text = it->second;
      std::string name(c.name);
      std::string required;
      bool matches;
      if (c.isDomain) {
        DomainType d;
        if (!parseVersion(text, d)) throw PresetFileError("Unable to parse " + name);
        matches = d == DomainType{{uint8_t(c.required), 0, 0, 0}};
        required = "[" + std::to_string(c.required) + ", 0, 0, 0]";
      } else {
        auto v = parseU64(text);
        if (!v) throw PresetFileError("Unable to parse " + name);
        // Low8Equal compares just the lowest byte. AtMost lets a file lower the value: with 16
        // required, 12 passes and 17 throws.
        matches = c.cmp == PresetCmp::Low8Equal ? (*v & 0xff) == c.required
                  : c.cmp == PresetCmp::AtMost  ? *v <= c.required
                                                : *v == c.required;
        required = std::to_string(c.required);
      }
      if (!matches)
        throw PresetFileError("Cannot override config (required: " + name +
                              (c.cmp == PresetCmp::AtMost ? " `<=` " : " == ") + required + " - config: " + name + "=" +
                              text + ")");
      values_.erase(it);
    }
  }

  void readFields(RuntimeConfig& cfg, std::vector<BlobParameters> schedule) {
    // Values no longer know which line they came from, so errors from here on carry the number of
    // the last line instead.
    const std::string lastLine = prefix(lines_.size());
    serialization::forEachField(cfg, [&](const auto& desc, auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (std::is_same_v<M, TimeParams>) {
        // The timing values are separate keys in the file, read by readTimeKeys; the name of the
        // group itself is not accepted as a key.
        if (has(desc.name)) throw PresetFileError(lastLine + "Unable to parse timeParams");
      } else if constexpr (std::is_same_v<M, std::vector<BlobParameters>>) {
        // Replaces the default schedule even when the file has none, leaving it empty. The key is
        // then taken so that the header line stored by readPairs does not show up as unknown.
        member = std::move(schedule);
        (void)take(desc.name);
      } else {
        auto text = take(desc.name);
        if (text && !readField(*text, member))
          throw PresetFileError(lastLine + "Unable to parse " + std::string(desc.name));
      }
    });
    readTimeKeys(cfg.timeParams, lastLine);
  }

  void readTimeKeys(TimeParams& tp, const std::string& lastLine) {
    // SLOT_DURATION_MS wins over SECONDS_PER_SLOT. When both are present, the second stays in the
    // map for checkBothSlotKeys to compare.
    if (auto ms = take("SLOT_DURATION_MS")) {
      auto v = parseU64(*ms);
      if (!v) throw PresetFileError(lastLine + "Unable to parse SLOT_DURATION_MS");
      // The duration is kept in nanoseconds as int64_t. 9223372036854 ms is the largest count
      // whose product with 1,000,000 still fits; the limit for seconds below follows the same
      // reasoning.
      if (*v > 9223372036854ULL) throw PresetFileError(lastLine + "Too large SLOT_DURATION_MS");
      tp.SLOT_DURATION = Duration(int64_t(*v) * 1'000'000);
    } else if (has("SECONDS_PER_SLOT")) {
      auto v = parseU64(*take("SECONDS_PER_SLOT"));
      if (!v) throw PresetFileError(lastLine + "Unable to parse SECONDS_PER_SLOT");
      if (*v > 9223372036ULL) throw PresetFileError(lastLine + "Too large SECONDS_PER_SLOT");
      tp.SLOT_DURATION = Duration(int64_t(*v) * 1'000'000'000);
    }
    serialization::forEachField(tp, [&](const auto& desc, uint16_t& member) {
      if (auto text = take(desc.name)) {
        auto v = parseU16(*text);
        if (!v) throw PresetFileError(lastLine + "Unable to parse " + std::string(desc.name));
        member = *v;
      }
    });
  }

  // Both bounds are inclusive.
  static void checkIn(std::string_view name, uint64_t value, uint64_t low, uint64_t high) {
    if (value < low || value > high)
      throw PresetFileError("Cannot override config (required: " + std::string(name) + " `in` " + std::to_string(low) +
                            " .. " + std::to_string(high) + " - config: " + std::string(name) + "=" +
                            std::to_string(value) + ")");
  }
  static void checkEq(std::string_view name, uint64_t value, uint64_t required) {
    if (value != required)
      throw PresetFileError("Cannot override config (required: " + std::string(name) +
                            " == " + std::to_string(required) + " - config: " + std::string(name) + "=" +
                            std::to_string(value) + ")");
  }

  // Each deadline uses an earlier one as its lower bound, so they cannot run backwards: with
  // ATTESTATION_DUE_BPS at 3333, an AGGREGATE_DUE_BPS of 3000 throws. The sync message and
  // contribution deadlines must equal their attestation and aggregate counterparts.
  static void checkTimeParams(const TimeParams& t) {
    checkIn("SLOT_DURATION_MS", uint64_t(t.SLOT_DURATION.value / 1'000'000), 1000, 9223372036000ULL);
    checkIn("PROPOSER_REORG_CUTOFF_BPS", t.PROPOSER_REORG_CUTOFF_BPS, 0, 9999);
    checkIn("ATTESTATION_DUE_BPS", t.ATTESTATION_DUE_BPS, t.PROPOSER_REORG_CUTOFF_BPS, 9999);
    checkIn("AGGREGATE_DUE_BPS", t.AGGREGATE_DUE_BPS, t.ATTESTATION_DUE_BPS, 9999);
    checkEq("SYNC_MESSAGE_DUE_BPS", t.SYNC_MESSAGE_DUE_BPS, t.ATTESTATION_DUE_BPS);
    checkEq("CONTRIBUTION_DUE_BPS", t.CONTRIBUTION_DUE_BPS, t.AGGREGATE_DUE_BPS);
    checkIn("ATTESTATION_DUE_BPS_GLOAS", t.ATTESTATION_DUE_BPS_GLOAS, t.PROPOSER_REORG_CUTOFF_BPS, 9999);
    checkIn("AGGREGATE_DUE_BPS_GLOAS", t.AGGREGATE_DUE_BPS_GLOAS, t.ATTESTATION_DUE_BPS_GLOAS, 9999);
    checkEq("SYNC_MESSAGE_DUE_BPS_GLOAS", t.SYNC_MESSAGE_DUE_BPS_GLOAS, t.ATTESTATION_DUE_BPS_GLOAS);
    checkEq("CONTRIBUTION_DUE_BPS_GLOAS", t.CONTRIBUTION_DUE_BPS_GLOAS, t.AGGREGATE_DUE_BPS_GLOAS);
    checkIn("PAYLOAD_DUE_BPS", t.PAYLOAD_DUE_BPS, t.AGGREGATE_DUE_BPS_GLOAS, 9999);
    checkIn("PAYLOAD_ATTESTATION_DUE_BPS", t.PAYLOAD_ATTESTATION_DUE_BPS, t.PAYLOAD_DUE_BPS, 9999);
    checkIn("INCLUSION_LIST_DUE_BPS", t.INCLUSION_LIST_DUE_BPS, 0, 9999);
  }

  // Finds something only when the file set both slot keys, as readTimeKeys has otherwise taken
  // SECONDS_PER_SLOT. It must run after that step, or the key would be gone from its fallback
  // path.
  void checkBothSlotKeys(const TimeParams& t) {
    auto text = take("SECONDS_PER_SLOT");
    if (!text) return;
    auto v = parseU64(*text);
    if (!v) throw PresetFileError("Unable to parse SECONDS_PER_SLOT");
    // Whole seconds, rounded down: 12000 ms is held as 12,000,000,000 ns and gives 12, so
    // SECONDS_PER_SLOT must then be 12.
    uint64_t seconds = uint64_t(t.SLOT_DURATION.value / 1'000'000'000);
    if (*v != seconds)
      throw PresetFileError("Cannot override config (required: SECONDS_PER_SLOT == " + std::to_string(seconds) +
                            " - config: SECONDS_PER_SLOT=" + *text + ")");
  }

  static void checkRanges(const RuntimeConfig& c) {
    constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();
    checkIn("CONFIRMATION_BYZANTINE_THRESHOLD", c.CONFIRMATION_BYZANTINE_THRESHOLD, 0, 25);
    // With the top of the range at the type's maximum, the only value this refuses is zero; the
    // same goes for MIN_TRANSACTION_GAS.
    checkIn("EPOCHS_PER_SUBNET_SUBSCRIPTION", c.EPOCHS_PER_SUBNET_SUBSCRIPTION, 1, u64max);
    checkIn("MAXIMUM_GOSSIP_CLOCK_DISPARITY", c.MAXIMUM_GOSSIP_CLOCK_DISPARITY, 0, 9223372036854ULL);
    checkIn("SUBNETS_PER_NODE", c.SUBNETS_PER_NODE, 0, 64);
    auto atMost = [](std::string_view name, uint64_t value) {
      if (value > MAX_BLOBS_PER_BLOCK_LIMIT)
        throw PresetFileError("Cannot override config (required: " + std::string(name) +
                              " `<=` 4096 - config: " + std::string(name) + "=" + std::to_string(value) + ")");
    };
    atMost("MAX_BLOBS_PER_BLOCK_ELECTRA", c.MAX_BLOBS_PER_BLOCK_ELECTRA);
    for (const auto& e : c.BLOB_SCHEDULE) atMost("BLOB_SCHEDULE.MAX_BLOBS_PER_BLOCK", e.MAX_BLOBS_PER_BLOCK);
    checkIn("MIN_TRANSACTION_GAS", c.MIN_TRANSACTION_GAS, 1, u64max);
  }

  std::string_view path_;
  // Views into the caller's text, not copies, so that text has to outlive the Reader.
  std::vector<std::string_view> lines_;
  std::unordered_map<std::string, std::string> values_;
};

}  // namespace

// The Reader is a temporary that lives until run returns, and a new one is made per call, so no
// keys carry over between files. The path is used only in error messages.
std::pair<RuntimeConfig, UnknownKeys> readRuntimeConfig(std::string_view fileContent, std::string_view path) {
  return Reader(fileContent, path).run();
}

}  // namespace beacon_chain
