#include "orvane/http/httptable.hpp"
#include "utils/base10.hpp"

namespace orvane {

bool hasUpperAscii(std::string_view s) noexcept {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

std::string normalizeHeaderName(std::string_view name) {
  std::string r = toLowerAscii(name);
  auto upper = [](char& c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  };
  size_t k = 0;
  while (k < r.size()) {
    if (k == 0) {
      upper(r[0]);
      k = 1;
    } else if (r[k] == '-') {
      if (k + 1 >= r.size()) break;
      upper(r[k + 1]);
      k += 2;
    } else {
      ++k;
    }
  }
  return r;
}

const std::vector<std::string>* HttpTable::find(std::string_view key) const {
  Map::const_iterator it;
  if (hasUpperAscii(key)) it = table_.find(toLowerAscii(key));
  else it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

void HttpTable::add(std::string_view key, std::string_view value) {
  std::string k = hasUpperAscii(key) ? toLowerAscii(key) : std::string(key);
  table_[std::move(k)].emplace_back(value);
}

void HttpTable::set(std::string_view key, std::string_view value) {
  std::string k = hasUpperAscii(key) ? toLowerAscii(key) : std::string(key);
  auto& list = table_[std::move(k)];
  list.assign(1, std::string(value));
}

bool HttpTable::contains(std::string_view key) const { return find(key) != nullptr; }

size_t HttpTable::count(std::string_view key) const {
  const auto* l = find(key);
  return l == nullptr ? 0 : l->size();
}

std::vector<std::string> HttpTable::getList(std::string_view key, const std::vector<std::string>& def) const {
  const auto* l = find(key);
  return l == nullptr ? def : *l;
}

std::string HttpTable::getString(std::string_view key, std::string_view def) const {
  const auto* l = find(key);
  if (l == nullptr || l->empty()) return std::string(def);
  if (l->size() == 1) return l->front();
  std::string out;
  for (size_t i = 0; i < l->size(); ++i) {
    if (i != 0) out += ',';
    out += (*l)[i];
  }
  return out;
}

uint64_t HttpTable::getInt(std::string_view key) const {
  const auto* l = find(key);
  if (l == nullptr || l->empty()) return 0;
  // A key with several values joins with ",", which is no digit.
  if (l->size() != 1) return 0;
  const std::string& s = l->front();
  const auto v = utils::Base10::decode<uint64_t>(s);
  return v.isOk() ? v.get() : 0;
}

bool HttpTable::hasKeyOrPut(std::string_view key, std::string_view value) {
  if (contains(key)) return true;
  set(key, value);
  return false;
}

}  // namespace orvane
