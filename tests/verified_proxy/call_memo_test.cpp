// The memo of call outputs stays within its bounds however many distinct
// calls and blocks come, and still answers the latest ones.

#include "verified_proxy/api/call_memo.hpp"

#include <gtest/gtest.h>

namespace {

using namespace verified_proxy;

TEST(CallMemo, ManyCallsAndBlocksStayWithinTheBounds) {
  CallMemoLimits limits;
  limits.blocks = 3;
  limits.bytes = 64 * 1024;
  limits.callBytes = 600;
  limits.outputBytes = 2048;
  CallMemo memo(limits);
  const Bytes output(1000, 0xab);
  Header last;
  std::string lastCall;
  for (uint64_t block = 0; block < 20; ++block) {
    Header h;
    h.number = 100 + block / 2;  // two blocks at each height, apart by their time
    h.timestamp = 1000 + block;
    for (int i = 0; i < 200; ++i) {
      TransactionArgs tx;
      tx.data = results::some(Bytes(32, static_cast<uint8_t>(i)));
      tx.value = results::some(UInt256(block));
      auto key = memo.keyOf(tx, true);
      ASSERT_TRUE(key.isSome());
      memo.put(h, key.value(), output);
      EXPECT_LE(memo.bytes(), limits.bytes);
      last = h;
      lastCall = key.value();
    }
  }
  const Bytes* held = memo.find(last, lastCall);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, output);
  Header other = last;
  other.timestamp += 1;
  EXPECT_EQ(memo.find(other, lastCall), nullptr);

  // Too long a call or output is not held at all.
  TransactionArgs big;
  big.data = results::some(Bytes(400, 1));
  EXPECT_FALSE(memo.keyOf(big, true).isSome());
  memo.put(last, "short", Bytes(limits.outputBytes + 1, 0));
  EXPECT_EQ(memo.find(last, "short"), nullptr);
}

}  // namespace
