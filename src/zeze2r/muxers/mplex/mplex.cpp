/*
 * Multiplexes channels over one connection. The read loop takes a frame, finds or creates its
 * channel in one of two tables, and hands over the content before reading the next frame. Both
 * tables are filled by newStreamInternal, which also starts the task that later removes the
 * channel. However the loop ends, it finishes by closing the muxer, which closes the channels,
 * then the connection, then resets what is left and waits for the channels' tasks.
 */
#include "zeze2r/muxers/mplex/mplex.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r {

using orvane::CancelledError;

namespace {

constexpr const char* kTopic = "zeze2r mplex";

// Started once for each registered channel. It keeps the muxer and the channel referenced until
// the channel has closed.
Future<void> cleanupChann(MplexRef m, LPChannelRef chann) {
  co_await orvane::raises<>();
  try {
    co_await chann->join();
    auto& table = m->channels[chann->initiator];
    auto it = table.find(chann->id);
    // Compares the channel as well as the id, so an entry that now belongs to another channel with
    // the same id is not erased. The table may also have been emptied by mplexClose in the
    // meantime.
    if (it != table.end() && it->second == chann) table.erase(it);
    SVP_TRACE("cleaned up channel", topics = kTopic, ("m", shortLog(m)), ("chann", chann->shortLog()));
  } catch (const CancelledError& e) {
    SVP_WARN("Error cleaning up mplex channel", topics = kTopic, ("m", shortLog(m)), ("chann", chann->shortLog()),
             ("description", e.message()));
  }
}

Future<void> handleStream(MplexRef m, LPChannelRef chann) {
  co_await orvane::raises<>();
  // A copy, so the callable stays alive during the call even if the owner replaces streamHandler.
  auto handler = m->streamHandler;
  co_await handler(chann);
  SVP_TRACE("finished handling stream", topics = kTopic, ("m", shortLog(m)), ("chann", chann->shortLog()));
  // closed() reports closedLocal, so a half-close or a reset from either side is enough. A handler
  // that returns without one trips the assertion.
  if (!chann->closed()) results::raiseAssertionDefect(chann->shortLog() + ": connection not closed by handler!");
}

// Each channel must come from newStreamInternal, which sets cleanupFut; the other two futures are
// optional and are tested first. Cancelling the caller does not cut the wait short.
Future<void> drainChannelTasks(std::vector<LPChannelRef> channs) {
  std::vector<orvane::AnyFuture> futs;
  for (const auto& c : channs) {
    futs.emplace_back(c->cleanupFut.ref());
    if (c->handlerFut) futs.emplace_back(c->handlerFut.ref());
    if (c->resetMessageFut) futs.emplace_back(c->resetMessageFut.ref());
  }
  return orvane::noCancel(orvane::allFutures(futs));
}

// Callers wait while they go through the channels, and clean-up tasks erase table entries
// meanwhile. Iterating over a copy keeps the loop valid and the channels referenced.
std::vector<LPChannelRef> snapshot(const Mplex& m) {
  std::vector<LPChannelRef> all;
  for (bool side : {false, true})
    for (const auto& [id, c] : m.channels[side]) all.push_back(c);
  return all;
}

// Hands one chunk (or the end of data) to the channel within the bound;
// false when its reader did not take it in time.
Future<bool> deliver(Future<void> push) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  if (!push.finished()) {
    Future<bool> inTime = orvane::withTimeout(push, MplexPushTimeout);
    const bool taken = co_await inTime;
    if (!taken) co_return false;
  }
  // The bounded wait says only whether the push ended in time; awaiting the push itself brings its
  // error, such as a closed channel, to the caller.
  co_await push;
  co_return true;
}

Future<void> stalledChannel(MplexRef m, LPChannelRef channel) {
  co_await orvane::raises<>();
  SVP_DEBUG("channel reader did not keep up, resetting", topics = kTopic, ("m", shortLog(m)),
            ("channel", channel->shortLog()));
  // This counts as a local reset, so the peer is sent a Reset frame. The read loop then carries on
  // with the other channels.
  co_await channel->resetStream();
}

