// Gas tables per fork, the fee schedule, the dynamic gas procedures and the
// precompile table.
#include <gtest/gtest.h>

#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/precompiles.hpp"

using namespace execution_chain;
using K = GasCostKind;
using Fam = GasFamily;

namespace {

// The tests that loop over this list cover just the forks named in it, so a new fork has to be
// added here to be checked by them. It is in release order, Constantinople before Petersburg, but
// the range checks below compare enum values and not positions in this array.
constexpr EVMFork allForks[] = {
    EVMFork::FkFrontier,       EVMFork::FkHomestead,  EVMFork::FkTangerine, EVMFork::FkSpurious, EVMFork::FkByzantium,
    EVMFork::FkConstantinople, EVMFork::FkPetersburg, EVMFork::FkIstanbul,  EVMFork::FkBerlin,   EVMFork::FkLondon,
    EVMFork::FkParis,          EVMFork::FkShanghai,   EVMFork::FkCancun,    EVMFork::FkPrague,   EVMFork::FkOsaka,
    EVMFork::FkAmsterdam,      EVMFork::FkBogota};

// Bytes with no opcode behind them, whatever the fork. 0xFE is left out on purpose: Op::Invalid
// has an entry of its own, fixed at zero cost, and is not of the GckInvalidOp kind.
bool invalidByte(unsigned b) {
  return (b >= 0x0C && b <= 0x0F) || b == 0x1F || (b >= 0x21 && b <= 0x2F) || (b >= 0x4C && b <= 0x4F) ||
         (b >= 0xA5 && b <= 0xE5) || (b >= 0xE9 && b <= 0xEF) || (b >= 0xF6 && b <= 0xF9) || b == 0xFB || b == 0xFC;
}

}  // namespace

TEST(GasTables, ForksShareTheirFamilysTable) {
  // Each inner list names forks expected to have equal tables. The loop compares every member with
  // the first, which is enough because equality carries over to the rest. Petersburg sits with
  // Spurious and not with its neighbour Constantinople, as the check after the loop confirms.
  const std::vector<std::vector<EVMFork>> groups = {
      {EVMFork::FkSpurious, EVMFork::FkByzantium, EVMFork::FkPetersburg},
      {EVMFork::FkLondon, EVMFork::FkParis},
      {EVMFork::FkShanghai, EVMFork::FkCancun, EVMFork::FkPrague, EVMFork::FkOsaka},
      {EVMFork::FkAmsterdam, EVMFork::FkBogota}};
  for (const auto& g : groups) {
    for (EVMFork f : g) EXPECT_EQ(forkToSchedule(f), forkToSchedule(g[0])) << evmForkName(f);
  }
  EXPECT_NE(forkToSchedule(EVMFork::FkPetersburg), forkToSchedule(EVMFork::FkConstantinople));
  // Petersburg took back Constantinople's net metering: clearing a slot set
  // earlier in the transaction costs a full reset again, not 200.
  auto clearFreshSlot = [](EVMFork f) {
    // The handler takes the new value first, then the current and the original one. This call
    // writes 0 to a slot that holds 1 and held 0 when the transaction began.
    return forkToSchedule(f)[Op::Sstore].ss_handler()(UInt256{0}, GasParamsSs{UInt256{1}, UInt256{0}}).gasCost;
  };
  EXPECT_EQ(clearFreshSlot(EVMFork::FkPetersburg), 5000);
  EXPECT_EQ(clearFreshSlot(EVMFork::FkConstantinople), 200);
  EXPECT_EQ(clearFreshSlot(EVMFork::FkIstanbul), 800);
}

