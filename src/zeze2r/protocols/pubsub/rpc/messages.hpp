#pragma once
// The records of the publish-subscribe RPC, one per length-prefixed frame,
// with the constructors the routers build RPCs from, the payload size
// estimates the send path compares with its limits, and the short log
// forms. Fields are declared in wire order; the wire form is in
// protobuf.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protobuf_serialization/recycling_allocator.hpp"
#include "protobuf_serialization/shared_bytes.hpp"
#include "protobuf_serialization/shared_string.hpp"
#include "protobuf_serialization/small_bytes.hpp"
#include "results/results.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/utils/decode_error.hpp"

namespace zeze2r::pubsub {

using Bytes = std::vector<uint8_t>;
using MessageId = Bytes;
using protobuf_serialization::SharedBytes;
using protobuf_serialization::SharedString;
using protobuf_serialization::SmallBytes;

struct SubOpts {
  std::optional<bool> subscribe;
  std::optional<std::string> topic;
  std::optional<bool> requestsPartial;
  std::optional<bool> supportsSendingPartial;
  bool operator==(const SubOpts&) const = default;
};

// The sender a message names: the bytes of a peer id, kept inline (ids of
// hashed keys are 34 bytes, of ed25519 and secp256k1 keys 38 and 39), so
// that reading a message does not allocate for it. It converts to and from
// PeerId and compares with one.
struct MessageSender {
  SmallBytes<40> data;

