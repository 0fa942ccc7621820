#pragma once
// Multistream-select 1.0.0 ("/multistream/1.0.0") in both roles, and the
// table of protocols a node serves.
//
// Every message is one length-prefixed message (lpstream.hpp) of at most
// 1024 bytes whose body ends with one line feed: the header, a proposal or
// acceptance (the id), "na" (refused), "ls" and its answer (every
// supported id followed by a line feed, in one message). The initiator
// (`select`) writes the header and its first proposal before reading and
// proposes the others one by one; the responder (`handle`) answers each
// request with exactly one message. Neither role closes the stream on
// failure, and nothing here times out: a silent peer is ended by the
// connection's inactivity monitor or by cancelling.

#include <functional>
#include <string>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/stream/connection.hpp"
#include "zeze2r/stream/protocol.hpp"

namespace zeze2r {

inline constexpr const char* MSCodec = "/multistream/1.0.0";
inline constexpr int64_t MsgSize = 1024;

SVP_DECLARE_ERROR(MultiStreamError, LPError);

// Accepts further ids (true: accepted); may be unset.
using Matcher = std::function<bool(const std::string& proto)>;

struct HandlerHolder {
  std::vector<std::string> protos;  // the protocol's codecs when it was added
  LPProtocolRef protocol;
  Matcher match;
};

class MultistreamSelect;
using MultistreamSelectRef = Ref<MultistreamSelect>;

class MultistreamSelect : public orvane::RcObject {
 public:
  std::vector<HandlerHolder> handlers;  // in the order added
  std::string codec = MSCodec;

  static MultistreamSelectRef create();

  // Initiator: the id the peer accepted, spelled as in `protos`; MSCodec
  // for an empty list; "" when every id was refused. The connection's
  // `protocol` holds the accepted id. Raises: MultiStreamError
  // ("MultistreamSelect handshake failed", "MultistreamSelect failed,
  // malformed message"), LPStreamError kinds (MaxSizeError for a message
  // over 1024 bytes), CancelledError.
  static Future<std::string> select(ConnectionRef conn, std::vector<std::string> protos);
  // Whether `proto` was accepted (for "", whether the header exchange
  // succeeded). Raises: as above.
  static Future<bool> select(ConnectionRef conn, std::string proto);

  // Responder: the id accepted (listed, else matched), or "" when the
  // stream ended first. `active` true: the header exchange already took
  // place. Raises: MultiStreamError ("MultistreamSelect handling failed,
  // invalid first message", the malformed message), LPStreamError kinds,
  // CancelledError.
  static Future<std::string> handle(ConnectionRef conn, std::vector<std::string> protos,
                                    std::vector<Matcher> matchers = {}, bool active = false);

  // Appends an entry for `protocol` (its codecs copied now).
  void addHandler(LPProtocolRef protocol, Matcher matcher = nullptr);
  // The first entry whose matcher accepts `proto`, or that lists it.
  results::Opt<LPProtocolRef> lookupProtocol(const std::string& proto) const;

  // The per-stream handler loop: negotiates over the whole table, reserves
  // an inbound slot, runs the protocol's handler, releases the slot, and
  // always closes `conn` (that close is not cancelled). Raises only
  // CancelledError; every other outcome is a log line and a closed stream.
  static Future<void> handle(MultistreamSelectRef m, ConnectionRef conn, bool active = false);
  // Starts every mounted protocol at once; on a cancellation the started
  // ones are stopped and unfinished starts cancelled. Raises: CancelledError.
  Future<void> start();
  // Stops every mounted protocol and waits for all, whatever the caller
  // does. Never fails.
  Future<void> stop();

 private:
  MultistreamSelect() = default;
};

}  // namespace zeze2r