TEST(GasTables, LayoutIsTheSameInEveryTable) {
  const GasCosts base = forkToSchedule(EVMFork::FkFrontier);
  for (EVMFork f : allForks) {
    const GasCosts t = forkToSchedule(f);
    // Counted apart from the byte-by-byte comparison, so that a mistake in invalidByte and the
    // same mistake in the table cannot cancel out unseen.
    int invalid = 0;
    for (unsigned b = 0; b < 256; ++b) {
      const GasCost& e = t.entries[b];
      EXPECT_EQ(e.kind() == K::GckInvalidOp, invalidByte(b)) << evmForkName(f) << " byte " << b;
      invalid += e.kind() == K::GckInvalidOp;
      // An entry may turn from a fixed price into GckLater, as Balance does at Berlin, so a byte
      // that is GckLater on either side is exempt from the comparison with Frontier. Other entries
      // must keep their kind in every fork.
      const bool later = e.kind() == K::GckLater || base.entries[b].kind() == K::GckLater;
      if (!later) {
        EXPECT_EQ(e.kind(), base.entries[b].kind()) << b;
      }
      if (e.kind() == K::GckFixed && !later) {
        // Only the four access entries change between tables.
        const Op op = static_cast<Op>(b);
        if (op != Op::Balance && op != Op::ExtCodeSize && op != Op::ExtCodeHash && op != Op::Sload) {
          EXPECT_EQ(e.cost(), base.entries[b].cost()) << evmForkName(f) << " " << opName(op);
        }
      }
    }
    // The ranges of invalidByte add up to this: 4 + 1 + 15 + 4 + 65 + 7 + 4 + 2 = 102.
    EXPECT_EQ(invalid, 102);
    EXPECT_EQ(t[Op::Invalid].kind(), K::GckFixed);
    EXPECT_EQ(t[Op::Invalid].cost(), 0u);
    // Checked for each fork, Frontier included: opcodes that came much later already have their
    // price in the oldest table. A cost found in a table therefore does not show that the opcode
    // exists in that fork.
    for (Op op : {Op::Tload, Op::Tstore}) EXPECT_EQ(t[op].cost(), 100u);
    EXPECT_EQ(t[Op::Clz].cost(), 5u);
    for (Op op : {Op::DupN, Op::SwapN, Op::Exchange}) EXPECT_EQ(t[op].cost(), 3u);
    EXPECT_EQ(t[Op::SlotNum].cost(), 2u);
    // The four call opcodes share one entry. What sets them apart is the kind passed in the
    // parameters of gasCall1 and gasCall2, not the table.
    for (Op op : {Op::CallCode, Op::DelegateCall, Op::StaticCall}) EXPECT_EQ(t[op], t[Op::Call]);
  }
  EXPECT_EQ(base[Op::Shl].cost(), 3u);
  EXPECT_EQ(base[Op::Push0].cost(), 2u);
  EXPECT_EQ(base[Op::Create2].m_handler(), &gasCreate2<Fam::Base>);
  EXPECT_EQ(base[Op::Blockhash].cost(), 20u);
  EXPECT_EQ(base[Op::JumpI].cost(), 10u);
  EXPECT_EQ(base[Op::JumpDest].cost(), 1u);
  EXPECT_EQ(base[Op::SelfBalance].cost(), 5u);
}

TEST(GasTablesDeathTest, ReadingAnotherKindsPayloadIsADefect) {
  const GasCosts t = forkToSchedule(EVMFork::FkCancun);
  // EXPECT_DEATH runs the statement in a child process and matches the text against its stderr, so
  // the wording of the message is part of the contract. Add has a fixed price and thus no create
  // handler; Sha3 below is the reverse, with a handler and no fixed cost.
  EXPECT_DEATH((void)t[Op::Add].cr_handler(),
               "field 'cr_handler' is not accessible for type 'GasCost' using 'kind = GckFixed'");
  EXPECT_DEATH((void)t[Op::Sha3].cost(), "field 'cost' is not accessible");
}

