/*
 * Exercises tryValue, which returns the value of a Result or Opt and throws when there is none.
 * The exception comes from a converter passed by the caller, from a toException found beside the
 * error type, or else is a plain ResultError. The types in trytest supply one error for each of
 * these paths. Raising from a Result that holds a value is a defect that ends the process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "results/try_value.hpp"

using namespace results;

namespace trytest {

// A transport-like error type whose owner converts it (found by ADL).
enum class OsCode : int32_t {};
using ::results::CatchableError;
SVP_DECLARE_ERROR(TransportError, CatchableError);
class TransportOsError : public TransportError {
 public:
  TransportOsError(OsCode code, std::string message) : TransportError(std::move(message)), code(code) {}
  const char* name() const noexcept override { return "TransportOsError"; }
  OsCode code;
};
// Must stay in the namespace of OsCode, since argument-dependent lookup finds it there. Code 0
// gets no system text, so its message is "(0) " with nothing after it.
inline TransportOsError toException(OsCode code) {
  int c = static_cast<int>(code);
  return TransportOsError(code, "(" + std::to_string(c) + ") " + (c == 0 ? "" : std::strerror(c)));
}

// A stack that raises its own error for text errors, passed explicitly
// (nobody owns std::string, so no ADL conversion exists for it).
SVP_DECLARE_ERROR(LPError, CatchableError);
struct ToLPError {
  LPError operator()(const std::string& e) const { return LPError(e); }
  // Without this overload a C string would convert to std::string first, which is undefined for a
  // null pointer. Null becomes an empty message.
  LPError operator()(const char* e) const { return LPError(e == nullptr ? "" : e); }
};
template <class T, class E>
auto tryValueLP(const Result<T, E>& r) {
  return ::results::tryValue(r, ToLPError{});
}

struct NoText {};

}  // namespace trytest

using namespace trytest;

TEST(TryValue, ReturnsTheValue) {
  Result<int, std::string> r = ok(7);
  EXPECT_EQ(tryValue(r), 7);
  EXPECT_EQ(tryValueLP(r), 7);
  EXPECT_EQ(tryValue(Opt<std::string>(some(std::string("v")))), "v");
  Result<void, OsCode> done = ok();
  EXPECT_NO_THROW(tryValue(done));
}

TEST(TryValue, OptRaisesResultError) {
  try {
    (void)tryValue(Opt<int>(none()));
    // Reached only if nothing was thrown; without it a missing exception would let the test pass.
    FAIL() << "no exception";
  } catch (const ResultError& e) {
    EXPECT_STREQ(e.what(), "Trying to access value with err");
    EXPECT_STREQ(e.name(), "ResultError");
    // Handlers written for ValueError must catch this error too.
    EXPECT_NE(dynamic_cast<const ValueError*>(&e), nullptr);
  }
}

TEST(TryValue, OwnersConversionIsUsed) {
  Result<int, OsCode> failed = err(OsCode{ECONNREFUSED});
  try {
    (void)tryValue(failed);
    FAIL() << "no exception";
  } catch (const TransportOsError& e) {
    EXPECT_EQ(e.code, OsCode{ECONNREFUSED});
    EXPECT_EQ(std::string(e.what()), "(" + std::to_string(ECONNREFUSED) + ") " + std::strerror(ECONNREFUSED));
  }
  // The side decides, not the number: code 0 stored as an error still throws.
  EXPECT_THROW((void)tryValue(Result<int, OsCode>(err(OsCode{0}))), TransportOsError);
}

TEST(TryValue, ExplicitConversionForTexts) {
  try {
    (void)tryValueLP(Result<int, std::string>(err(std::string())));
    FAIL() << "no exception";
  } catch (const LPError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  try {
    (void)tryValueLP(Result<int, const char*>(err(static_cast<const char*>(nullptr))));
    FAIL() << "no exception";
  } catch (const LPError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_THROW((void)tryValueLP(Result<int, const char*>(err("bad peer id"))), LPError);
}

TEST(TryValue, WithoutConversionFallsBackToResultError) {
  try {
    (void)tryValue(Result<int, std::string>(err("why")));
    FAIL() << "no exception";
  } catch (const ResultError& e) {
    // A string error has no owner to convert it, but its text is appended after a colon. NoText
    // below has neither and still raises ResultError.
    EXPECT_STREQ(e.what(), "Trying to access value with err: why");
  }
  EXPECT_THROW((void)tryValue(Result<int, NoText>(err(NoText{}))), ResultError);
}

TEST(TryValue, EveryKindIsCatchable) {
  int caught = 0;
  // Catches only the common base, so an exception outside that family would escape and fail the
  // test. The three calls raise ResultError, TransportOsError and LPError.
  auto attempt = [&](auto&& f) {
    try {
      f();
    } catch (const CatchableError&) {
      ++caught;
    }
  };
  attempt([] { (void)tryValue(Opt<int>(none())); });
  attempt([] { (void)tryValue(Result<int, OsCode>(err(OsCode{5}))); });
  attempt([] { (void)tryValueLP(Result<int, std::string>(err("x"))); });
  EXPECT_EQ(caught, 3);
}

// Calling raiseResultError on a success throws nothing that could be caught; the process dies with
// a FieldDefect message.
TEST(TryValue, RaisingFromASuccessIsAFieldDefect) {
  Result<int, OsCode> fine = ok(1);
  EXPECT_DEATH(raiseResultError(fine),
               "field 'eResultPrivate' is not accessible for type 'Result' using 'oResultPrivate = true' "
               "\\[FieldDefect\\]");
}
