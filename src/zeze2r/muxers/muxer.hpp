#pragma once
// Muxer: many logical streams over one secured connection, the result of a
// connection upgrade. The owner builds it with a provider's `newMuxer`,
// installs `streamHandler`, starts `handle` (the read loop) and keeps that
// future in `handler`, opens streams with `newStream` and ends it with
// `close`. The three operations are virtual; the concrete muxers (mplex,
// yamux, QUIC) override them. `newStream` of the base ends the process with
// "[Muxer.newStream] abstract method not implemented!".
//
// Everything runs on the loop thread; the read loop, the streams' tasks and
// the callers interleave only at waits.

#include <functional>
#include <string>

#include "orvane/futures.hpp"
#include "orvane/rc.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/stream/connection.hpp"

namespace zeze2r {

// The base of every muxer error.
SVP_DECLARE_ERROR(MuxerError, LPError);
// A channel limit was exceeded: "max allowed channel count exceeded".
SVP_DECLARE_ERROR(TooManyChannels, MuxerError);

inline constexpr const char* kMaxChannelCountText = "max allowed channel count exceeded";

class Muxer : public orvane::RcObject {
 public:
  static constexpr const char* kClassName = "Muxer";

  // Runs once for every stream the remote opens; its future never fails.
  // Unset until the owner installs it.
  std::function<Future<void>(ConnectionRef)> streamHandler;
  Future<void> handler;      // the running read loop, kept by the owner
  ConnectionRef connection;  // carries every stream of this muxer

  // A new stream towards the peer. `name` is accepted and unused; `lazy`
  // returns the stream before it is announced. Raises: CancelledError,
  // LPStreamError kinds, MuxerError kinds.
  virtual Future<ConnectionRef> newStream(std::string name = "", bool lazy = false);
  // Ends the muxer, its streams and its connection. Never fails.
  virtual Future<void> close();
  // The read loop; completes when it has ended. Never fails.
  virtual Future<void> handle();
  // The short form of the connection.
  virtual std::string shortLog() const;

 protected:
  Muxer() = default;
};
using MuxerRef = orvane::Ref<Muxer>;

// "nil" for none, else the muxer's short form.
std::string shortLog(const Muxer* m);
inline std::string shortLog(const MuxerRef& m) { return shortLog(m.get()); }

// Builds a muxer over a negotiated connection; raises nothing.
using MuxerConstructor = std::function<MuxerRef(ConnectionRef)>;

// A muxer protocol as multistream-select negotiates it.
struct MuxerProvider {
  MuxerConstructor newMuxer;
  std::string codec;
  static MuxerProvider init(MuxerConstructor creator, std::string codec) {
    return MuxerProvider{std::move(creator), std::move(codec)};
  }
};

}  // namespace zeze2r