TEST(GasTables, AccessEntriesFollowTheFees) {
  struct Row {
    EVMFork fork;
    int64_t balance, extCodeSize, extCodeHash, sload;  // -1: GckLater
  };
  // ExtCodeHash is priced at 400 from Frontier on, although the opcode arrived with
  // Constantinople. From Berlin the four entries hold no price, since the cost then depends on
  // whether the account or slot was accessed before.
  const Row rows[] = {{EVMFork::FkFrontier, 20, 20, 400, 50},
                      {EVMFork::FkHomestead, 20, 20, 400, 50},
                      {EVMFork::FkTangerine, 400, 700, 400, 200},
                      {EVMFork::FkPetersburg, 400, 700, 400, 200},
                      {EVMFork::FkConstantinople, 400, 700, 400, 200},
                      {EVMFork::FkIstanbul, 700, 700, 700, 800},
                      {EVMFork::FkBerlin, -1, -1, -1, -1},
                      {EVMFork::FkParis, -1, -1, -1, -1},
                      {EVMFork::FkOsaka, -1, -1, -1, -1},
                      {EVMFork::FkBogota, -1, -1, -1, -1}};
  for (const Row& r : rows) {
    const GasCosts t = forkToSchedule(r.fork);
    const std::pair<Op, int64_t> cells[] = {{Op::Balance, r.balance},
                                            {Op::ExtCodeSize, r.extCodeSize},
                                            {Op::ExtCodeHash, r.extCodeHash},
                                            {Op::Sload, r.sload}};
    for (auto [op, want] : cells) {
      if (want < 0) {
        EXPECT_EQ(t[op].kind(), K::GckLater) << evmForkName(r.fork) << " " << opName(op);
        // Unlike an entry with a handler, a GckLater entry lets cost() be read, and it must give 0
        // so that nothing is charged twice when the handler adds the access cost.
        EXPECT_EQ(t[op].cost(), 0u);
      } else {
        EXPECT_EQ(t[op].kind(), K::GckFixed) << evmForkName(r.fork) << " " << opName(op);
        EXPECT_EQ(t[op].cost(), static_cast<uint64_t>(want)) << evmForkName(r.fork) << " " << opName(op);
      }
    }
  }
}

TEST(GasFees, ChangesByFork) {
  for (EVMFork f : allForks) {
    const GasFeeRow& fee = feesOf(f);
    // The expectations below test the newest fork first, so each conditional stops at the latest
    // repricing that applies. This relies on the EVMFork values rising in fork order.
    const bool ams = f >= EVMFork::FkAmsterdam;
    EXPECT_EQ(fee.GasTXCreate, f == EVMFork::FkFrontier ? 0u : ams ? 12000u : 32000u) << evmForkName(f);
    EXPECT_EQ(fee.RefundSclear, ams ? 11616u : f >= EVMFork::FkLondon ? 4800u : 15000u);
    EXPECT_EQ(fee.GasExpByte, f >= EVMFork::FkSpurious ? 50u : 10u);
    EXPECT_EQ(fee.GasInitcodeWord, f >= EVMFork::FkShanghai ? 2u : 0u);
    EXPECT_EQ(fee.GasCreate, ams ? 12000u : 32000u);
    EXPECT_EQ(fee.GasCallValue, ams ? 11300u : 9000u);
    EXPECT_EQ(fee.GasCall, f >= EVMFork::FkBerlin ? 100u : f >= EVMFork::FkTangerine ? 700u : 40u);
    EXPECT_EQ(fee.GasTXDataNonZero, f >= EVMFork::FkIstanbul ? 16u : 68u);
    EXPECT_EQ(fee.GasSelfDestruct, f >= EVMFork::FkTangerine ? 5000u : 0u);
    EXPECT_EQ(fee.GasWarmStorageRead, 100u);
    EXPECT_EQ(fee.GasCallStipend, 2300u);
    EXPECT_EQ(fee.RefundSelfDestruct, 24000u);
  }
  // Whole rows are compared here, so a fee changed in just one fork of a pair fails even if no
  // line above names it.
  EXPECT_EQ(feesOf(EVMFork::FkBogota), feesOf(EVMFork::FkAmsterdam));
  EXPECT_EQ(feesOf(EVMFork::FkPetersburg), feesOf(EVMFork::FkSpurious));
  EXPECT_EQ(feesOf(EVMFork::FkOsaka), feesOf(EVMFork::FkShanghai));
  EXPECT_EQ(feesOf(EVMFork::FkParis), feesOf(EVMFork::FkLondon));
}

