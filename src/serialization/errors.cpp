/*
 * Builds the default text for a decoding error; the free function dispatches through the virtual
 * method, so a subclass's override supplies its own wording.
 */
#include "serialization/errors.hpp"

namespace serialization {

std::string SerializationError::formatMsg(std::string_view filename) const {
  std::string out = "Serialisation error while processing ";
  out += filename;
  out += ':';
  out += message();
  return out;
}

std::string formatMsg(const std::exception& e, std::string_view filename) {
  if (const auto* se = dynamic_cast<const SerializationError*>(&e)) return se->formatMsg(filename);
  return {};
}

}  // namespace serialization
