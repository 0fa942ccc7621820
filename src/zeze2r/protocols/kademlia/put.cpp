#include "zeze2r/protocols/kademlia/put.hpp"

#include <optional>

#include "orvane/heartbeat.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/find.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;

namespace {

enum class PutVerdict : uint8_t { store, ignore, reset };

// Steps that decide a PUT_VALUE without suspending.
PutVerdict checkPut(KadDHT& kad, const ConnectionRef& conn, const Message& msg) {
  if (!msg.record) {
    SVP_ERROR("No record in message buffer", topics = "kad-dht put", ("msg", logForm(msg)),
              ("stream", conn->shortLog()));
    return PutVerdict::ignore;
  }
  if (!msg.key) {
    SVP_ERROR("Key not set: handlePutValue", topics = "kad-dht put", ("msg", logForm(msg)),
              ("stream", conn->shortLog()));
    return PutVerdict::ignore;
  }
  const Record& record = *msg.record;
  if (!record.key || *record.key != *msg.key) {
    SVP_ERROR("Record key is different than Message key", topics = "kad-dht put", ("msg", logForm(msg)),
              ("stream", conn->shortLog()));
    return PutVerdict::ignore;
  }
  if (!record.value) {
    SVP_ERROR("No value in record", topics = "kad-dht put", ("msg", logForm(msg)), ("stream", conn->shortLog()));
    return PutVerdict::ignore;
  }
  if (msg.key->size() > MaxRecordKeyLen) {
    SVP_DEBUG("PUT_VALUE dropped: key exceeds its bound", topics = "kad-dht put", ("stream", conn->shortLog()),
              ("keyLen", static_cast<int64_t>(msg.key->size())), ("maxLen", static_cast<int64_t>(MaxRecordKeyLen)));
    return PutVerdict::reset;
  }
  const int64_t size = static_cast<int64_t>(record.value->size());
  if (size > kad.settings().limits.maxValueSize) {
    SVP_DEBUG("PUT_VALUE dropped: value exceeds maxValueSize", topics = "kad-dht put", ("stream", conn->shortLog()),
              ("size", size), ("cap", kad.settings().limits.maxValueSize));
    return PutVerdict::reset;
  }
  const EntryRecord candidate{*record.value, now()};
  if (kad.settings().validator && !kad.settings().validator->isValid(*msg.key, candidate)) {
    SVP_DEBUG("Record is not valid", topics = "kad-dht put", ("msg", logForm(msg)),
              ("entryRecord", shortLog(candidate.value)));
    return PutVerdict::ignore;
  }
  const LocalTable& records = kad.localRecords();
  auto stored = records.find(*msg.key);
  if (stored != records.end() && kad.settings().selector) {
    auto chosen = kad.settings().selector->select(*msg.key, {candidate, stored->second});
    if (chosen.isOk() && chosen.value() != 0) {
      SVP_ERROR("Dropping received value, we have a better one", topics = "kad-dht put");
      return PutVerdict::reset;
    }
  }
  const auto& cap = kad.settings().limits.maxLocalRecords;
  if (stored == records.end() && cap && static_cast<int64_t>(records.size()) >= *cap) {
    SVP_DEBUG("PutValue: local record limit reached", topics = "kad-dht put", ("stream", conn->shortLog()),
              ("current", static_cast<int64_t>(records.size())));
    return PutVerdict::reset;
  }
  return PutVerdict::store;
}

}  // namespace

Future<void> handlePutValue(KadDHTRef kad, ConnectionRef conn, Message msg) {
  co_await orvane::raises<CancelledError>();
  const PutVerdict verdict = checkPut(*kad, conn, msg);
  if (verdict == PutVerdict::ignore) co_return;
  if (verdict == PutVerdict::reset) {
    co_await conn->resetStream();
    co_return;
  }
  kad->storeRecord(*msg.key, *msg.record->value, now());

  const std::optional<std::string> failure = co_await writeReply(conn, encodeReply(*kad, msg, "putValue"));
  if (failure)
    SVP_DEBUG("Failed to send put-value RPC reply", topics = "kad-dht put", ("stream", conn->shortLog()),
              ("err", *failure));
}

void removeExpiredRecords(KadDHT& kad, int64_t now) {
  std::vector<Key> expired;
  for (const auto& [key, record] : kad.localRecords())
    if (isExpired(record, kad.settings().recordExpirationInterval, now)) expired.push_back(key);
  for (const Key& key : expired) {
    kad.eraseRecord(key);
    SVP_DEBUG("Expired record removed", topics = "kad-dht put", ("key", shortLog(key)));
  }
}

Future<void> manageExpiredRecords(KadDHTRef kad) {
  KadDHT* raw = kad.get();
  return orvane::heartbeat(
      "cleanup expired data entries", kad->settings().cleanupDataEntriesInterval,
      [raw]() -> Future<void> {
        removeExpiredRecords(*raw, nowUnixSeconds());
        auto done = orvane::newFuture<void>();
        orvane::complete(done);
        return done;
      },
      logMissedHeartbeat<"kad-dht put">);
}

}  // namespace zeze2r::kademlia