// Arguments are the current memory size, the offset and the length, in bytes. 1024 bytes are 32
// words: 3 * 32 + 32 * 32 / 512 = 98. Growing on to 2048 costs 200 - 98 = 102. A length of zero
// costs nothing, however far the offset.
TEST(GasProcs, MemoryForms) {
  EXPECT_EQ(memoryExpansionGas(0, 0, 1), 3u);
  EXPECT_EQ(memoryExpansionGas(0, 0, 1024), 98u);
  EXPECT_EQ(memoryExpansionGas(1024, 0, 2048), 102u);
  EXPECT_EQ(memoryExpansionGas(2048, 0, 1024), 0u);
  EXPECT_EQ(memoryExpansionGas(0, 2000000000, 0), 0u);
  EXPECT_EQ(memoryExpansionGas(0, 31, 2), 6u);  // crosses into a second word
  // Either side of 2^32, where the short form of the sum gives way to the
  // saturating one: 3 per word plus words^2 / 512, less what memory had.
  auto cost = [](uint64_t words) { return 3 * words + words * words / 512; };
  for (const int64_t end : {int64_t{1} << 32, (int64_t{1} << 32) + 32}) {
    SCOPED_TRACE(end);
    const auto w = static_cast<uint64_t>(end) / 32;
    // The access is the last word before the end, with 64 bytes already in place, so cost(2) = 6
    // is taken off. At 2^32 bytes there are 2^27 words, and their square still fits in 64 bits,
    // which keeps the lambda exact.
    EXPECT_EQ(memoryExpansionGas(64, end - 32, 32), cost(w) - cost(2));
    EXPECT_EQ(memoryExpansionGas(0, 0, end), cost(w));
  }
  // Far outside what the handlers pass: saturates, never wraps or aborts.
  EXPECT_EQ(memoryExpansionGas(0, INT64_MAX, INT64_MAX), UINT64_MAX);
  // Here offset plus length still fits a signed 64-bit integer. It is the square of about 2^58
  // words that does not, so this reaches saturation by another way than the line above.
  EXPECT_EQ(memoryExpansionGas(0, INT64_MAX - 40, 1), UINT64_MAX);
  // Adding the log fees to a saturated expansion must stay at the maximum and not wrap to a small,
  // affordable number.
  EXPECT_EQ((gasLog<Fam::Base, 3>(0, INT64_MAX, INT64_MAX)), UINT64_MAX);

  EXPECT_EQ(gasSha3<Fam::Base>(0, 2000000000, 0), 30u);
  // 33 bytes round up to two words, charged twice over: 6 each for hashing and 3 each for new
  // memory.
  EXPECT_EQ(gasSha3<Fam::London>(0, 0, 33), 30u + 12 + 6);
  EXPECT_EQ((gasLog<Fam::Base, 2>(0, 0, 0)), 1125u);
  EXPECT_EQ((gasLog<Fam::Shanghai, 0>(32, 0, 10)), 455u);
  EXPECT_EQ(gasCopy<Fam::Istanbul>(0, 0, 0), 3u);
  EXPECT_EQ(gasCopy<Fam::Istanbul>(64, 0, 64), 3u + 6);
  EXPECT_EQ(gasLoadStore<Fam::Berlin>(0, 0, 32), 3u + 3);
  EXPECT_EQ(gasHalt<Fam::Amsterdam>(0, 0, 0), 0u);
  // Only the hashing of the code is priced here: 65 bytes are three words at 6. Neither memory
  // growth nor the per-word initcode fee is part of the result.
  EXPECT_EQ(gasCreate2<Fam::Shanghai>(999, 999, 65), 18u);
  const std::pair<GasInt (*)(GasNatural, GasNatural, GasNatural), GasInt> extCopy[] = {
      {&gasExtCodeCopy<Fam::Base>, 20},       {&gasExtCodeCopy<Fam::Homestead>, 20},
      {&gasExtCodeCopy<Fam::Tangerine>, 700}, {&gasExtCodeCopy<Fam::Istanbul>, 700},
      {&gasExtCodeCopy<Fam::Berlin>, 0},      {&gasExtCodeCopy<Fam::Amsterdam>, 0}};
  for (auto [fn, b] : extCopy) EXPECT_EQ(fn(32, 0, 32), b + 3);
}