Future<void> mplexHandle(MplexRef m) {
  co_await orvane::raises<>();
  SVP_TRACE("Starting mplex handler", topics = kTopic, ("m", shortLog(m)));
  try {
    while (!m->connection->atEof()) {
      SVP_TRACE("waiting for data", topics = kTopic, ("m", shortLog(m)));
      Msg msg = co_await readMsg(m->connection);
      // The low bit tells who opened the channel. In mplex MsgIn is 1, and 1 & 1 gives true: the
      // peer answers on a channel this side opened. MsgOut is 2, and 2 & 1 gives false: the peer
      // opened it.
      const bool initiator = (static_cast<uint8_t>(msg.msgType) & 1) != 0;
      SVP_TRACE("read message from connection", topics = kTopic, ("m", shortLog(m)),
                ("data", shortLog(std::span<const uint8_t>(msg.data))), ("id", msg.id), ("initiator", initiator),
                ("msgType", enumName(msg.msgType)), ("size", msg.data.size()));
      LPChannelRef channel;
      if (msg.msgType != MessageType::New) {
        auto& table = m->channels[initiator];
        auto it = table.find(msg.id);
        // Frames can still arrive for a channel that has been cleaned up. readMsg has already
        // consumed the body, so skipping leaves the connection at the next frame.
        if (it == table.end()) {
          SVP_TRACE("Channel not found, skipping", topics = kTopic, ("m", shortLog(m)), ("id", msg.id),
                    ("initiator", initiator), ("msgType", enumName(msg.msgType)), ("size", msg.data.size()));
          continue;
        }
        channel = it->second;
      } else {
        // Only the peer's table is counted. With a limit of 2 and two such channels registered, a
        // third New throws, which ends the loop and closes the whole muxer, not just the new
        // channel.
        if (static_cast<int64_t>(m->channels[false].size()) >= m->maxChannCount) {
          SVP_DEBUG("too many channels created by remote peer", topics = kTopic, ("allowedMax", m->maxChannCount),
                    ("m", shortLog(m)), ("id", msg.id), ("initiator", initiator), ("msgType", enumName(msg.msgType)),
                    ("size", msg.data.size()));
          throw TooManyChannels(kMaxChannelCountText);
        }
        const size_t nameLen = std::min(msg.data.size(), MplexMaxNameLen);
        // A New for an id that is still registered throws InvalidChannelIdError here, which ends
        // the loop as well.
        channel = m->newStreamInternal(false, msg.id, std::string(msg.data.begin(), msg.data.begin() + nameLen),
                                       m->outChannTimeout);
      }
      SVP_TRACE("Processing channel message", topics = kTopic, ("m", shortLog(m)), ("channel", channel->shortLog()),
                ("data", shortLog(std::span<const uint8_t>(msg.data))), ("id", msg.id), ("initiator", initiator),
                ("msgType", enumName(msg.msgType)), ("size", msg.data.size()));
      bool delivered = true;
      Future<void> push;  // data or the end of data, handed over within the bound
      const bool isData = msg.msgType == MessageType::MsgIn || msg.msgType == MessageType::MsgOut;
      // Taken before the switch, because the data case moves the bytes away and later traces still
      // need the size.
      const size_t len = msg.data.size();
      switch (msg.msgType) {
        case MessageType::New:
          SVP_TRACE("created channel", topics = kTopic, ("m", shortLog(m)), ("channel", channel->shortLog()));
          // The handler runs as its own task, so the loop does not wait for it; the future is kept
          // for the close to drain. Without a handler the channel is only registered.
          if (m->streamHandler) channel->handlerFut = handleStream(m, channel);
          break;
        case MessageType::MsgIn:
        case MessageType::MsgOut:
          SVP_TRACE("pushing data to channel", topics = kTopic, ("m", shortLog(m)), ("channel", channel->shortLog()),
                    ("len", len));
          push = channel->pushData(std::move(msg.data));
          break;
        case MessageType::CloseIn:
        case MessageType::CloseOut: push = channel->pushEof(); break;
        case MessageType::ResetIn:
        // Passing false marks the reset as the peer's, so no Reset frame is sent back.
        case MessageType::ResetOut: co_await channel->resetChannel(false); break;
      }
      if (push) {
        try {
          // A reader already waiting has taken it at once: the bounded wait
          // (a task of its own) is only for one that has not.
          if (push.finished()) co_await push;
          else delivered = co_await deliver(std::move(push));
          if (isData)
            SVP_TRACE("pushed data to channel", topics = kTopic, ("m", shortLog(m)), ("channel", channel->shortLog()),
                      ("len", len));
        } catch (const LPStreamClosedError& e) {
          // A closed channel drops the data it is sent; the end of data
          // failing ends the loop.
          if (!isData) throw;
          SVP_TRACE("pushing data to channel failed", topics = kTopic, ("m", shortLog(m)),
                    ("channel", channel->shortLog()), ("len", len), ("description", e.message()));
        }
      }
      // False means the reader did not take the data or the end of data in time; only this channel
      // is given up.
      if (!delivered) co_await stalledChannel(m, channel);
    }
  } catch (const CancelledError&) {
    SVP_DEBUG("Unexpected cancellation in mplex handler", topics = kTopic, ("m", shortLog(m)));
  } catch (const LPStreamEOFError& e) {
    SVP_TRACE("Stream EOF", topics = kTopic, ("m", shortLog(m)), ("description", e.message()));
  } catch (const LPStreamError& e) {
    SVP_TRACE("Unexpected stream exception in mplex read loop", topics = kTopic, ("m", shortLog(m)),
              ("description", e.message()));
  } catch (const MuxerError& e) {
    SVP_DEBUG("Unexpected muxer exception in mplex read loop", topics = kTopic, ("m", shortLog(m)),
              ("description", e.message()));
  }
  // Reached after each of the endings above. Closing waits for the channels' tasks but not for
  // this loop, so the loop does not wait for itself.
  co_await m->close();
  SVP_TRACE("Stopped mplex handler", topics = kTopic, ("m", shortLog(m)));
}

