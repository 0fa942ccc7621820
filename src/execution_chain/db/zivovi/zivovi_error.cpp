/*
 * Builds the table of error names from the same list that makes the enum, so a value's number is
 * the index of its name.
 */
#include "execution_chain/db/zivovi/zivovi_error.hpp"

#include <array>

namespace execution_chain {

namespace {
constexpr std::array<std::string_view, zivoviErrorCount> kNames = {
#define SVP_ZIVOVI_NAME(n) #n,
    SVP_ZIVOVI_ERRORS(SVP_ZIVOVI_NAME)
#undef SVP_ZIVOVI_NAME
};
static_assert(kNames.size() == 73);
}  // namespace

std::string_view enumName(ZivoviError e) noexcept {
  const auto i = static_cast<size_t>(e);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

}  // namespace execution_chain