TEST(GasProcs, ExpAndCreate) {
  const UInt256 one{1};
  // Each exponent is paired with its length in significant bytes; zero has none. 256 needs two, so
  // it costs 10 + 10 * 2 = 30 under Tangerine and 10 + 50 * 2 = 110 from Spurious on.
  const std::pair<UInt256, GasInt> exps[] = {{UInt256{0}, 0},   {UInt256{1}, 1},  {UInt256{255}, 1},
                                             {UInt256{256}, 2}, {one << 255, 32}, {~UInt256{}, 32}};
  for (auto [e, bytes] : exps) {
    EXPECT_EQ(gasExp<Fam::Tangerine>(e), 10 + 10 * bytes);
    EXPECT_EQ(gasExp<Fam::Spurious>(e), 10 + 50 * bytes);
    EXPECT_EQ(gasExp<Fam::Amsterdam>(e), 10 + 50 * bytes);
  }
  for (auto fn :
       {&gasCreate<Fam::Base>, &gasCreate<Fam::London>, &gasCreate<Fam::Shanghai>, &gasCreate<Fam::Amsterdam>}) {
    EXPECT_EQ(fn(true, GasParamsCr{0, 0, 100}), 20000u);
  }
  // The parameters are current memory, offset and length. Two words of initcode add 2 * 2 from
  // Shanghai on and nothing in London, where the last line pays 6 for memory growth alone.
  EXPECT_EQ(gasCreate<Fam::Amsterdam>(false, GasParamsCr{64, 0, 64}), 12004u);
  EXPECT_EQ(gasCreate<Fam::Shanghai>(false, GasParamsCr{64, 0, 64}), 32004u);
  EXPECT_EQ(gasCreate<Fam::London>(false, GasParamsCr{64, 0, 64}), 32000u);
  EXPECT_EQ(gasCreate<Fam::London>(false, GasParamsCr{0, 0, 64}), 32006u);  // with expansion
}

namespace {

// One call to be priced. contractGas is the amount the caller asks for and stays 256 bits wide,
// because a request may exceed what GasInt can hold.
struct CallCase {
  Op kind = Op::Call;
  bool value = false;
  bool newAccount = false;
  GasInt gasLeft = 100000;
  UInt256 contractGas;
};

// Runs the two call procedures in the order they need: the cost from gasCall1 becomes gasCost1 of
// gasCall2. An error from the first is returned at once, so the new-account question is then not
// asked. The lambdas stand in for state lookups and let a test fix the access surcharge and the
// delegation cost, or count the questions.
template <Fam Family>
EvmResult<CallGas> runCall(const CallCase& c, int* newAccountCalls = nullptr, GasInt surcharge = 0,
                           GasInt delegate = 0) {
  auto access = [&] { return surcharge; };
  auto isNew = [&] {
    if (newAccountCalls) ++*newAccountCalls;
    return c.newAccount;
  };
  auto deleg = [&] { return delegate; };
  GasParamsCall1 p1;
  p1.kind = c.kind;
  p1.nonZeroVal = c.value;
  p1.gasLeft = c.gasLeft;
  p1.gasCallEIP2929 = access;
  const auto r1 = gasCall1<Family>(p1);
  if (r1.isErr()) return EvmResult<CallGas>::err(r1.error());
  GasParamsCall2 p2;
  p2.kind = c.kind;
  p2.nonZeroVal = c.value;
  p2.gasCost1 = r1.value();
  p2.isNewAccount = isNew;
  // The same amount as in the first step, not reduced by its cost; gasCall2 takes gasCost1 into
  // account itself.
  p2.gasLeft = c.gasLeft;
  p2.gasCallDelegate = deleg;
  p2.contractGas = c.contractGas;
  return gasCall2<Family>(p2);
}

}  // namespace

