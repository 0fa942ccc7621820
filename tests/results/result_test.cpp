/*
 * Checks the success-or-error type Result and its error-free form Opt: how they are built, read,
 * transformed, compared and printed. Reading the side that is not set ends the process with a
 * ResultDefect message, so those cases run as death tests. The message includes the other side's
 * content when that type has a text form, and the small types in resulttest cover both situations.
 * The transformation tests follow a value or an error through map, flatMap and their relatives,
 * where the side that is not addressed passes through unchanged.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "results/results.hpp"

using namespace results;

// EXPECT_DEATH runs the statement in a child process and matches its stderr against a regular
// expression, hence the escaped brackets. The objects in the parent stay usable afterwards.
TEST(Result, WrongSideMessages) {
  Result<int64_t, std::string> five = ok(int64_t{5});
  EXPECT_DEATH((void)five.error(), "Trying to access error when value is set: 5 \\[ResultDefect\\]");
  Result<int, std::string> empty = err(std::string());
  // The empty error text still follows its colon and space, which leaves two spaces before the
  // bracket.
  EXPECT_DEATH((void)empty.value(), "Trying to access value with err Result:  \\[ResultDefect\\]");
  Opt<int> none_ = none();
  EXPECT_DEATH((void)none_.get(), "Trying to access value with err Result \\[ResultDefect\\]");
  // An Opt has no error to append, so expect prints the caller's text after "exception: ". With
  // the string error below, the error follows the caller's text instead.
  EXPECT_DEATH((void)none_.expect("caller text"), "exception: caller text \\[ResultDefect\\]");
  Result<int, std::string> e = err("e");
  EXPECT_DEATH((void)e.expect("caller text"), "caller text: e \\[ResultDefect\\]");
  Result<void, std::string> success = ok();
  EXPECT_DEATH((void)success.error(), "Trying to access error when value is set \\[ResultDefect\\]");
}

TEST(Result, TextFormsAndComparisons) {
  // A filled Opt prints as ok(...), not some(...), the same as a successful Result.
  EXPECT_EQ(toString(Opt<bool>(some(true))), "ok(true)");
  EXPECT_EQ(toString(Opt<bool>(none())), "none()");
  EXPECT_EQ(toString(Result<int, std::string>(err("x"))), "err(x)");
  // A vector prints with a leading "@", while a std::array prints with plain brackets.
  EXPECT_EQ(toString(Opt<std::vector<uint8_t>>(some(std::vector<uint8_t>{1, 2}))), "ok(@[1, 2])");
  EXPECT_EQ(toString(Opt<double>(some(0.0))), "ok(0.0)");
  Result<int, std::string> failed = err("boom");
  EXPECT_EQ(failed.get(7), 7);
  EXPECT_EQ(Opt<int>(none()), Opt<int>(none()));
  EXPECT_NE(Opt<int>(some(1)), Opt<int>(none()));
  EXPECT_TRUE(failed.optValue().isNone());
}

namespace resulttest {

enum class Kind { BadHeader, Timeout };
// Supplies the names expected in the messages, so Kind::Timeout appears as "Timeout" and not as a
// number.
constexpr const char* enumName(Kind k) { return k == Kind::BadHeader ? "BadHeader" : "Timeout"; }

// An error code without a text form (as the OS error code is).
enum class Code : int32_t {};

// A value type without a text form.
struct Ext {
  int id = 0;
  bool operator==(const Ext&) const = default;
};

}  // namespace resulttest

using resulttest::Code;
using resulttest::Ext;
using resulttest::Kind;

// Covers each kind of content on the other side: named enum, C string, bool and array are appended
// to the message. Code and Ext have no text form, so their messages start with "exception: " and
// leave the content out.
TEST(Result, WrongSideTextsFollowTheOtherSidesTextForm) {
  Result<int, Kind> kind = err(Kind::Timeout);
  EXPECT_DEATH((void)kind.value(), "Trying to access value with err Result: Timeout \\[ResultDefect\\]");
  Result<int, Code> code = err(Code{2});
  EXPECT_DEATH((void)code.expect("working database (disk broken/full?)"),
               "exception: working database \\(disk broken/full\\?\\) \\[ResultDefect\\]");
  Result<Ext, std::string> ext = ok(Ext{1});
  EXPECT_DEATH((void)ext.error(), "exception: Trying to access error when value is set \\[ResultDefect\\]");
  Result<int, const char*> cstr = err("Integer overflow");
  EXPECT_DEATH((void)cstr.value(), "Trying to access value with err Result: Integer overflow \\[ResultDefect\\]");
  Result<bool, std::string> flag = ok(true);
  EXPECT_DEATH((void)flag.error(), "Trying to access error when value is set: true \\[ResultDefect\\]");
  Result<std::array<uint8_t, 2>, std::string> arr = ok(std::array<uint8_t, 2>{1, 2});
  EXPECT_DEATH((void)arr.error(), "Trying to access error when value is set: \\[1, 2\\] \\[ResultDefect\\]");
}

TEST(Result, DefaultsAndAccess) {
  Result<int, std::string> r;  // the error side, default error
  EXPECT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "");
  EXPECT_TRUE(Opt<int>().isNone());
  // Both value() and the arrow operator reach the stored vector itself, so the two pushes add up
  // to {1, 2, 3}. Access by copy would leave {1}.
  Result<std::vector<int>, std::string> v = ok(std::vector<int>{1});
  v.value().push_back(2);  // a reference into the Result
  v->push_back(3);
  EXPECT_EQ(v.value(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ((Result<void, std::string>(ok()).isOk()), true);
  Result<void, std::string> failed = err("no");
  EXPECT_EQ(failed.error(), "no");
}

TEST(Result, Transformations) {
  Result<int, std::string> five = ok(5), bad = err("bad");
  EXPECT_EQ(map(five, [](int x) { return x * 2; }), (Result<int, std::string>(ok(10))));
  EXPECT_EQ(map(bad, [](int x) { return x * 2; }), (Result<int, std::string>(err("bad"))));
  EXPECT_TRUE(map(Opt<int>(none()), [](int x) { return x; }).isNone());
  // The return type is spelled out because err("odd") and ok(x / 2) are different types that both
  // convert to Result. Here 5 is odd and fails, while 8 gives 4.
  auto half = [](int x) -> Result<int, std::string> {
    if (x % 2 != 0) return err("odd");
    return ok(x / 2);
  };
  EXPECT_EQ(flatMap(five, half).error(), "odd");
  EXPECT_EQ(flatMap(Result<int, std::string>(ok(8)), half).value(), 4);
  EXPECT_EQ(flatMap(bad, half).error(), "bad");
  // The error type may change as well: "bad" becomes its size, 3, while the int value of a success
  // is left alone.
  EXPECT_EQ(mapErr(bad, [](const std::string& e) { return e.size(); }).error(), 3u);
  EXPECT_EQ(mapErr(five, [](const std::string& e) { return e.size(); }).value(), 5);
  EXPECT_EQ((mapConvert<int64_t>(five).value()), int64_t{5});
  Result<int, const char*> cerr = err("text");
  EXPECT_EQ((mapConvertErr<std::string>(cerr).error()), "text");
  // Converting the error to void yields an Opt: the error text is lost and only none remains,
  // while a success keeps its value.
  EXPECT_TRUE((mapConvertErr<void>(bad)).isNone());
  EXPECT_EQ((mapConvertErr<void>(five)).get(0), 5);
  EXPECT_EQ(five.optValue(), Opt<int>(some(5)));
}

TEST(Result, EqualityAndTextForms) {
  // C-string errors compare by their characters.
  std::string a = "same", b = "same";
  // The strings own separate buffers, so comparing pointers would report a difference here.
  EXPECT_EQ((Result<int, const char*>(err(a.c_str()))), (Result<int, const char*>(err(b.c_str()))));
  EXPECT_NE((Result<int, const char*>(err("x"))), (Result<int, const char*>(err("y"))));
  // Both sides are int and hold 1, so only the side tells them apart.
  EXPECT_NE((Result<int, int>(ok(1))), (Result<int, int>(err(1))));  // a value never equals an error

  EXPECT_EQ(toString(Opt<std::string>(some(std::string("abc")))), "ok(abc)");
  EXPECT_EQ(toString(Opt<Kind>(some(Kind::BadHeader))), "ok(BadHeader)");
  EXPECT_EQ(toString(Opt<double>(some(1.5))), "ok(1.5)");
  EXPECT_EQ(toString(Opt<double>(some(3.0))), "ok(3.0)");
  EXPECT_EQ(toString(Opt<int64_t>(some(int64_t{-7}))), "ok(-7)");
  EXPECT_EQ(toString(Opt<uint16_t>(some(uint16_t{8545}))), "ok(8545)");
  EXPECT_EQ(toString(Result<int, const char*>(err("e"))), "err(e)");
  EXPECT_EQ(toString(Opt<std::array<uint8_t, 3>>(some(std::array<uint8_t, 3>{0, 1, 255}))), "ok([0, 1, 255])");
  std::string record = "Peer(port: ";
  addQuoted(record, Opt<int>(some(30303)));
  record += ", name: ";
  addQuoted(record, Opt<std::string>(none()));
  record += ")";
  EXPECT_EQ(record, "Peer(port: ok(30303), name: none())");
  // Checked at compile time: giving Code or Ext a text form stops the build here, since the
  // fallback messages tested above depend on their having none.
  static_assert(!HasTextForm<Code>);
  static_assert(!HasTextForm<Ext>);
  static_assert(HasTextForm<Opt<Kind>>);
}
