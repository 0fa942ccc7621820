#pragma once
// The base of every format's decoding errors. Callers catch one kind of
// error whatever the format and render it with `formatMsg(filename)`; each
// format's classes override it with their own text.

#include <exception>
#include <string>
#include <string_view>

#include "results/errors.hpp"

namespace serialization {

class SerializationError : public results::CatchableError {
 public:
  using CatchableError::CatchableError;
  const char* name() const noexcept override { return "SerializationError"; }
  // "Serialisation error while processing <filename>:<msg>" unless a
  // subclass has its own text.
  virtual std::string formatMsg(std::string_view filename) const;
};

// The text of any error: formatMsg for a SerializationError, "" otherwise.
std::string formatMsg(const std::exception& e, std::string_view filename);

}  // namespace serialization