TEST(GasProcs, CallNewAccountCharge) {
  // Before Spurious a call to a new account pays 25000 even without value; from then on only if
  // value moves. Amsterdam drops this charge from regular gas, leaving 100 + 11300.
  const CallCase noValue{Op::Call, false, true, 1000000, UInt256{0}};
  const CallCase withValue{Op::Call, true, true, 1000000, UInt256{0}};
  EXPECT_EQ(runCall<Fam::Base>(noValue).value().totalCost, 40u + 25000);
  EXPECT_EQ(runCall<Fam::Tangerine>(noValue).value().totalCost, 700u + 25000);
  EXPECT_EQ(runCall<Fam::Spurious>(noValue).value().totalCost, 700u);
  EXPECT_EQ(runCall<Fam::Spurious>(withValue).value().totalCost, 700u + 9000 + 25000);
  EXPECT_EQ(runCall<Fam::London>(withValue).value().totalCost, 100u + 9000 + 25000);
  EXPECT_EQ(runCall<Fam::Amsterdam>(withValue).value().totalCost, 100u + 11300);
  int calls = 0;  // asked even when no value moves
  (void)runCall<Fam::Shanghai>(noValue, &calls);
  EXPECT_EQ(calls, 1);
  calls = 0;  // never asked for the other call kinds
  (void)runCall<Fam::Shanghai>(CallCase{Op::CallCode, true, true, 1000000, UInt256{0}}, &calls);
  EXPECT_EQ(calls, 0);
}

TEST(GasProcs, CallChildGas) {
  const UInt256 all = ~UInt256{};
  auto r = runCall<Fam::Tangerine>(CallCase{Op::Call, false, false, 100000, all});
  ASSERT_TRUE(r.isOk());
  // The 63/64 rule of EIP-150: 100000 - 700 leaves 99300, of which a 64th, rounded down to 1551,
  // is held back.
  EXPECT_EQ(r.value().childGas, 97749u);
  EXPECT_EQ(r.value().totalCost, 700u + 97749);
  r = runCall<Fam::Tangerine>(CallCase{Op::Call, true, false, 109000, all});
  ASSERT_TRUE(r.isOk());  // 9700 charged first: 99,300 left, as above
  // The stipend of 2300 goes to the child on top of its share but is not part of totalCost.
  EXPECT_EQ(r.value().childGas, 97749u + 2300);
  EXPECT_EQ(r.value().totalCost, 9700u + 97749);
  // A small request is granted as asked.
  r = runCall<Fam::London>(CallCase{Op::StaticCall, true, false, 100000, UInt256{5000}});
  EXPECT_EQ(r.value().childGas, 5000u);  // no stipend, no value cost
  EXPECT_EQ(r.value().totalCost, 5100u);
  r = runCall<Fam::London>(CallCase{Op::DelegateCall, true, false, 100000, UInt256{5000}});
  EXPECT_EQ(r.value().totalCost, 5100u);
  r = runCall<Fam::London>(CallCase{Op::CallCode, true, false, 100000, UInt256{5000}});
  EXPECT_EQ(r.value().childGas, 7300u);
  // CallCode pays for value as Call does: 100 + 9000 + 5000, and its child gets 5000 + 2300.
  EXPECT_EQ(r.value().totalCost, 14100u);
}

