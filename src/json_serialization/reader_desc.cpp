/*
 * Builds the text of each reader error from the position and details stored in it at construction.
 * Every formatMsg starts with the shared prefix, then adds either message() or a sentence put
 * together from the class's own fields. The filename arrives at formatting time, so an error can
 * be constructed with just its line and column.
 */
#include "json_serialization/reader_desc.hpp"

#include <array>

namespace json_serialization {

std::string JsonReaderError::prefix(std::string_view filename) const {
  std::string out(filename);
  out += '(';
  out += std::to_string(line);
  out += ", ";
  out += std::to_string(col);
  out += ") ";
  return out;
}

std::string JsonReaderError::formatMsg(std::string_view filename) const {
  return prefix(filename) + "Error while reading json file: " + message();
}

std::string UnexpectedValueError::formatMsg(std::string_view filename) const { return prefix(filename) + message(); }

std::string IntOverflowError::valueStr() const { return (isNegative ? "-" : "") + std::to_string(absIntVal); }

std::string IntOverflowError::formatMsg(std::string_view filename) const {
  return prefix(filename) + "The value '" + valueStr() + "' is outside of the allowed range";
}

std::string UnexpectedField::formatMsg(std::string_view filename) const {
  return prefix(filename) + "Unexpected field '" + encounteredField + "' while deserializing " +
         std::string(deserializedType);
}

std::string IncompleteObjectError::formatMsg(std::string_view filename) const {
  return prefix(filename) + "Not all required fields were specified when reading '" + std::string(objectType) + "'";
}

std::string_view categoryText(ExpectedTokenCategory c) noexcept {
  // Indexed by the enum's numeric value, so the order must match ExpectedTokenCategory: expComma
  // is 7 and picks "comma". The views refer to string literals, so the result stays valid after
  // the call.
  static constexpr std::array<std::string_view, 13> texts{"value",
                                                          "bool literal",
                                                          "integer",
                                                          "enum value (int / string)",
                                                          "enum value (string)",
                                                          "number",
                                                          "string",
                                                          "comma",
                                                          "colon",
                                                          "array start bracket",
                                                          "array end bracker",
                                                          "object start bracket",
                                                          "object end bracket"};
  return texts[static_cast<size_t>(c)];
}

std::string UnexpectedTokenError::formatMsg(std::string_view filename) const {
  return prefix(filename) + "Unexpected token '" + std::string(enumName(encountedToken)) + "' in place of '" +
         std::string(categoryText(expectedToken)) + "'";
}

std::string GenericJsonReaderError::formatMsg(std::string_view filename) const {
  std::string innerName = "Exception";
  std::string innerMsg;
  try {
    // The stored exception is rethrown so that the handlers can select on its type. Rethrowing a
    // null pointer is undefined behaviour; with this check, null leaves the default name and no
    // inner text.
    if (innerException) std::rethrow_exception(innerException);
  } catch (const results::CatchableError& e) {
    innerName = e.name();
    innerMsg = e.message();
  } catch (const std::exception& e) {
    // Just the text is taken here, so innerName stays "Exception".
    innerMsg = e.what();
  }
  return prefix(filename) + "Exception encountered while deserializing '" + deserializedField + "': [" + innerName +
         "] " + innerMsg;
}

}  // namespace json_serialization
