#pragma once
// The local value table on the serving side: PUT_VALUE stores one value per
// key (the validator and selector decide; the value size and the number of
// keys are capped), and values older than the record lifetime are swept
// out by a heartbeat loop. Checks and store run without suspending.

#include "orvane/futures.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"

namespace zeze2r::kademlia {

// The longest key PUT_VALUE stores: the value's size is capped, and so is
// the number of keys, but a key of megabytes in each of them would still
// let one peer fill memory.
inline constexpr size_t MaxRecordKeyLen = 1024;

// Answers one PUT_VALUE request by echoing it once stored; malformed
// requests are logged and left unanswered, refused ones reset the stream.
// Raises: CancelledError.
orvane::Future<void> handlePutValue(KadDHTRef kad, ConnectionRef conn, Message msg);
// One sweep: removes the records expired at `now` (whole Unix seconds).
void removeExpiredRecords(KadDHT& kad, int64_t now);
// The sweep every `cleanupDataEntriesInterval`, the first at once; ends
// only by cancellation. Raises: CancelledError.
orvane::Future<void> manageExpiredRecords(KadDHTRef kad);

}  // namespace zeze2r::kademlia