TEST(GasProcs, CallErrors) {
  const UInt256 two64 = UInt256{1} << 64;
  // 2^64 is one more than GasInt can hold, so the request itself overflows. The next case fits,
  // and fails only once the call fee is added.
  auto r = runCall<Fam::Base>(CallCase{Op::Call, false, false, 100000, two64});
  EXPECT_EQ(r.error(), EvmErrorCode::GasIntOverflow);
  r = runCall<Fam::Homestead>(CallCase{Op::Call, false, false, 100000, two64 - UInt256{1}});
  EXPECT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), EvmErrorCode::GasIntOverflow);  // 40 + (2^64 - 1) carries
  // The base rules hand the whole request on; the caller then finds it unaffordable.
  r = runCall<Fam::Base>(CallCase{Op::Call, false, false, 100000, UInt256{200000}});
  EXPECT_EQ(r.value().totalCost, 200040u);
  // Out of gas in the first procedure, after the delegation, after the new account.
  EXPECT_EQ(runCall<Fam::Berlin>(CallCase{Op::Call, false, false, 99, UInt256{0}}).error(), EvmErrorCode::OutOfGas);
  EXPECT_EQ(runCall<Fam::Berlin>(CallCase{Op::Call, false, false, 2700, UInt256{0}}, nullptr, 2600).value().totalCost,
            2700u);
  EXPECT_EQ(runCall<Fam::Berlin>(CallCase{Op::Call, false, false, 2699, UInt256{0}}, nullptr, 2600).error(),
            EvmErrorCode::OutOfGas);
  // The delegation cost counts too: 100 + 2601 is one more than the 2700 available. The pair after
  // it sits on either side of 100 + 9000 + 25000 = 34100.
  EXPECT_EQ(runCall<Fam::Shanghai>(CallCase{Op::Call, false, false, 2700, UInt256{0}}, nullptr, 0, 2601).error(),
            EvmErrorCode::OutOfGas);
  EXPECT_EQ(runCall<Fam::Shanghai>(CallCase{Op::Call, true, true, 34099, UInt256{0}}).error(), EvmErrorCode::OutOfGas);
  EXPECT_TRUE(runCall<Fam::Shanghai>(CallCase{Op::Call, true, true, 34100, UInt256{0}}).isOk());
}

TEST(GasProcs, SelfDestruct) {
  EXPECT_EQ(gasSelfDestruct<Fam::Base>(true), 0u);
  EXPECT_EQ(gasSelfDestruct<Fam::Homestead>(false), 0u);
  EXPECT_EQ(gasSelfDestruct<Fam::Tangerine>(false), 5000u);
  EXPECT_EQ(gasSelfDestruct<Fam::Shanghai>(true), 30000u);
  EXPECT_EQ(gasSelfDestruct<Fam::Amsterdam>(false), 5000u);
  // 5000 + 9000: Amsterdam adds the account write fee where Shanghai adds 25000 for a new account.
  EXPECT_EQ(gasSelfDestruct<Fam::Amsterdam>(true), 14000u);
}

TEST(GasProcs, Sstore) {
  struct Case {
    SstoreGasProc fn;
    // The slot's value at the start of the transaction, its value now and the value being written.
    // Net metering needs all three.
    uint64_t original, current, value;
    GasInt cost;
    int64_t refund;
    GasInt stateGas = 0, credit = 0;
  };
  // Some refunds are differences. London's 1, 0, 1 takes back the 4800 given for clearing and
  // returns 2900 - 100 = 2800. Constantinople's 0, 1, 0 returns 20000 - 200. Amsterdam splits the
  // price of a new slot: 10000 regular gas plus 97920 state gas, and resetting it in the same
  // transaction gives both back, as refund and as credit.
  const Case cases[] = {
      {&gasSstore<Fam::Base>, 0, 0, 1, 20000, 0},
      {&gasSstore<Fam::Spurious>, 1, 1, 0, 5000, 15000},
      {&gasSstore<Fam::Homestead>, 1, 1, 1, 5000, 0},  // no change still costs a reset
      {&gasSstore<Fam::London>, 0, 0, 1, 20000, 0},
      {&gasSstore<Fam::London>, 1, 1, 0, 2900, 4800},
      {&gasSstore<Fam::London>, 1, 0, 1, 100, -4800 + 2800},
      {&gasSstore<Fam::London>, 1, 1, 1, 100, 0},
      {&gasSstore<Fam::London>, 1, 2, 0, 100, 4800},
      {&gasSstore<Fam::Shanghai>, 0, 1, 0, 100, 19900},
      {&gasSstore<Fam::Berlin>, 1, 1, 0, 2900, 15000},
      {&gasSstore<Fam::Constantinople>, 0, 1, 0, 200, 19800},
      {&gasSstore<Fam::Constantinople>, 1, 2, 1, 200, 4800},
      {&gasSstore<Fam::Istanbul>, 1, 1, 2, 5000, 0},
      {&gasSstore<Fam::Istanbul>, 1, 2, 2, 800, 0},
      {&gasSstore<Fam::Istanbul>, 0, 1, 0, 800, 19200},
      {&gasSstore<Fam::Amsterdam>, 0, 0, 5, 10000, 0, 97920, 0},
      {&gasSstore<Fam::Amsterdam>, 0, 5, 0, 0, 10000, 0, 97920},
      {&gasSstore<Fam::Amsterdam>, 3, 3, 0, 10000, 11616},
      {&gasSstore<Fam::Amsterdam>, 3, 3, 3, 0, 0},
  };
  for (const Case& c : cases) {
    // The value goes in first and current comes before original, the reverse of the order in Case;
    // swapping the last two would still compile.
    const auto r = c.fn(UInt256{c.value}, GasParamsSs{UInt256{c.current}, UInt256{c.original}});
    EXPECT_EQ(r.gasCost, c.cost) << c.original << "->" << c.current << "->" << c.value;
    EXPECT_EQ(r.gasRefund, c.refund) << c.original << "->" << c.current << "->" << c.value;
    EXPECT_EQ(r.stateGas, c.stateGas);
    EXPECT_EQ(r.creditStateGas, c.credit);
  }
}

