/*
 * Declares a hierarchy in which JsonError sits on the general serialization error and
 * JsonReaderError adds the position its subclasses share. Code that catches a JsonReaderError by
 * reference gets the concrete class's name and formatMsg through virtual calls. Apart from
 * UnexpectedValueError, the subclasses keep their details in public fields, and formatMsg composes
 * the text from these instead of message().
 */
#pragma once
// The JSON reader's error classes. Each carries the line and column of the
// token being read; the texts come from formatMsg.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "json_serialization/types.hpp"
#include "serialization/errors.hpp"

namespace json_serialization {

class JsonError : public serialization::SerializationError {
 public:
  using SerializationError::SerializationError;
  const char* name() const noexcept override { return "JsonError"; }
};

class JsonReaderError : public JsonError {
 public:
  JsonReaderError(std::string msg, int64_t line, int64_t col) : JsonError(std::move(msg)), line(line), col(col) {}
  const char* name() const noexcept override { return "JsonReaderError"; }
  std::string formatMsg(std::string_view filename) const override;

  int64_t line;
  int64_t col;

 protected:
  // "F(L, C) "
  std::string prefix(std::string_view filename) const;
};

// For messages that read as a full sentence on their own: formatMsg puts just the position in
// front, without the general lead-in of the base version.
class UnexpectedValueError : public JsonReaderError {
 public:
  using JsonReaderError::JsonReaderError;
  const char* name() const noexcept override { return "UnexpectedValueError"; }
  std::string formatMsg(std::string_view filename) const override;
};

class IntOverflowError : public JsonReaderError {
 public:
  IntOverflowError(uint64_t absIntVal, bool isNegative, int64_t line, int64_t col)
      : JsonReaderError("", line, col), isNegative(isNegative), absIntVal(absIntVal) {}
  const char* name() const noexcept override { return "IntOverflowError"; }
  std::string formatMsg(std::string_view filename) const override;
  std::string valueStr() const;

  bool isNegative;
  // The magnitude without its sign. Together with isNegative it can describe values outside
  // int64_t on both sides, such as -9223372036854775809.
  uint64_t absIntVal;
};

class UnexpectedField : public JsonReaderError {
 public:
  UnexpectedField(std::string encounteredField, std::string_view deserializedType, int64_t line, int64_t col)
      : JsonReaderError("", line, col),
        encounteredField(std::move(encounteredField)),
        deserializedType(deserializedType) {}
  const char* name() const noexcept override { return "UnexpectedField"; }
  std::string formatMsg(std::string_view filename) const override;

  std::string encounteredField;
  // A view, not a copy: the characters must outlive this error and its copies, because formatMsg
  // reads them later. A string literal meets this.
  std::string_view deserializedType;
};

class IncompleteObjectError : public JsonReaderError {
 public:
  IncompleteObjectError(std::string_view objectType, int64_t line, int64_t col)
      : JsonReaderError("", line, col), objectType(objectType) {}
  const char* name() const noexcept override { return "IncompleteObjectError"; }
  std::string formatMsg(std::string_view filename) const override;

  // Not owned; the same lifetime rule applies as for UnexpectedField::deserializedType.
  std::string_view objectType;
};

// The values index the table in categoryText, so they must run from 0 without gaps. A new category
// needs its text at the same position there, and the table's size of 13 must grow with it.
enum class ExpectedTokenCategory : uint8_t {
  expValue,
  expBoolLiteral,
  expInteger,
  expEnumIntOrString,
  expEnumString,
  expNumber,
  expString,
  expComma,
  expColon,
  expArrayStart,
  expArrayEnd,
  expObjectStart,
  expObjectEnd,
};
std::string_view categoryText(ExpectedTokenCategory c) noexcept;

class UnexpectedTokenError : public JsonReaderError {
 public:
  UnexpectedTokenError(JsonValueKind encountedToken, ExpectedTokenCategory expectedToken, int64_t line, int64_t col)
      : JsonReaderError("", line, col), encountedToken(encountedToken), expectedToken(expectedToken) {}
  const char* name() const noexcept override { return "UnexpectedTokenError"; }
  std::string formatMsg(std::string_view filename) const override;

  JsonValueKind encountedToken;
  ExpectedTokenCategory expectedToken;
};

// Wraps an exception together with the field being deserialized and the position, so the inner
// cause can be reported with its place in the input.
class GenericJsonReaderError : public JsonReaderError {
 public:
  GenericJsonReaderError(std::string deserializedField, std::exception_ptr innerException, int64_t line, int64_t col)
      : JsonReaderError("", line, col),
        deserializedField(std::move(deserializedField)),
        innerException(std::move(innerException)) {}
  const char* name() const noexcept override { return "GenericJsonReaderError"; }
  std::string formatMsg(std::string_view filename) const override;

  std::string deserializedField;
  // Shares ownership, which keeps the exception alive until formatMsg rethrows it to read its
  // text. Null is accepted and gives a message without inner text.
  std::exception_ptr innerException;
};

}  // namespace json_serialization
