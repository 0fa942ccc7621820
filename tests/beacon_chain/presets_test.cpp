// The configuration reader: its line format, value readers, blob schedule,
// preset checks and range checks, with the exact messages a user sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "beacon_chain/spec/presets.hpp"
#include "uint256/io.hpp"

using namespace beacon_chain;

namespace {

// Passes small configuration texts to readRuntimeConfig under the fixed name cfg.yaml and checks
// what comes back: the record, the keys it did not know, or the error. Accepted texts go through
// read, which lets an exception reach the calling test; refused texts go through errorOf, which
// turns the exception into text. Most checks are tables whose rows are parsed independently, so a
// row can be added or moved without affecting the others. Settings that a text does not give are
// expected at their values in defaultRuntimeConfig.
RuntimeConfig read(std::string_view text, UnknownKeys* unknowns = nullptr) {
  auto [cfg, u] = readRuntimeConfig(text, "cfg.yaml");
  // Replaces the caller's list instead of appending to it, so one variable can serve several
  // reads.
  if (unknowns) *unknowns = u;
  return cfg;
}

// Puts the exception's type name before its message, so a single string comparison checks both the
// kind of error and its exact wording. A text that is accepted gives "no error", which then shows
// up as a mismatch in the table. An exception of an unrelated type is not caught and fails the
// test.
std::string errorOf(std::string_view text) {
  try {
    readRuntimeConfig(text, "cfg.yaml");
  } catch (const PresetFileError& e) {
    return std::string("PresetFileError: ") + e.what();
  } catch (const PresetIncompatibleError& e) {
    return std::string("PresetIncompatibleError: ") + e.what();
  }
  return "no error";
}

// Works on its own copy. Comparing sorted lists keeps the tests independent of the order in which
// the reader returns unknown keys.
UnknownKeys sorted(UnknownKeys u) {
  std::sort(u.begin(), u.end());
  return u;
}

TEST(RuntimeConfigReader, EmptyAndCommentOnlyFilesGiveTheDefaults) {
  for (std::string_view text : {"", "# only\n#comments\n", "\n\n\r\n"}) {
    // The stale entry must be gone after the read, which shows that an empty result really came
    // from the reader.
    UnknownKeys u{"x"};
    EXPECT_EQ(read(text, &u), defaultRuntimeConfig) << text;
    EXPECT_TRUE(u.empty());
  }
  // the default record passes every check, and restating preset constants with
  // their required values changes nothing
  UnknownKeys u;
  // A preset constant is compared by value, not by spelling: 0x20 is the required 32. The request
  // limit is only an upper bound, so 8 passes, yet the record stays equal to the default because
  // the given number is not stored. Quotes around the preset name are removed before it is
  // compared.
  EXPECT_EQ(read("SLOTS_PER_EPOCH: 0x20\nDOMAIN_SYNC_COMMITTEE: 0x07000000\nBLS_WITHDRAWAL_PREFIX: 256\n"
                 "MAX_REQUEST_INCLUSION_LIST: 8\nPRESET_BASE: \"mainnet\"\n",
                 &u),
            defaultRuntimeConfig);
  EXPECT_TRUE(u.empty());
}

TEST(RuntimeConfigReader, ValuesAndLineForms) {
  // Integers may have underscores, a plus sign or a 0x prefix, and an empty value reads as 0.
  // Leading hex zeros do not count towards the width, so seventeen digits ending in 1 still give
  // 1. When a key is repeated, the last value wins.
  struct Case {
    std::string_view text;
    // A predicate lets each row look at the fields it concerns. Rows that expect a default prove
    // that a line was accepted without effect: the timeout and terminal block hash keys are
    // ignored with their values unread, as "x y" shows, and a space before the colon makes a
    // different, unknown key.
    std::function<bool(const RuntimeConfig&)> check;
  } cases[] = {
      {"ALTAIR_FORK_EPOCH:5", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 5; }},
      {"ALTAIR_FORK_EPOCH:    5   # five", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 5; }},
      {"ALTAIR_FORK_EPOCH:", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 0; }},
      {"ALTAIR_FORK_EPOCH: 1_000", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 1000; }},
      {"ALTAIR_FORK_EPOCH: 1_000_", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 1000; }},
      {"ALTAIR_FORK_EPOCH: +5", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 5; }},
      {"ALTAIR_FORK_EPOCH: 0x_ff", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 255; }},
      {"ALTAIR_FORK_EPOCH: 0xffffffffffffffff",
       [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == ~uint64_t{0}; }},
      {"ALTAIR_FORK_EPOCH: 0x00000000000000001", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 1; }},
      {"ALTAIR_FORK_EPOCH: 18446744073709551615",
       [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == ~uint64_t{0}; }},
      {"ALTAIR_FORK_EPOCH: 1\nALTAIR_FORK_EPOCH: 2", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 2; }},
      {"ALTAIR_FORK_EPOCH: 1\rBELLATRIX_FORK_EPOCH: 2\r\nCAPELLA_FORK_EPOCH: 3",
       [](const RuntimeConfig& c) {
         // A lone carriage return must end a line just as CR LF does. Otherwise the first two
         // assignments would form one line with two colons, which is a syntax error.
         return c.ALTAIR_FORK_EPOCH == 1 && c.BELLATRIX_FORK_EPOCH == 2 && c.CAPELLA_FORK_EPOCH == 3;
       }},
      {"ALTAIR_FORK_VERSION: 0X0A0b0c0D99",
       [](const RuntimeConfig& c) { return c.ALTAIR_FORK_VERSION == versionOf(10, 11, 12, 13); }},
      {"DEPOSIT_CONTRACT_ADDRESS: 00000000219ab540356cBB839Cbe05303d7705Fa",
       [](const RuntimeConfig& c) {
         // The 0x prefix is optional for byte values and digit case does not matter. Four zero
         // bytes come first, so index 4 holds 0x21 and index 19 the final 0xfa; checking both
         // catches shifted or reversed bytes.
         return c.DEPOSIT_CONTRACT_ADDRESS.data[4] == 0x21 && c.DEPOSIT_CONTRACT_ADDRESS.data[19] == 0xfa;
       }},
      {"TERMINAL_TOTAL_DIFFICULTY: 58_750 000000000000000000",
       [](const RuntimeConfig& c) {
         // Underscores and inner spaces are dropped, leaving 58750 followed by eighteen zeros. The
         // result needs more than 64 bits, so the expected value is parsed from text as well.
         return c.TERMINAL_TOTAL_DIFFICULTY == uint256::parse<256>("58750000000000000000000");
       }},
      {"TERMINAL_TOTAL_DIFFICULTY:", [](const RuntimeConfig& c) { return c.TERMINAL_TOTAL_DIFFICULTY == UInt256(0); }},
      {"TERMINAL_TOTAL_DIFFICULTY: "
       "115792089237316195423570985008687907853269984665640564039457584007913129639935",
       [](const RuntimeConfig& c) { return c.TERMINAL_TOTAL_DIFFICULTY == ~UInt256(0); }},
      {"CONFIG_NAME: '\"odd\"''", [](const RuntimeConfig& c) { return c.CONFIG_NAME == "odd"; }},
      {"TERMINAL_BLOCK_HASH: 0x01\nTTFB_TIMEOUT: x y\nRESP_TIMEOUT: 1",
       [](const RuntimeConfig& c) { return c == defaultRuntimeConfig; }},
      {"SLOT_DURATION_MS: 6000\nSECONDS_PER_SLOT: 6",
       [](const RuntimeConfig& c) { return c.timeParams.SLOT_DURATION == orvane::Duration(6'000'000'000); }},
      {"SECONDS_PER_SLOT: 2",
       [](const RuntimeConfig& c) { return c.timeParams.SLOT_DURATION == orvane::Duration(2'000'000'000); }},
      {"MAX_REQUEST_INCLUSION_LIST: 8", [](const RuntimeConfig& c) { return c.MAX_REQUEST_INCLUSION_LIST == 16; }},
      {"  ALTAIR_FORK_EPOCH: 7", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == 7; }},
      {"ALTAIR_FORK_EPOCH : 7", [](const RuntimeConfig& c) { return c.ALTAIR_FORK_EPOCH == FAR_FUTURE_EPOCH; }},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg;
    // Stops at a throwing row, because cfg would then be unassigned by the read and the predicate
    // would say nothing about the text.
    ASSERT_NO_THROW(cfg = read(c.text)) << c.text;
    EXPECT_TRUE(c.check(cfg)) << c.text;
  }
}

TEST(RuntimeConfigReader, UnknownKeysAreReturned) {
  UnknownKeys u;
  read("FOO: 1\nALTAIR_FORK_EPOCH : 3\n  BELLATRIX_FORK_EPOCH: 4\nTTFB_TIMEOUT: 5\nFOO: 2\n", &u);
  // Key spelling is kept exactly, including the spaces that made it unknown. Leading spaces are
  // forgiven at the very start of the text, as a row above shows, but not on a later line. FOO
  // appears twice and is reported once, and the ignored timeout key is not reported.
  EXPECT_EQ(sorted(u), (UnknownKeys{"  BELLATRIX_FORK_EPOCH", "ALTAIR_FORK_EPOCH ", "FOO"}));
}

TEST(RuntimeConfigReader, Errors) {
  const std::string syntax =
      "Invalid syntax: A preset file should include only assignments in the form 'ConstName: Value'";
  std::string fortyLines;
  for (int i = 0; i < 39; ++i) fortyLines += "# line\n";
  fortyLines = "ALTAIR_FORK_EPOCH: x\n" + fortyLines;
  // Messages with a line number arise while lines are being read; those without one come from
  // checks made after the reading. The large time limits follow from a signed 64-bit nanosecond
  // count, whose maximum is 9223372036854775807: 9223372036854 ms fits and 9223372036855 ms does
  // not, and likewise 9223372037 s is too large.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"A: 1\n   \n", "PresetFileError: cfg.yaml(2) " + syntax},
      {"A: 1\n # indented comment", "PresetFileError: cfg.yaml(2) " + syntax},
      {"A: 1: 2", "PresetFileError: cfg.yaml(1) " + syntax},
      {"NOCOLON", "PresetFileError: cfg.yaml(1) " + syntax},
      {"ALTAIR_FORK_EPOCH: -5", "PresetFileError: cfg.yaml(1) Unable to parse ALTAIR_FORK_EPOCH"},
      {"ALTAIR_FORK_EPOCH: 0X10", "PresetFileError: cfg.yaml(1) Unable to parse ALTAIR_FORK_EPOCH"},
      {"ALTAIR_FORK_EPOCH: 18446744073709551616", "PresetFileError: cfg.yaml(1) Unable to parse ALTAIR_FORK_EPOCH"},
      // more significant hex digits than 64 bits hold: refused, not truncated
      {"ALTAIR_FORK_EPOCH: 0x10000000000000000", "PresetFileError: cfg.yaml(1) Unable to parse ALTAIR_FORK_EPOCH"},
      {"ALTAIR_FORK_EPOCH: 0x", "PresetFileError: cfg.yaml(1) Unable to parse ALTAIR_FORK_EPOCH"},
      {fortyLines, "PresetFileError: cfg.yaml(41) Unable to parse ALTAIR_FORK_EPOCH"},
      {"ALTAIR_FORK_VERSION:", "PresetFileError: cfg.yaml(1) Unable to parse ALTAIR_FORK_VERSION"},
      {"ALTAIR_FORK_VERSION: 0x0102030", "PresetFileError: cfg.yaml(1) Unable to parse ALTAIR_FORK_VERSION"},
      {"DEPOSIT_CONTRACT_ADDRESS: 0x00000000219ab540356cBB839Cbe05303d7705F",
       "PresetFileError: cfg.yaml(1) Unable to parse DEPOSIT_CONTRACT_ADDRESS"},
      {"TERMINAL_TOTAL_DIFFICULTY: 0x10", "PresetFileError: cfg.yaml(1) Unable to parse TERMINAL_TOTAL_DIFFICULTY"},
      {"TERMINAL_TOTAL_DIFFICULTY: +1", "PresetFileError: cfg.yaml(1) Unable to parse TERMINAL_TOTAL_DIFFICULTY"},
      // 2^256: refused, not reduced modulo 2^256
      {"TERMINAL_TOTAL_DIFFICULTY: "
       "115792089237316195423570985008687907853269984665640564039457584007913129639936",
       "PresetFileError: cfg.yaml(1) Unable to parse TERMINAL_TOTAL_DIFFICULTY"},
      {"timeParams: 1", "PresetFileError: cfg.yaml(1) Unable to parse timeParams"},
      {"ATTESTATION_DUE_BPS: 65536", "PresetFileError: cfg.yaml(1) Unable to parse ATTESTATION_DUE_BPS"},
      {"SLOT_DURATION_MS: 9223372036855", "PresetFileError: cfg.yaml(1) Too large SLOT_DURATION_MS"},
      {"SECONDS_PER_SLOT: 9223372037", "PresetFileError: cfg.yaml(1) Too large SECONDS_PER_SLOT"},
      {"SLOT_DURATION_MS: 0",
       "PresetFileError: Cannot override config (required: SLOT_DURATION_MS `in` 1000 .. 9223372036000 - config: "
       "SLOT_DURATION_MS=0)"},
      {"SLOT_DURATION_MS: 6000\nSECONDS_PER_SLOT: 12",
       "PresetFileError: Cannot override config (required: SECONDS_PER_SLOT == 6 - config: SECONDS_PER_SLOT=12)"},
      {"SLOT_DURATION_MS: 6000\nSECONDS_PER_SLOT: x", "PresetFileError: Unable to parse SECONDS_PER_SLOT"},
      {"PAYLOAD_DUE_BPS: 4999",
       "PresetFileError: Cannot override config (required: PAYLOAD_DUE_BPS `in` 5000 .. 9999 - config: "
       "PAYLOAD_DUE_BPS=4999)"},
      {"SYNC_MESSAGE_DUE_BPS: 3334",
       "PresetFileError: Cannot override config (required: SYNC_MESSAGE_DUE_BPS == 3333 - config: "
       "SYNC_MESSAGE_DUE_BPS=3334)"},
      {"MAX_REQUEST_INCLUSION_LIST: 17",
       "PresetFileError: Cannot override config (required: MAX_REQUEST_INCLUSION_LIST `<=` 16 - config: "
       "MAX_REQUEST_INCLUSION_LIST=17)"},
      {"BLS_WITHDRAWAL_PREFIX: 1",
       "PresetFileError: Cannot override config (required: BLS_WITHDRAWAL_PREFIX == 0 - config: "
       "BLS_WITHDRAWAL_PREFIX=1)"},
      {"DOMAIN_BEACON_ATTESTER: 0x02000000",
       "PresetFileError: Cannot override config (required: DOMAIN_BEACON_ATTESTER == [1, 0, 0, 0] - config: "
       "DOMAIN_BEACON_ATTESTER=0x02000000)"},
      {"SLOTS_PER_EPOCH: many", "PresetFileError: Unable to parse SLOTS_PER_EPOCH"},
      {"CONFIRMATION_BYZANTINE_THRESHOLD: 26",
       "PresetFileError: Cannot override config (required: CONFIRMATION_BYZANTINE_THRESHOLD `in` 0 .. 25 - config: "
       "CONFIRMATION_BYZANTINE_THRESHOLD=26)"},
      {"EPOCHS_PER_SUBNET_SUBSCRIPTION: 0",
       "PresetFileError: Cannot override config (required: EPOCHS_PER_SUBNET_SUBSCRIPTION `in` 1 .. "
       "18446744073709551615 - config: EPOCHS_PER_SUBNET_SUBSCRIPTION=0)"},
      {"MAXIMUM_GOSSIP_CLOCK_DISPARITY: 9223372036855",
       "PresetFileError: Cannot override config (required: MAXIMUM_GOSSIP_CLOCK_DISPARITY `in` 0 .. 9223372036854 - "
       "config: MAXIMUM_GOSSIP_CLOCK_DISPARITY=9223372036855)"},
      {"MAX_BLOBS_PER_BLOCK_ELECTRA: 4097",
       "PresetFileError: Cannot override config (required: MAX_BLOBS_PER_BLOCK_ELECTRA `<=` 4096 - config: "
       "MAX_BLOBS_PER_BLOCK_ELECTRA=4097)"},
      {"BLOB_SCHEDULE:\n  - EPOCH: 1\n    MAX_BLOBS_PER_BLOCK: 4097",
       "PresetFileError: Cannot override config (required: BLOB_SCHEDULE.MAX_BLOBS_PER_BLOCK `<=` 4096 - config: "
       "BLOB_SCHEDULE.MAX_BLOBS_PER_BLOCK=4097)"},
      {"BLOB_SCHEDULE:\n  - EPOCH: soon", "PresetFileError: cfg.yaml(2) Unable to parse EPOCH: soon"},
      {"BLOB_SCHEDULE:\n  - EPOCH: 1\n    MAX_BLOBS_PER_BLOCK: -1",
       "PresetFileError: cfg.yaml(3) Unable to parse MAX_BLOBS_PER_BLOCK: -1"},
      {"MIN_TRANSACTION_GAS: 0",
       "PresetFileError: Cannot override config (required: MIN_TRANSACTION_GAS `in` 1 .. 18446744073709551615 - "
       "config: MIN_TRANSACTION_GAS=0)"},
      {"PRESET_BASE: minimal",
       "PresetIncompatibleError: The preset of this configuration is not supported by this build: minimal"},
      // the preset is checked only after every value was read
      {"PRESET_BASE: minimal\nALTAIR_FORK_EPOCH: x", "PresetFileError: cfg.yaml(2) Unable to parse ALTAIR_FORK_EPOCH"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.want) << c.text;
}

TEST(RuntimeConfigReader, BlobSchedule) {
  using BP = BlobParameters;
  struct Case {
    std::string_view text;
    // Order matters here: later epochs come first, so epochs 5, 9, 7 become 9, 7, 5, and entries
    // with equal epochs keep their order in the text. An entry without a blob count gets 0.
    std::vector<BP> want;
    // The value expected when a text has no unindented MAX_BLOBS_PER_BLOCK. When that key directly
    // follows an entry, it sets both places: the entry's 3 becomes 4 and so does the top-level
    // limit.
    uint64_t topLevelMaxBlobs = 6;
  } cases[] = {
      {"BLOB_SCHEDULE:\n  - EPOCH: 5\n    MAX_BLOBS_PER_BLOCK: 1\n  - EPOCH: 9\n    MAX_BLOBS_PER_BLOCK: 2\n"
       "  - EPOCH: 7\n    MAX_BLOBS_PER_BLOCK: 3\n",
       {{9, 2}, {7, 3}, {5, 1}}},
      {"BLOB_SCHEDULE:\n  - EPOCH: 5\n    MAX_BLOBS_PER_BLOCK: 1\n  - EPOCH: 5\n    MAX_BLOBS_PER_BLOCK: 2\n",
       {{5, 1}, {5, 2}}},
      {"BLOB_SCHEDULE:\n  - EPOCH: 5\n  - EPOCH: 6\n    MAX_BLOBS_PER_BLOCK: 2\n", {{6, 2}, {5, 0}}},
      {"BLOB_SCHEDULE:\n- EPOCH: 5\n  MAX_BLOBS_PER_BLOCK: 3\nALTAIR_FORK_EPOCH: 1\n", {{5, 3}}},
      {"BLOB_SCHEDULE: []\n", {}},
      {"BLOB_SCHEDULE:\n  - EPOCH: 5 # first\n    MAX_BLOBS_PER_BLOCK: 3\nMAX_BLOBS_PER_BLOCK: 4\n", {{5, 4}}, 4},
      {"BLOB_SCHEDULE:\n# comment\n\n  - EPOCH: 5\n    MAX_BLOBS_PER_BLOCK: 3", {{5, 3}}},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg;
    ASSERT_NO_THROW(cfg = read(c.text)) << c.text;
    EXPECT_EQ(cfg.BLOB_SCHEDULE, c.want) << c.text;
    EXPECT_EQ(cfg.MAX_BLOBS_PER_BLOCK, c.topLevelMaxBlobs) << c.text;
  }
  UnknownKeys u;
  // Indentation must match exactly. The dash may have no space or two before it, with the count
  // indented by two or four; one space or five makes an unknown key, while the well-formed entry
  // after them is still recognised.
  read("BLOB_SCHEDULE:\n - EPOCH: 5\n     MAX_BLOBS_PER_BLOCK: 3\n  - EPOCH: 6\n    MAX_BLOBS_PER_BLOCK: 3\n", &u);
  EXPECT_EQ(sorted(u), (UnknownKeys{"     MAX_BLOBS_PER_BLOCK", " - EPOCH"}));
  // Only epochs are compared, so differing blob counts still give 0.
  EXPECT_EQ(cmpBlobParameters({5, 6}, {5, 7}), 0);
  // A positive result puts the first argument after the second, which yields the descending order
  // expected above.
  EXPECT_EQ(cmpBlobParameters({5, 6}, {9, 6}), 1);
  EXPECT_EQ(cmpBlobParameters({9, 6}, {5, 6}), -1);
}

}  // namespace
