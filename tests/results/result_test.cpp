#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "results/results.hpp"

using namespace results;

TEST(Result, WrongSideMessages) {
  Result<int64_t, std::string> five = ok(int64_t{5});
  EXPECT_DEATH((void)five.error(), "Trying to access error when value is set: 5 \\[ResultDefect\\]");
  Result<int, std::string> empty = err(std::string());
  EXPECT_DEATH((void)empty.value(), "Trying to access value with err Result:  \\[ResultDefect\\]");
  Opt<int> none_ = none();
  EXPECT_DEATH((void)none_.get(), "Trying to access value with err Result \\[ResultDefect\\]");
  EXPECT_DEATH((void)none_.expect("caller text"), "exception: caller text \\[ResultDefect\\]");
  Result<int, std::string> e = err("e");
  EXPECT_DEATH((void)e.expect("caller text"), "caller text: e \\[ResultDefect\\]");
  Result<void, std::string> success = ok();
  EXPECT_DEATH((void)success.error(), "Trying to access error when value is set \\[ResultDefect\\]");
}

TEST(Result, TextFormsAndComparisons) {
  EXPECT_EQ(toString(Opt<bool>(some(true))), "ok(true)");
  EXPECT_EQ(toString(Opt<bool>(none())), "none()");
  EXPECT_EQ(toString(Result<int, std::string>(err("x"))), "err(x)");
  EXPECT_EQ(toString(Opt<std::vector<uint8_t>>(some(std::vector<uint8_t>{1, 2}))), "ok(@[1, 2])");
  EXPECT_EQ(toString(Opt<double>(some(0.0))), "ok(0.0)");
  Result<int, std::string> failed = err("boom");
  EXPECT_EQ(failed.get(7), 7);
  EXPECT_EQ(Opt<int>(none()), Opt<int>(none()));
  EXPECT_NE(Opt<int>(some(1)), Opt<int>(none()));
  EXPECT_TRUE(failed.optValue().isNone());
}