TEST(Precompiles, ActivationByFork) {
  auto addr = [](unsigned key) {
    Address a;
    a[18] = static_cast<uint8_t>(key >> 8);
    a[19] = static_cast<uint8_t>(key);
    return a;
  };
  // How many precompiles each fork has. Osaka's eighteenth lies at 0x100, far from the other
  // seventeen, which is why the scan below runs well past it.
  const std::pair<EVMFork, unsigned> active[] = {
      {EVMFork::FkFrontier, 4}, {EVMFork::FkSpurious, 4}, {EVMFork::FkByzantium, 8}, {EVMFork::FkPetersburg, 8},
      {EVMFork::FkIstanbul, 9}, {EVMFork::FkShanghai, 9}, {EVMFork::FkCancun, 10},   {EVMFork::FkPrague, 17},
      {EVMFork::FkOsaka, 18},   {EVMFork::FkBogota, 18}};
  for (auto [fork, count] : active) {
    unsigned n = 0;
    for (unsigned key = 0; key < 0x300; ++key) {
      const auto p = getPrecompile(fork, addr(key));
      if (p.isErr()) continue;
      ++n;
      // The count alone would miss two precompiles with swapped addresses; mapping the result back
      // to its address catches that.
      EXPECT_EQ(precompileAddress(p.value()), addr(key));
    }
    EXPECT_EQ(n, count) << evmForkName(fork);
  }
  EXPECT_TRUE(getPrecompile(EVMFork::FkFrontier, addr(5)).isErr());
  EXPECT_EQ(getPrecompile(EVMFork::FkByzantium, addr(5)).value(), Precompiles::ModExp);
  EXPECT_TRUE(getPrecompile(EVMFork::FkPrague, addr(0x100)).isErr());
  EXPECT_EQ(getPrecompile(EVMFork::FkOsaka, addr(0x100)).value(), Precompiles::P256Verify);
  EXPECT_TRUE(getPrecompile(EVMFork::FkShanghai, addr(0x0A)).isErr());
  EXPECT_EQ(getPrecompile(EVMFork::FkCancun, addr(0x0A)).value(), Precompiles::PointEvaluation);
  // Zero and the neighbours of the valid ranges: 0x12 follows the last low address, 0xFF and 0x101
  // enclose 0x100.
  for (unsigned key : {0u, 0x12u, 0xFFu, 0x101u}) EXPECT_TRUE(getPrecompile(EVMFork::FkBogota, addr(key)).isErr());
  // Ends in the same bytes as a valid precompile, so a lookup that read just the last two bytes
  // would wrongly accept it.
  Address high = addr(1);
  high[0] = 1;  // a non-zero byte among the first 18
  EXPECT_TRUE(getPrecompile(EVMFork::FkBogota, high).isErr());
}
