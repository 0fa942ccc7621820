// Log forms of roots, block ids and peer bytes; index ranges; interned keys;
// the justification bits; the declared metrics.

#include <gtest/gtest.h>

#include <set>

#include "beacon_chain/buildinfo.hpp"
#include "beacon_chain/spec/block_id.hpp"
#include "beacon_chain/spec/datatypes/validator.hpp"
#include "beacon_chain/validators/validator_monitor.hpp"
#include "json_serialization/json.hpp"
#include "metrics/registry.hpp"
#include "ssz_serialization/digest.hpp"
#include "ssz_serialization/types.hpp"

using namespace beacon_chain;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(LogForms, DigestsAndBlockIds) {
  Eth2Digest root;
  EXPECT_TRUE(isZero(root));
  // The short form shows the first 4 of 32 bytes as 8 hex digits, so the 1 put in byte 31 below
  // changes isZero but would not show here.
  EXPECT_EQ(shortLog(root), "00000000");
  root.data[31] = 1;
  EXPECT_FALSE(isZero(root));
  root.data[0] = 0x0a, root.data[1] = 0x1b, root.data[2] = 0x2c, root.data[3] = 0x3d;
  BlockId bid{123, root};
  EXPECT_EQ(shortLog(bid), "0a1b2c3d:123");
  // At the block's own slot no suffix is added; slot 125 for a block of slot 123 gives "@125".
  EXPECT_EQ(shortLog(atSlot(bid)), "0a1b2c3d:123");
  EXPECT_EQ(shortLog(BlockSlotId::init(bid, 125)), "0a1b2c3d:123@125");
  // The far-future slot is 2^64-1 and is printed as a plain number, without a special name.
  EXPECT_EQ(shortLog(BlockId{FAR_FUTURE_SLOT, root}), "0a1b2c3d:18446744073709551615");
  // A slot before the block's own breaks the invariant and aborts the process, hence a death test
  // and not a caught exception.
  EXPECT_DEATH(BlockSlotId::init(bid, 122), "bid.slot <= slot");
  auto out = streams::memoryOutput();
  json_serialization::JsonWriter<json_serialization::Json> w(out);
  writeValue(w, root);
  std::string json = out.getOutputString();
  // JSON carries all 32 bytes, in quotes and without a 0x prefix; the final 01 is byte 31.
  EXPECT_EQ(json, "\"0a1b2c3d00000000000000000000000000000000000000000000000000000001\"");
}

TEST(LogForms, PrettyStringsAndQuotedVersions) {
  // Trailing zeros and white space are cut, leading spaces stay. One unprintable byte inside turns
  // the entire input into hex: the tab in "a\tb" gives 61 09 62, and ff 00 keeps its trailing
  // zero.
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  } cases[] = {
      {{'h', 'e', 'l', 'l', 'o', 0, 0, 0}, "hello"},
      {bytes("abc\n"), "abc"},
      {{0xff}, "0xff"},
      {bytes("a\tb"), "0x610962"},
      {{0xff, 0x00}, "0xff00"},
      {{}, ""},
      {{0, 0}, ""},
      {bytes(" x \r\n "), " x"},
  };
  for (const auto& c : cases) EXPECT_EQ(toPrettyString(c.in), c.want);
  std::string s = "v=";
  addQuoted(s, Version{{0x90, 0, 0, 0x69}});
  // The text is appended to what the string already holds, without quote marks, and zero bytes
  // keep both digits.
  EXPECT_EQ(s, "v=90000069");
}

TEST(ValidatorHelpers, IndicesAndBits) {
  // The last accepted index is 2^31-2; 2^31-1 is already out of range. Committee indices stop at
  // 63.
  EXPECT_TRUE(initValidatorIndex(2147483646).isOk());
  EXPECT_EQ(initValidatorIndex(2147483647).error(), IndexRangeError::ValidatorIndexOutOfRange);
  EXPECT_TRUE(initCommitteeIndex(63).isOk());
  EXPECT_EQ(initCommitteeIndex(64).error(), IndexRangeError::CommitteeIndexOutOfRange);
  const uint64_t a[] = {1, 1}, b[] = {1, 2, 5};
  // Equal neighbours fail, since the order must be strict; an empty list passes.
  EXPECT_FALSE(isSortedAndUnique(a));
  EXPECT_TRUE(isSortedAndUnique(b));
  EXPECT_TRUE(isSortedAndUnique({}));
  // There are four justification bits, so 0x0f sets them all, while 0x10 sets a fifth and must be
  // refused.
  EXPECT_EQ(justificationBitsFromSszBytes(0x0f).bits, 0x0f);
  try {
    justificationBitsFromSszBytes(0x10);
    // Without this line a call that does not throw would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const ssz_serialization::MalformedSszError& e) {
    EXPECT_NE(std::string(e.what()).find("incorrect size"), std::string::npos) << e.what();
  }
  // A minimal state: the helpers below need no more than a slot and a validator list.
  struct State {
    Slot slot;
    std::vector<Validator> validators;
  } state{63, {}};
  // With 32 slots to an epoch, 63 / 32 is 1 and 64 / 32 is 2.
  EXPECT_EQ(get_current_epoch(state), 1u);
  state.slot = 64;
  EXPECT_EQ(get_current_epoch(state), 2u);
  state.slot = FAR_FUTURE_SLOT;
  // Plain division would give 2^59-1, so the far-future slot has to map to the far-future epoch as
  // a case of its own.
  EXPECT_EQ(get_current_epoch(state), FAR_FUTURE_EPOCH);
  Validator v;
  v.activation_epoch = v.exit_epoch = 5;
  // The activation epoch counts as active and the exit epoch does not, so a validator with both at
  // 5 is never active. The one with 3 and 6 is active at 5 but no longer at 6.
  EXPECT_FALSE(is_active_validator(v, 5));
  Validator w;
  w.activation_epoch = 3, w.exit_epoch = 6;
  state.validators = {v, w, w};
  EXPECT_EQ(get_active_validator_indices(state, 5), (std::vector<ValidatorIndex>{1, 2}));
  EXPECT_TRUE(get_active_validator_indices(state, 6).empty());
}

