#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"

#include <algorithm>
#include <cstring>

#include "protobuf_serialization/message.hpp"
#include "results/try.hpp"
#include "streams/outputs.hpp"
#include "utils/leb128.hpp"
#include "zeze2r/protobuf.hpp"

namespace zeze2r::pubsub {

namespace {

namespace pb = protobuf_serialization;

// A length-delimited value, with the reader's checks and texts (the
// length, what the stream still holds, UTF-8 for text). Copied out of the
// input, except into SharedBytes: there it stays an unowned view into the
// input until the decode gives the views their owners (see decode); and a
// SharedString takes the text this thread decoded last of the same
// content, already checked, when there is one.
template <class Out, class In>
void readDelimited(In& s, Out& out, bool text) {
  std::vector<uint8_t> spill;
  auto bytes = pb::nextBytes(s, pb::readLength(s), spill);
  if constexpr (std::is_same_v<Out, SharedString>) {
    if (pb::RecentTexts::find(bytes, out)) return;
  }
  if (text && !pb::isValidUtf8(bytes)) throw pb::ProtobufValueError("String not valid UTF-8");
  if constexpr (std::is_same_v<Out, SharedString>) {
    out = pb::RecentTexts::add(bytes);
  } else if constexpr (std::is_same_v<Out, SharedBytes>) {
    out = bytes.data() == spill.data() ? SharedBytes(std::move(spill)) : SharedBytes(bytes, nullptr);
  } else if constexpr (std::is_same_v<Out, std::string>) {
    // From a pointer and a length: from iterators the text would be built
    // twice.
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    out.assign(bytes.begin(), bytes.end());
  }
}

// The wire form of the kinds below: that of the standard `Kind`.
template <class Kind>
struct WrittenAs {
  static constexpr uint8_t wireType = pb::fieldWireType<Kind>();
  template <class V>
  static void write(streams::OutputStream& s, const V& v) {
    pb::writeKindValue<Kind>(s, v);
  }
  template <class V>
  static size_t size(const V& v) {
    return pb::kindValueSize<Kind>(v);
  }
};

// Bytes and text fields read with readDelimited.
template <class Kind>
struct Delimited : WrittenAs<Kind> {
  static_assert(std::is_same_v<Kind, pb::pbytes> || std::is_same_v<Kind, pb::pstring>);
  template <class V, class In>
  static void read(In& s, V& v) {
    readDelimited(s, v, std::is_same_v<Kind, pb::pstring>);
  }
};

// A field written only when its value is non-empty (non-zero for numbers);
// read as `Kind`.
template <class Kind>
struct NonEmpty : WrittenAs<Kind> {
  template <class V, class In>
  static bool read(In& s, V& v) {
    if constexpr (std::is_same_v<Kind, pb::pbytes> || std::is_same_v<Kind, pb::pstring>) {
      Delimited<Kind>::read(s, v);
      return true;
    } else {
      return pb::readKindInto<Kind>(s, v);
    }
  }
  static bool present(const MessageSender& v) { return !v.data.empty(); }
  template <class V>
  static bool present(const V& v) {
    if constexpr (std::is_integral_v<V>) return v != 0;
    else return !v.empty();
  }
};

// The sender this thread accepted last: one author's messages often come
// one after another, and whether bytes are a peer id depends on nothing
// else.
struct LastSender {
  uint8_t bytes[48];
  size_t size = 0;
  bool holds(std::span<const uint8_t> b) const noexcept {
    return b.size() == size && pb::sameBytes(b.data(), bytes, size);
  }
  void keep(std::span<const uint8_t> b) noexcept {
    if (b.size() > sizeof bytes) return;
    std::memcpy(bytes, b.data(), b.size());
    size = b.size();
  }
};
thread_local LastSender lastSender;

// A message's sender: the bytes of one multihash, read in place; an empty
// value stores nothing.
struct PbSender {
  static constexpr uint8_t wireType = pb::LengthDelim;
  template <class In>
  static bool read(In& s, MessageSender& sender) {
    std::vector<uint8_t> spill;
    auto bytes = pb::nextBytes(s, pb::readLength(s), spill);
    if (bytes.empty()) return false;
    if (!lastSender.holds(bytes)) {
      if (!isOneMultihash(bytes)) throw PbFieldValueError("Invalid PeerId");
      lastSender.keep(bytes);
    }
    sender.data.assign(bytes);
    return true;
  }
  static void write(streams::OutputStream& s, const MessageSender& sender) {
    pb::writeLengthDelimited(s, sender.bytes());
  }
  static size_t size(const MessageSender& sender) { return pb::varintLen(sender.data.size()) + sender.data.size(); }
};

// The records an RPC decodes into, counted before it is read: the
// subscription and message entries of its top level, and the entries
// nested in its control parts and preamble extensions (with their message
// ids and pruned peers), by the room their records take. Counting stops at
// what it cannot read, keeping what it counted before: the decode proper
// reports the fault, having read no more than that.
struct EntryCounts {
  size_t subscriptions = 0;
  size_t messages = 0;
  size_t controlEntries = 0;
  size_t preambleEntries = 0;
  size_t nestedRoom = 0;  // bytes of the control and preamble records
};

// Calls `f(number, body)` for every length-delimited field of `buf`, in
// order, skipping the others.
template <class F>
void forEachDelimited(std::span<const uint8_t> buf, F&& f) {
  pb::SpanInput s(buf);
  std::vector<uint8_t> spill;  // never used: the bytes are in memory
  while (s.readable()) {
    const pb::FieldHeader h = pb::readHeader(s);
    if (h.wireType() == pb::LengthDelim) f(h.number(), pb::nextBytes(s, pb::readLength(s), spill));
    else pb::skipValue(s, h);
  }
}

// Counts one record of type `R` into `entries`.
template <class R>
void countRecord(EntryCounts& count, size_t& entries) {
  ++entries;
  count.nestedRoom += sizeof(R);
}

// Counts the fields numbered `number` of `entry` (its repeated ids or
// peers) as records of type `R`, each as it is read: an entry that fails
// part way counts those before its fault, which its decode reads too.
template <class R>
void countFields(std::span<const uint8_t> entry, uint32_t number, EntryCounts& count, size_t& entries) {
  forEachDelimited(entry, [&](uint32_t field, std::span<const uint8_t>) {
    if (field == number) countRecord<R>(count, entries);
  });
}

void countControl(std::span<const uint8_t> control, EntryCounts& count) {
  size_t& n = count.controlEntries;
  forEachDelimited(control, [&](uint32_t field, std::span<const uint8_t> entry) {
    switch (field) {
      case 1:  // ihave: a topic and message ids
        countRecord<ControlIHave>(count, n);
        countFields<MessageId>(entry, 2, count, n);
        break;
      case 2:  // iwant
      case 5:  // idontwant
        countRecord<ControlIWant>(count, n);
        countFields<MessageId>(entry, 1, count, n);
        break;
      case 3: countRecord<ControlGraft>(count, n); break;
      case 4:  // prune: a topic and peers
        countRecord<ControlPrune>(count, n);
        countFields<PeerInfoMsg>(entry, 2, count, n);
        break;
      default: break;
    }
  });
}

void countPreambles(std::span<const uint8_t> extension, EntryCounts& count) {
  forEachDelimited(extension, [&](uint32_t field, std::span<const uint8_t>) {
    if (field == 1) countRecord<Preamble>(count, count.preambleEntries);
    else if (field == 2) countRecord<IMReceiving>(count, count.preambleEntries);
  });
}

EntryCounts countEntries(std::span<const uint8_t> buf) {
  EntryCounts count;
  try {
    forEachDelimited(buf, [&](uint32_t field, std::span<const uint8_t> body) {
      if (field == 1) ++count.subscriptions;
      else if (field == 2) ++count.messages;
      else if (field == 3) countControl(body, count);
      else if (field == 4194304) countPreambles(body, count);
    });
  } catch (const serialization::SerializationError&) {
  }
  return count;
}

// A frame with more entries than its size can pay records for.
SVP_DECLARE_ERROR(TooManyRecordsError, pb::ProtobufValueError);

// The room an RPC's records may take beside its frame. An entry of two
// bytes decodes into a record of a hundred times that: a frame of millions
// of tiny entries would take gigabytes before its first message is looked
// at. No peer needs that: real messages are far larger than their records,
// and a control part names ids of tens of bytes, a few thousand at most.
constexpr size_t kLeastRecordRoom = size_t(16) << 20;
size_t recordRoom(size_t frameSize) { return std::max(kLeastRecordRoom, 2 * frameSize); }
bool topLevelFits(const EntryCounts& count, size_t room) {
  return count.messages <= room / sizeof(Message) &&
         count.subscriptions <= (room - count.messages * sizeof(Message)) / sizeof(SubOpts);
}

// Refuses a frame whose records would take more than their room, naming
// the entries that do not fit: the top level's when they alone are too
// many, else the nested ones.
void checkRecordsFitTheFrame(const EntryCounts& count, size_t frameSize) {
  const size_t room = recordRoom(frameSize);
  if (!topLevelFits(count, room))
    throw TooManyRecordsError("Too many records: " + std::to_string(count.messages) + " messages and " +
                              std::to_string(count.subscriptions) + " subscriptions");
  const size_t left = room - count.messages * sizeof(Message) - count.subscriptions * sizeof(SubOpts);
  if (count.nestedRoom <= left) return;
  std::string text = "Too many records: ";
  if (count.controlEntries != 0) text += std::to_string(count.controlEntries) + " control entries";
  if (count.controlEntries != 0 && count.preambleEntries != 0) text += " and ";
  if (count.preambleEntries != 0) text += std::to_string(count.preambleEntries) + " preamble entries";
  throw TooManyRecordsError(text);
}

}  // namespace

// No fields: whatever the record holds is read as unknown fields and skipped.
[[maybe_unused]] constexpr auto protobufFields(const TestExtensionRPC*) { return std::tuple<>(); }

SVP_PROTOBUF(SubOpts, pbField<1, pbool>("subscribe", &SubOpts::subscribe),
             pbField<2, pstring>("topic", &SubOpts::topic),
             pbField<3, pbool>("requestsPartial", &SubOpts::requestsPartial),
             pbField<4, pbool>("supportsSendingPartial", &SubOpts::supportsSendingPartial));

SVP_PROTOBUF(Message, pbField<1, NonEmpty<PbSender>>("fromPeer", &Message::fromPeer),
             pbField<2, NonEmpty<pbytes>>("data", &Message::data),
             pbField<3, NonEmpty<pbytes>>("seqno", &Message::seqno),
             pbRequired<4, Delimited<pstring>>("topic", &Message::topic),
             pbField<5, NonEmpty<pbytes>>("signature", &Message::signature),
             pbField<6, NonEmpty<pbytes>>("key", &Message::key));
[[maybe_unused]] constexpr bool protobufRequiredByPosition(const Message*) { return true; }
[[maybe_unused]] constexpr bool protobufDefaultInitialised(const Message*) { return true; }

SVP_PROTOBUF(ControlIHave, pbField<1, NonEmpty<pstring>>("topicID", &ControlIHave::topicID),
             pbField<2, pbytes>("messageIDs", &ControlIHave::messageIDs));
SVP_PROTOBUF(ControlIWant, pbField<1, pbytes>("messageIDs", &ControlIWant::messageIDs));
SVP_PROTOBUF(ControlGraft, pbField<1, NonEmpty<pstring>>("topicID", &ControlGraft::topicID));
SVP_PROTOBUF(PeerInfoMsg, pbField<1, zeze2r::PbPeerId>("peerId", &PeerInfoMsg::peerId),
             pbField<2, pbytes>("signedPeerRecord", &PeerInfoMsg::signedPeerRecord));
SVP_PROTOBUF(ControlPrune, pbField<1, NonEmpty<pstring>>("topicID", &ControlPrune::topicID),
             pbField<2, pembedded>("peers", &ControlPrune::peers),
             pbField<3, NonEmpty<puint64>>("backoff", &ControlPrune::backoff));
SVP_PROTOBUF(ControlExtensions,
             pbField<10, pbool>("partialMessageExtension", &ControlExtensions::partialMessageExtension),
             pbField<6492434, pbool>("testExtension", &ControlExtensions::testExtension),
             pbField<3145728, pbool>("pingpongExtension", &ControlExtensions::pingpongExtension),
             pbField<4194304, pbool>("preambleExtension", &ControlExtensions::preambleExtension));
SVP_PROTOBUF(ControlMessage, pbField<1, pembedded>("ihave", &ControlMessage::ihave),
             pbField<2, pembedded>("iwant", &ControlMessage::iwant),
             pbField<3, pembedded>("graft", &ControlMessage::graft),
             pbField<4, pembedded>("prune", &ControlMessage::prune),
             pbField<5, pembedded>("idontwant", &ControlMessage::idontwant),
             pbField<6, pembedded>("extensions", &ControlMessage::extensions));
SVP_PROTOBUF(PartialMessageExtensionRPC, pbField<1, pstring>("topicID", &PartialMessageExtensionRPC::topicID),
             pbField<2, pbytes>("groupID", &PartialMessageExtensionRPC::groupID),
             pbField<3, pbytes>("partialMessage", &PartialMessageExtensionRPC::partialMessage),
             pbField<4, pbytes>("partsMetadata", &PartialMessageExtensionRPC::partsMetadata));
SVP_PROTOBUF(PingPongExtensionRPC, pbField<1, pbytes>("ping", &PingPongExtensionRPC::ping),
             pbField<2, pbytes>("pong", &PingPongExtensionRPC::pong));
SVP_PROTOBUF(Preamble, pbField<1, pstring>("topicID", &Preamble::topicID),
             pbField<2, pbytes>("messageID", &Preamble::messageID),
             pbField<3, puint32>("messageLength", &Preamble::messageLength));
SVP_PROTOBUF(IMReceiving, pbField<1, pbytes>("messageID", &IMReceiving::messageID),
             pbField<2, puint32>("messageLength", &IMReceiving::messageLength));
SVP_PROTOBUF(PreambleExtensionRPC, pbField<1, pembedded>("preamble", &PreambleExtensionRPC::preamble),
             pbField<2, pembedded>("imreceiving", &PreambleExtensionRPC::imreceiving));
SVP_PROTOBUF(RPCMsg, pbField<1, pembedded>("subscriptions", &RPCMsg::subscriptions),
             pbField<2, pembedded>("messages", &RPCMsg::messages), pbField<3, pembedded>("control", &RPCMsg::control),
             pbField<10, pembedded>("partialMessageExtension", &RPCMsg::partialMessageExtension),
             pbField<6492434, pembedded>("testExtension", &RPCMsg::testExtension),
             pbField<3145728, pembedded>("pingpongExtension", &RPCMsg::pingpongExtension),
             pbField<4194304, pembedded>("preambleExtension", &RPCMsg::preambleExtension));

std::vector<uint8_t> encode(const RPCMsg& msg, bool anonymize) {
  if (anonymize) return pb::encode(pubsub::anonymize(msg, true));
  return pb::encode(msg);
}

namespace {

// An RPC of messages only, the shape routers forward and publish, is
// written field by field into memory: the bytes of the description's
// writer (fields in their order, the topic always, the others when not
// empty), without a stream.
bool onlyMessages(const RPCMsg& m) {
  return m.subscriptions.empty() && !m.control && !m.partialMessageExtension && !m.testExtension &&
         !m.pingpongExtension && !m.preambleExtension;
}

template <class V>
std::span<const uint8_t> bytesOf(const V& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
}

size_t fieldSize(size_t n) { return 1 + pb::varintLen(n) + n; }
size_t optionalFieldSize(size_t n) { return n == 0 ? 0 : fieldSize(n); }

size_t bodySize(const Message& m) {
  return optionalFieldSize(m.fromPeer.data.size()) + optionalFieldSize(m.data.size()) +
         optionalFieldSize(m.seqno.size()) + fieldSize(m.topic.size()) + optionalFieldSize(m.signature.size()) +
         optionalFieldSize(m.key.size());
}

uint8_t* putVarint(uint8_t* p, uint64_t v) { return utils::Leb128::put(p, v); }

// The field of number `header >> 3` with wire type 2.
uint8_t* putField(uint8_t* p, uint8_t header, std::span<const uint8_t> bytes) {
  *p++ = header;
  p = putVarint(p, bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}
uint8_t* putOptionalField(uint8_t* p, uint8_t header, std::span<const uint8_t> bytes) {
  return bytes.empty() ? p : putField(p, header, bytes);
}

void writeMessagesFrame(std::vector<uint8_t>& frame, const MessageList& messages, size_t body) {
  uint8_t* p = putVarint(frame.data(), body);
  for (const Message& m : messages) {
    *p++ = 0x12;
    p = putVarint(p, bodySize(m));
    p = putOptionalField(p, 0x0a, m.fromPeer.bytes());
    p = putOptionalField(p, 0x12, m.data.span());
    p = putOptionalField(p, 0x1a, m.seqno.span());
    p = putField(p, 0x22, bytesOf(m.topic));
    p = putOptionalField(p, 0x2a, m.signature.span());
    p = putOptionalField(p, 0x32, m.key.span());
  }
}

}  // namespace

std::span<const uint8_t> encodeFrameInto(std::vector<uint8_t>& frame, const RPCMsg& msg, bool anonymize) {
  if (anonymize) return encodeFrameInto(frame, pubsub::anonymize(msg, true), false);
  if (onlyMessages(msg)) {
    size_t body = 0;
    for (const Message& m : msg.messages) body += fieldSize(bodySize(m));
    frame.resize(pb::varintLen(body) + body);
    writeMessagesFrame(frame, msg.messages, body);
    return std::span<const uint8_t>(frame).subspan(frame.size() - body);
  }
  // Sized first, so the prefix is written once, in place. The frame's own
  // buffer becomes the one page the writer fills, and comes back out of it
  // whole: no second buffer, no copy.
  const size_t body = pb::computeObjectSize(msg);
  const size_t total = pb::varintLen(body) + body;
  thread_local streams::OutputStream scratch = streams::memoryOutput();
  frame.resize(total);
  scratch.buffers().pageSize = total;
  scratch.buffers().queue.push_back(streams::Page{0, 0, 0, std::make_shared<streams::Store>(std::move(frame))});
  try {
    pb::writeVarint(scratch, body);
    pb::writeMessage(scratch, msg);
  } catch (...) {
    scratch = streams::memoryOutput();  // nothing half-written is kept
    frame.clear();
    throw;
  }
  frame = scratch.getOutputBytes();
  return std::span<const uint8_t>(frame).subspan(frame.size() - body);
}

std::vector<uint8_t> encode(const Message& msg, bool anonymize) {
  if (anonymize) return pb::encode(pubsub::anonymize(msg, true));
  return pb::encode(msg);
}

namespace {

const RPCMsg kEmptyRpc;

// The records of `buf`, read into `msg` (empty); the payloads, read as
// views into it, then get their owners together: `frame` (the buffer of
// `buf`, if the caller has one to give) or one copy of them all.
results::Result<void, RpcDecodeError> decodeInto(std::span<const uint8_t> buf, std::shared_ptr<const Bytes> frame,
                                                 RPCMsg& msg) {
  try {
    // Reserved only as far as the frame's size can pay for: a frame of many
    // near-empty entries (or one that fails at its first) must not make the
    // list take hundreds of times its size before a message is read; past
    // that bound the list grows with the messages actually read. A list of
    // one is what its first message makes anyway.
    const EntryCounts entries = countEntries(buf);
    checkRecordsFitTheFrame(entries, buf.size());
    if (const size_t count = std::min(entries.messages, buf.size() / sizeof(Message)); count > 1)
      msg.messages.reserve(count);
    pb::SpanInput s(buf);
    pb::readMessageInto(s, msg);
  } catch (const PbFieldValueError& e) {
    return results::err(protobufFault("RPCMsg", RpcDecodeErrorKind::InvalidPeerId, e));
  } catch (const TooManyRecordsError& e) {
    return results::err(protobufFault("RPCMsg", RpcDecodeErrorKind::TooManyRecords, e));
  } catch (const serialization::SerializationError& e) {
    return results::err(protobufFault("RPCMsg", RpcDecodeErrorKind::Malformed, e));
  }
  auto valid = validate(msg);
  SVP_TRY(valid);
  pb::ViewBatch payloads(buf, std::move(frame));
  for (const auto& m : msg.messages) payloads.count(m.data);
  for (auto& m : msg.messages) payloads.settle(m.data);
  return results::ok();
}

results::Result<RPCMsg, RpcDecodeError> decode(std::span<const uint8_t> buf, std::shared_ptr<const Bytes> frame) {
  // Read into the answer itself: a record handed over into it would be
  // moved field by field, more than once. The answer starts as a copy of
  // an empty record made once: a record made in place first clears all the
  // room of its optional parts (as the standard library's optional does
  // here), a copy of an empty one only marks them unset. The copy is made
  // in the ok-value itself (`ok()` would move it there once more).
  results::Result<RPCMsg, RpcDecodeError> out = results::OkValue<RPCMsg>{RPCMsg(kEmptyRpc)};
  if (auto read = decodeInto(buf, std::move(frame), out.value()); !read) out = results::err(std::move(read.error()));
  return out;
}

}  // namespace

results::Result<RPCMsg, RpcDecodeError> decodeRpc(std::span<const uint8_t> buf) { return decode(buf, nullptr); }

results::Result<RPCMsg, RpcDecodeError> decodeRpcFrame(std::shared_ptr<const std::vector<uint8_t>> frame) {
  std::span<const uint8_t> bytes = frame ? std::span<const uint8_t>(*frame) : std::span<const uint8_t>();
  return decode(bytes, std::move(frame));
}

results::Result<void, RpcDecodeError> decodeRpcFrameInto(RPCMsg& into,
                                                         std::shared_ptr<const std::vector<uint8_t>> frame) {
  std::span<const uint8_t> bytes = frame ? std::span<const uint8_t>(*frame) : std::span<const uint8_t>();
  return decodeInto(bytes, std::move(frame), into);
}

}  // namespace zeze2r::pubsub