  MessageSender() = default;
  MessageSender(const PeerId& pid) : data(pid.data) {}        // NOLINT(google-explicit-constructor): set from peer ids
  operator PeerId() const { return PeerId{data.toBytes()}; }  // NOLINT: read where a PeerId is wanted
  std::span<const uint8_t> bytes() const noexcept { return data.span(); }
  friend bool operator==(const MessageSender&, const MessageSender&) = default;
  friend bool operator==(const MessageSender& a, const PeerId& b) noexcept { return a.data == b.data; }
};

// A published message as carried on the wire. Its payload and topic are
// shared, so that a copy of the message (cached, relayed) does not copy
// them, and messages of one topic decoded one after another share its text;
// the short fields are held inline up to the sizes they usually have
// (sequence numbers of 8 bytes; signatures of ed25519 and secp256k1, up to
// 72 bytes, and their keys, 36 and 37).
struct Message {
  MessageSender fromPeer;
  SharedBytes data;
  SmallBytes<8> seqno;
  SharedString topic;
  SmallBytes<72> signature;
  SmallBytes<40> key;
  bool operator==(const Message&) const = default;
};

// The messages of one RPC, most often one: a vector whose short lists
// reuse a block the thread kept (see RecyclingAllocator).
using MessageList = std::vector<Message, protobuf_serialization::RecyclingAllocator<Message>>;

struct ControlIHave {
  std::string topicID;
  std::vector<MessageId> messageIDs;
  bool operator==(const ControlIHave&) const = default;
};

// Also the entry of IDONTWANT.
struct ControlIWant {
  std::vector<MessageId> messageIDs;
  bool operator==(const ControlIWant&) const = default;
};

struct ControlGraft {
  std::string topicID;
  bool operator==(const ControlGraft&) const = default;
};

struct PeerInfoMsg {
  std::optional<PeerId> peerId;
  std::optional<Bytes> signedPeerRecord;
  bool operator==(const PeerInfoMsg&) const = default;
};

struct ControlPrune {
  std::string topicID;
  std::vector<PeerInfoMsg> peers;
  uint64_t backoff = 0;  // seconds
  bool operator==(const ControlPrune&) const = default;
};

// The extensions a peer advertises; the field numbers are those of the
// extension records in RPCMsg.
struct ControlExtensions {
  std::optional<bool> partialMessageExtension;
  std::optional<bool> testExtension;
  std::optional<bool> pingpongExtension;
  std::optional<bool> preambleExtension;
  bool operator==(const ControlExtensions&) const = default;
};

struct ControlMessage {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;
  std::vector<ControlIWant> idontwant;
  std::optional<ControlExtensions> extensions;
  bool operator==(const ControlMessage&) const = default;
};

struct PartialMessageExtensionRPC {
  std::optional<std::string> topicID;
  std::optional<Bytes> groupID;
  std::optional<Bytes> partialMessage;
  std::optional<Bytes> partsMetadata;
  bool operator==(const PartialMessageExtensionRPC&) const = default;
};

struct TestExtensionRPC {
  bool operator==(const TestExtensionRPC&) const = default;
};

struct PingPongExtensionRPC {
  std::optional<Bytes> ping;
  std::optional<Bytes> pong;
  bool operator==(const PingPongExtensionRPC&) const = default;
};

struct Preamble {
  std::optional<std::string> topicID;
  std::optional<Bytes> messageID;
  std::optional<uint32_t> messageLength;
  bool operator==(const Preamble&) const = default;
};

struct IMReceiving {
  std::optional<Bytes> messageID;
  std::optional<uint32_t> messageLength;
  bool operator==(const IMReceiving&) const = default;
};

struct PreambleExtensionRPC {
  std::vector<Preamble> preamble;
  std::vector<IMReceiving> imreceiving;
  bool operator==(const PreambleExtensionRPC&) const = default;
};

struct RPCMsg {
  std::vector<SubOpts> subscriptions;
  MessageList messages;
  std::optional<ControlMessage> control;
  std::optional<PartialMessageExtensionRPC> partialMessageExtension;
  std::optional<TestExtensionRPC> testExtension;
  std::optional<PingPongExtensionRPC> pingpongExtension;
  std::optional<PreambleExtensionRPC> preambleExtension;
  bool operator==(const RPCMsg&) const = default;
};

// ---- codec steps ----

// Empties fromPeer, seqno, signature and key of the message when asked.
Message anonymize(Message msg, bool anonymize);
// The same for every message of the RPC; the rest is unchanged.
RPCMsg anonymize(RPCMsg msg, bool anonymize);
// Makes the RPC empty again, keeping the room of short lists for the next
// RPC read into it.
void clearRpc(RPCMsg& msg);
// Why a frame is no RPC a router takes; each kind is the sending peer's
// fault, and each costs it the same penalty.
enum class RpcDecodeErrorKind : uint8_t {
  Malformed,       // refused by the protobuf reader: a field cut short or overlong, a wire type or length that is
                   // no protobuf, text that is not UTF-8, a required field missing
  InvalidPeerId,   // a message's sender, or a peer-exchange entry's peer id, whose bytes are no peer id
  TooManyRecords,  // more entries than the frame's size can pay records for ("Too many records: ...")
  MissingTopic,    // a subscription without a topic, or a message with an empty one
};
const char* enumName(RpcDecodeErrorKind k) noexcept;
using RpcDecodeError = DecodeError<RpcDecodeErrorKind>;

// The checks of a decoded RPC: every subscription names a topic (an empty
// one passes), every message has a non-empty topic; MissingTopic
// otherwise.
results::Result<void, RpcDecodeError> validate(const SubOpts& sub);
results::Result<void, RpcDecodeError> validate(const RPCMsg& msg);

// ---- constructors: only the named part is set ----

RPCMsg withSubscriptions(std::vector<SubOpts> subs);
RPCMsg withMessages(std::vector<Message> msgs);
RPCMsg withMessages(Message msg);
RPCMsg withControl(ControlMessage control);
RPCMsg withPong(Bytes pong);
RPCMsg withPreamble(std::vector<Preamble> preambles);
RPCMsg withPreamble(const std::string& topic, const MessageId& id, uint64_t length);
// One preamble per message, with the id at the same position.
RPCMsg withPreamble(const std::vector<Message>& msgs, const std::vector<MessageId>& ids);
RPCMsg withIMReceiving(std::vector<IMReceiving> entries);
RPCMsg withIMReceiving(const Preamble& preamble);
ControlMessage withIWant(std::vector<MessageId> ids);
ControlMessage withIWant(MessageId id);
ControlMessage withIDontWant(std::vector<MessageId> ids);
ControlMessage withIDontWant(MessageId id);
ControlMessage withGraft(std::string topic);
ControlMessage withPrune(std::string topic, uint64_t backoff, std::vector<PeerInfoMsg> peers);
ControlMessage withExtensions(ControlExtensions extensions);

// ---- payload sizes (no protobuf overhead); sums are overflow-checked ----

size_t byteSize(const Message& msg);
size_t byteSize(const std::vector<Message>& msgs);
size_t byteSize(const MessageList& msgs);
size_t byteSize(const ControlIHave& ihave);
size_t byteSize(const std::vector<ControlIHave>& ihaves);
size_t byteSize(const ControlIWant& iwant);
size_t byteSize(const std::vector<ControlIWant>& iwants);

// ---- short log forms ----
// Each renders the record as the text-line writer shows a record
// property: "(name: value, ...)", lists as "[a, b]", byte strings as
// cut-down hex, long topics cut, unset optionals as "<unset>".

std::string shortLog(const MessageSender& sender);
std::string shortLog(const Message& msg);
std::string shortLog(const ControlMessage& control);
std::string shortLog(const Preamble& preamble);
std::string shortLog(const IMReceiving& entry);
std::string shortLog(const PartialMessageExtensionRPC& ext);
std::string shortLog(const PingPongExtensionRPC& ext);
std::string shortLog(const PreambleExtensionRPC& ext);
std::string shortLog(const RPCMsg& msg);
std::string shortLog(const std::optional<Bytes>& v);
std::string shortLog(const std::optional<std::string>& v);
std::string shortLog(const std::optional<bool>& v);
std::string shortLog(const std::optional<TestExtensionRPC>& v);

}  // namespace zeze2r::pubsub