// Closes the channels one after the other. Raises: nothing (a channel's
// close that is cancelled closes the connection instead).
Future<void> closeChannels(std::vector<LPChannelRef> channels) {
  co_await orvane::raises<>();
  // One at a time: a close frame that stays blocked holds up the rest, which is why the caller
  // puts a bound on the whole sequence.
  for (const auto& c : channels) co_await c->close();
}

Future<void> mplexClose(MplexRef m) {
  co_await orvane::raises<>();
  if (m->isClosed) {
    SVP_TRACE("Already closed", topics = kTopic, ("m", shortLog(m)));
    co_return;
  }
  // Set before the first wait. When an outside caller closes the muxer, the read loop ends too and
  // calls close again; that second call returns at once.
  m->isClosed = true;
  SVP_TRACE("Closing mplex", topics = kTopic, ("m", shortLog(m)));
  // A peer that never reads leaves a close frame unwritten for ever: past
  // the bound the closes are cut short and every channel is reset.
  Future<void> closing = closeChannels(snapshot(*m));
  Future<bool> bounded = orvane::noCancel(orvane::withTimeout(closing, MplexCloseTimeout));
  const bool inTime = co_await bounded;
  if (!inTime) SVP_DEBUG("Closing mplex timed out, resetting its channels", topics = kTopic, ("m", shortLog(m)));
  // Closed before the resets below, because resetBody sends no Reset frame on a closed connection.
  co_await m->connection->close();
  // A fresh copy: during the waits above, clean-up tasks may have removed channels and new ones
  // may have been registered.
  const std::vector<LPChannelRef> left = snapshot(*m);
  // The resets must come before the drain. They close the buffers, which lets the clean-up tasks
  // finish and wakes handlers that are still reading; draining first could wait for ever.
  for (const auto& c : left) co_await c->resetStream();
  co_await drainChannelTasks(left);
  m->channels[false].clear();
  m->channels[true].clear();
  SVP_TRACE("Closed mplex", topics = kTopic, ("m", shortLog(m)));
}

Future<ConnectionRef> mplexNewStream(MplexRef m, bool lazy) {
  co_await orvane::raises<LPStreamError, MuxerError, CancelledError>();
  // The id 0 is ignored, since newStreamInternal numbers this side's channels itself.
  LPChannelRef channel = m->newStreamInternal(true, 0, "", m->inChannTimeout);
  // A lazy channel is announced by its first write instead, so an open failure shows up there.
  if (!lazy) co_await channel->open();
  co_return ConnectionRef(channel);
}

}  // namespace

MplexRef Mplex::create(ConnectionRef conn, orvane::Duration inTimeout, orvane::Duration outTimeout,
                       int64_t maxChannCount) {
  MplexRef m(new Mplex());
  m->connection = std::move(conn);
  m->inChannTimeout = inTimeout;
  m->outChannTimeout = outTimeout;
  m->maxChannCount = maxChannCount;
  m->unread = Ref<ReadBudget>(new ReadBudget(MplexMaxUnread));
  m->oid = genOid();
  return m;
}

LPChannelRef Mplex::newStreamInternal(bool initiator, uint64_t chanId, std::string name, orvane::Duration timeout) {
  // Incremented before use, so the first channel gets id 1 and the second id 2. The id passed in
  // counts only for the peer's channels.
  if (initiator) chanId = ++currentId;
  auto& table = channels[initiator];
  // A peer that names one of its live channels again breaks the protocol.
  if (table.count(chanId) != 0)
    throw InvalidChannelIdError(initiator ? kMaxChannelCountText : "channel id already in use");
  LPChannelRef channel = LPChannel::init(chanId, connection, initiator, name, timeout);
  channel->peerId = connection->peerId;
  channel->observedAddr = connection->observedAddr;
  channel->localAddr = connection->localAddr;
  channel->transportDir = connection->transportDir;
  // All channels refer to the same budget, so bytes left unread in one reduce what the others may
  // queue.
  channel->readBudget = unread;
  SVP_TRACE("Creating new channel", topics = kTopic, ("m", zeze2r::shortLog(this)), ("channel", channel->shortLog()),
            ("id", chanId), ("initiator", initiator), ("name", name));
  // Registered before the clean-up task starts, so that the task finds the entry to erase however
  // soon the channel closes.
  table[chanId] = channel;
  channel->cleanupFut = cleanupChann(MplexRef(this), channel);
  return channel;
}

// The name is dropped, so the channel falls back to its oid's text.
Future<ConnectionRef> Mplex::newStream(std::string, bool lazy) { return mplexNewStream(MplexRef(this), lazy); }
Future<void> Mplex::close() { return mplexClose(MplexRef(this)); }
Future<void> Mplex::handle() { return mplexHandle(MplexRef(this)); }

MuxerProvider mplexProvider(orvane::Duration inTimeout, orvane::Duration outTimeout, int64_t maxChannCount) {
  // The timeouts and the limit are captured by value, because the provider is used long after this
  // call has returned.
  return MuxerProvider::init(
      [=](ConnectionRef conn) -> MuxerRef {
        return Mplex::create(std::move(conn), inTimeout, outTimeout, maxChannCount);
      },
      MplexCodec);
}

}  // namespace zeze2r
