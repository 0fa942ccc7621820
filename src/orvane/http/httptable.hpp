#pragma once
// HttpTable: the case-insensitive multimap of every HTTP header block and of
// parsed query parameters. Keys are stored in ASCII lower case; the values of
// one key keep the order in which they were added. Order across keys is the
// hash map's own and nobody may depend on it.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/asciitext.hpp"

namespace orvane {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class HttpTable {
 public:
  using Map = std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>>;

  HttpTable() = default;
  explicit HttpTable(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [k, v] : pairs) add(k, v);
  }
  HttpTable(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    for (const auto& [k, v] : pairs) add(k, v);
  }

  void add(std::string_view key, std::string_view value);
  // The key's list becomes exactly [value].
  void set(std::string_view key, std::string_view value);
  bool contains(std::string_view key) const;
  size_t count(std::string_view key) const;
  std::vector<std::string> getList(std::string_view key, const std::vector<std::string>& def = {}) const;
  // All values joined with "," (no blank); `def` when absent or empty.
  std::string getString(std::string_view key, std::string_view def = {}) const;
  // getString read as an unsigned decimal; 0 for anything else.
  uint64_t getInt(std::string_view key) const;
  // True when present (unchanged); otherwise stores [value] and gives false.
  bool hasKeyOrPut(std::string_view key, std::string_view value);

  const Map& table() const noexcept { return table_; }
  bool empty() const noexcept { return table_.empty(); }

  // Every (key, value) pair: keys in slot order, values in stored order.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [k, vs] : table_)
      for (const auto& v : vs) f(k, v);
  }

 private:
  const std::vector<std::string>* find(std::string_view key) const;
  Map table_;
};

bool hasUpperAscii(std::string_view s) noexcept;
using utils::toLowerAscii;
// content-type -> Content-Type; the byte after a "-" is upper-cased.
std::string normalizeHeaderName(std::string_view name);

}  // namespace orvane