TEST(ValidatorHelpers, InternedKeysAndKeyErrors) {
  ValidatorPubKey k1, k2, k3;
  k1.data[0] = 1;
  k2.data[0] = 2;  // bytes 24..31 are zero in both: the same bucket
  k3.data[24] = 7;
  // Interned keys are shared by the whole process, so the test compares growth and not a total.
  size_t before = internedKeyCount();
  auto h1 = HashedValidatorPubKey::init(k1);
  auto h1b = HashedValidatorPubKey::init(k1);
  auto h2 = HashedValidatorPubKey::init(k2);
  // The handle is dropped at once, yet the key is still counted below. The growth is 3 for four
  // calls because k1 was interned twice.
  HashedValidatorPubKey::init(k3);
  EXPECT_EQ(h1.value.get(), h1b.value.get());
  EXPECT_NE(h1.value.get(), h2.value.get());
  EXPECT_EQ(h2.pubkey(), k2);
  EXPECT_EQ(internedKeyCount(), before + 3);
  // A handle that was never initialised reads as the all-zero key.
  EXPECT_EQ(HashedValidatorPubKey{}.pubkey(), ValidatorPubKey{});
  // root of a 48-byte vector: H(first 32 bytes, last 16 bytes and 16 zeros)
  std::array<uint8_t, 64> buf{};
  buf[0] = 1;
  EXPECT_EQ(h1.value->root, ssz_serialization::digest(buf));
  try {
    raiseKeyError(k1);
  } catch (const KeyError& e) {
    // A key has 48 bytes, so 96 hex digits: "01" and 94 zeros.
    EXPECT_EQ(std::string(e.what()), "key not found: 01" + std::string(94, '0'));
  }
  DepositData d;
  d.pubkey.data[0] = 0xab;
  d.amount = 32;
  auto log = shortLog(d);
  EXPECT_EQ(log.pubkey, "ab000000");
  EXPECT_EQ(log.amount, 32u);
  EXPECT_EQ(log.signature, "00000000");
}

TEST(DeclaredMetrics, ValidatorMonitorAndBuildInfo) {
  metrics::Registry registry;
  auto declared = declareValidatorMonitorMetrics(&registry);
  ASSERT_EQ(declared.size(), 58u);
  std::set<std::string> names;
  // The set folds equal names together, so its size of 58 shows that no name occurs twice.
  for (const auto& c : registry.collectors()) names.insert(c->name());
  EXPECT_EQ(names.size(), 58u);
  EXPECT_EQ(declared.front()->name(), "validator_monitor_balance_gwei");
  EXPECT_EQ(declared.front()->labels(), std::vector<std::string>{"validator"});
  EXPECT_EQ(declared.back()->name(), "validator_monitor_block_miss");
  for (const auto& c : declared) {
    size_t samples = 0;
    c->collect([&](std::string_view, double value, const auto&, const auto&, metrics::Timestamp) {
      ++samples;
      if (c->name() == "validator_monitor_validators_total") {
        EXPECT_EQ(value, 0);
      }
    });
    // A metric without labels reports one sample from the start; one with labels has none until a
    // label value is first used.
    EXPECT_EQ(samples, c->labels().empty() ? 1u : 0u) << c->name();
  }
  // The names are already taken in this registry, so declaring them again must throw.
  EXPECT_THROW(declareValidatorMonitorMetrics(&registry), metrics::RegistrationError);

  // The result is the first 8 characters of the hash. Exactly 8 characters at the end of the text
  // give nothing, while 9 do, and of two hash lines the later one wins.
  EXPECT_EQ(getCompilerGitHash("Compiler Version 2.2.4\ngit hash: 0123456789abcdef\n"), "01234567");
  EXPECT_EQ(getCompilerGitHash("git hash: 12345678"), "");
  EXPECT_EQ(getCompilerGitHash("git hash: aaaaaaaaa\ngit hash: bbbbbbbbb"), "bbbbbbbb");
  EXPECT_EQ(getCompilerGitHash("no hash here"), "");
  registerBuildInfo(&registry);
}

}  // namespace
