/*
 * Pins the exact texts that the reader's error classes produce from a file name, a position and
 * their own details. The position prints as "(line, column)" right after the name, while the plain
 * serialization errors use a sentence without one. Texts are reached directly on the class and
 * through the free formatMsg, which takes a std::exception and returns an empty string for
 * unrelated types.
 */
#include <gtest/gtest.h>

#include "json_serialization/reader_desc.hpp"
#include "serialization/errors.hpp"

using namespace json_serialization;
using serialization::formatMsg;
using serialization::SerializationError;

TEST(SerializationErrors, TextsOfEveryClass) {
  // The value is an unsigned magnitude with a separate sign flag. 9223372036854775808 is 2^63, one
  // above the int64 maximum; with the flag set, 2^63 + 1 is one below the minimum.
  EXPECT_EQ(IntOverflowError(9223372036854775808ULL, false, 2, 5).formatMsg("F"),
            "F(2, 5) The value '9223372036854775808' is outside of the allowed range");
  EXPECT_EQ(IntOverflowError(9223372036854775809ULL, true, 2, 5).formatMsg("F"),
            "F(2, 5) The value '-9223372036854775809' is outside of the allowed range");
  EXPECT_EQ(UnexpectedField("x", "T", 3, 4).formatMsg("F"), "F(3, 4) Unexpected field 'x' while deserializing T");
  EXPECT_EQ(IncompleteObjectError("T", 1, 1).formatMsg(""),
            "(1, 1) Not all required fields were specified when reading 'T'");
  EXPECT_EQ(UnexpectedValueError("string expected", 1, 9).formatMsg("F"), "F(1, 9) string expected");
  EXPECT_EQ(JsonReaderError("m", 1, 2).formatMsg("F"), "F(1, 2) Error while reading json file: m");
  EXPECT_EQ(UnexpectedTokenError(JsonValueKind::Bool, ExpectedTokenCategory::expArrayEnd, 1, 2).formatMsg("F"),
            "F(1, 2) Unexpected token 'Bool' in place of 'array end bracker'");
  // The wrapped exception's class name appears in brackets before its message.
  auto inner = std::make_exception_ptr(results::ValueError("bad hex"));
  EXPECT_EQ(GenericJsonReaderError("root", inner, 4, 1).formatMsg("F"),
            "F(4, 1) Exception encountered while deserializing 'root': [ValueError] bad hex");
  EXPECT_EQ(SerializationError("m").formatMsg("F"), "Serialisation error while processing F:m");
  EXPECT_EQ(JsonError("m").formatMsg("F"), "Serialisation error while processing F:m");
  // Dispatch through the base, and no text for other errors.
  const std::exception& viaBase = UnexpectedField("x", "T", 3, 4);
  EXPECT_EQ(formatMsg(viaBase, "F"), "F(3, 4) Unexpected field 'x' while deserializing T");
  EXPECT_EQ(formatMsg(results::ValueError("x"), "F"), "");
  EXPECT_EQ(std::string(UnexpectedField("x", "T", 3, 4).name()), "UnexpectedField");
}
