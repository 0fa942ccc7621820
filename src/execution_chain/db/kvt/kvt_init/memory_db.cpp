/*
 * Builds a table whose data closures all work on one shared std::map. Each of them holds a
 * reference to the backend, so the map lives as long as the table or a handle taken from
 * getBackendFn. Reads copy the bytes out and treat an empty value as absent. No lock is taken
 * here, so threads sharing a table need their own.
 */
#include "execution_chain/db/kvt/kvt_init/memory_db.hpp"

#include <array>

namespace execution_chain {

std::string_view enumName(KvtError e) noexcept {
  // Must stay in the enum's order; a value past the end gives an empty name.
  static constexpr std::array<std::string_view, 8> kNames = {
      "NothingSerious",      "GetNotFound",         "KeyInvalid",          "DataInvalid",
      "RdbBeDriverDelError", "RdbBeDriverGetError", "RdbBeDriverPutError", "RdbBeDriverWriteError"};
  const auto i = static_cast<size_t>(e);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

KvtDbRef newKvtMemoryDb() {
  auto be = std::make_shared<KvtMemBackend>();
  auto db = std::make_shared<KvtDbObj>();
  using results::err;
  using results::ok;
  db->getKvpFn = [be](KvtKey key) -> results::Result<Bytes, KvtError> {
    if (key.empty()) return err(KvtError::KeyInvalid);
    auto it = be->tab.find(Bytes(key.begin(), key.end()));
    // putKvpFn does store an empty value as an entry, but reads report it just like a missing key.
    if (it == be->tab.end() || it->second.empty()) return err(KvtError::GetNotFound);
    return ok(it->second);
  };
  db->lenKvpFn = [be](KvtKey key) -> results::Result<int64_t, KvtError> {
    if (key.empty()) return err(KvtError::KeyInvalid);
    auto it = be->tab.find(Bytes(key.begin(), key.end()));
    if (it == be->tab.end() || it->second.empty()) return err(KvtError::GetNotFound);
    return ok(static_cast<int64_t>(it->second.size()));
  };
  db->multiGetKvpFn = [be](std::span<const Bytes> keys, std::span<results::Opt<Bytes>> values,
                           bool) -> results::Result<void, KvtError> {
    SVP_ASSERT(keys.size() > 0, "keys.len() > 0");
    SVP_ASSERT(keys.size() == values.size(), "keys.len() == values.len()");
    for (size_t i = 0; i < keys.size(); ++i) {
      // Stops at the first empty key: earlier positions are already filled, while this one and
      // later ones keep what they held.
      if (keys[i].empty()) return err(KvtError::KeyInvalid);
      auto it = be->tab.find(keys[i]);
      if (it != be->tab.end() && !it->second.empty()) values[i] = ok(it->second);
      else values[i] = results::none();
    }
    return ok();
  };
  db->putKvpFn = [be](KvtKey key, std::span<const uint8_t> value) -> results::Result<void, KvtError> {
    if (key.empty()) return err(KvtError::KeyInvalid);
    be->tab[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
    return ok();
  };
  db->delKvpFn = [be](KvtKey key) -> results::Result<void, KvtError> {
    if (key.empty()) return err(KvtError::KeyInvalid);
    be->tab.erase(Bytes(key.begin(), key.end()));
    return ok();
  };
  db->delRangeKvpFn = [be](KvtKey start, KvtKey end, bool) -> results::Result<void, KvtError> {
    if (start.empty() || end.empty()) return err(KvtError::KeyInvalid);
    const Bytes lo(start.begin(), start.end()), hi(end.begin(), end.end());
    // Without this check a reversed range would hand erase its iterators in the wrong order, which
    // std::map does not allow.
    if (!(lo < hi)) return ok();
    // Deletes from lo up to but not including hi: {1} to {3} removes {1}, {2} and {2, 5} but keeps
    // {3}.
    be->tab.erase(be->tab.lower_bound(lo), be->tab.lower_bound(hi));
    return ok();
  };
  db->delBatchKvpFn = [be](std::span<const Bytes> keys) -> results::Result<void, KvtError> {
    for (const Bytes& k : keys) be->tab.erase(k);
    return ok();
  };
  db->closeFn = [](bool) {};
  db->getBackendFn = [be]() -> std::shared_ptr<void> { return be; };
  return db;
}

}  // namespace execution_chain
