#pragma once
// The Kademlia wire records: `Message` with its `Record`, `Peer` and the
// REGISTER / GET_ADS extension records, described once for the generic
// protobuf codec, and the whole-message `encode` and `decode`. Runtime-free:
// no futures, sockets or clock. The length prefix that frames a message on
// a stream is the caller's.
//
// Decoding follows protobuf's rules: unknown fields are skipped, singular
// fields take their last occurrence, a nested record that occurs twice is
// merged, enumeration values outside their enumeration are dropped, and an
// invalid or empty peer address is dropped with the rest of its peer kept.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/time.hpp"
#include "protobuf_serialization/message.hpp"
#include "results/results.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/protobuf.hpp"

namespace zeze2r::kademlia {

enum class MessageType : uint8_t {
  putValue = 0,
  getValue = 1,
  addProvider = 2,
  getProviders = 3,
  findNode = 4,
  ping = 5,
  register_ = 16,
  getAds = 17,
};
enum class ConnectionStatus : uint8_t { notConnected = 0, connected = 1, canConnect = 2, cannotConnect = 3 };
enum class AddProviderStatus : uint8_t { accepted = 0, rejected = 1 };
enum class RegistrationStatus : uint8_t { Confirmed = 0, Wait = 1, Rejected = 2 };

// The member name, as the `type` label of the metrics carries it
// ("findNode", "register", ...).
std::string_view enumName(MessageType t) noexcept;

bool isMessageType(int32_t v) noexcept;
bool isConnectionStatus(int32_t v) noexcept;
bool isAddProviderStatus(int32_t v) noexcept;
bool isRegistrationStatus(int32_t v) noexcept;

// Ticket times travel as whole seconds (truncated toward zero, the signed
// value as an unsigned varint). A value whose nanoseconds do not fit 64
// bits fails the decode ("Ticket time out of range").
struct PbSeconds {
  static constexpr uint8_t wireType = protobuf_serialization::Varint;
  static int64_t readNanos(streams::InputStream& s);
  static bool read(streams::InputStream& s, orvane::Moment& m) {
    m = orvane::Moment(readNanos(s));
    return true;
  }
  static bool read(streams::InputStream& s, orvane::Duration& d) {
    d = orvane::Duration(readNanos(s));
    return true;
  }
  static uint64_t wire(int64_t ns) noexcept { return static_cast<uint64_t>(ns / 1'000'000'000); }
  static void write(streams::OutputStream& s, orvane::Moment m) {
    protobuf_serialization::writeVarint(s, wire(m.value));
  }
  static void write(streams::OutputStream& s, orvane::Duration d) {
    protobuf_serialization::writeVarint(s, wire(d.value));
  }
  static size_t size(orvane::Moment m) { return protobuf_serialization::varintLen(wire(m.value)); }
  static size_t size(orvane::Duration d) { return protobuf_serialization::varintLen(wire(d.value)); }
};

using Bytes = std::vector<uint8_t>;

struct Record {
  std::optional<Bytes> key;
  std::optional<Bytes> value;
  std::optional<std::string> timeReceived;
  bool operator==(const Record&) const = default;
};
SVP_PROTOBUF(Record, pbField<1, pbytes>("key", &Record::key), pbField<2, pbytes>("value", &Record::value),
             pbField<5, pstring>("timeReceived", &Record::timeReceived));

struct Peer {
  std::optional<Bytes> id;
  std::vector<MultiAddress> addrs;
  std::optional<ConnectionStatus> connection;
  bool operator==(const Peer&) const = default;
};
SVP_PROTOBUF(
    Peer, pbField<1, pbytes>("id", &Peer::id), pbField<2, ::zeze2r::PbMultiAddresses>("addrs", &Peer::addrs),
    pbField<3, ::zeze2r::PbCheckedEnum<::zeze2r::kademlia::ConnectionStatus, ::zeze2r::kademlia::isConnectionStatus>>(
        "connection", &Peer::connection));

struct Ticket {
  std::optional<Bytes> advertisement;
  std::optional<orvane::Moment> tInit;
  std::optional<orvane::Moment> tMod;
  std::optional<orvane::Duration> tWaitFor;
  std::optional<Bytes> signature;
  bool operator==(const Ticket&) const = default;
};
SVP_PROTOBUF(Ticket, pbField<1, pbytes>("advertisement", &Ticket::advertisement),
             pbField<2, ::zeze2r::kademlia::PbSeconds>("tInit", &Ticket::tInit),
             pbField<3, ::zeze2r::kademlia::PbSeconds>("tMod", &Ticket::tMod),
             pbField<4, ::zeze2r::kademlia::PbSeconds>("tWaitFor", &Ticket::tWaitFor),
             pbField<5, pbytes>("signature", &Ticket::signature));

struct RegisterMessage {
  std::optional<Bytes> advertisement;
  std::optional<RegistrationStatus> status;
  std::optional<Ticket> ticket;
  bool operator==(const RegisterMessage&) const = default;
};
SVP_PROTOBUF(RegisterMessage, pbField<1, pbytes>("advertisement", &RegisterMessage::advertisement),
             pbField<2, ::zeze2r::PbCheckedEnum<::zeze2r::kademlia::RegistrationStatus,
                                                ::zeze2r::kademlia::isRegistrationStatus>>("status",
                                                                                           &RegisterMessage::status),
             pbField<3, protobuf_serialization::pembedded>("ticket", &RegisterMessage::ticket));

struct GetAdsMessage {
  std::vector<Bytes> advertisements;
  bool operator==(const GetAdsMessage&) const = default;
};
SVP_PROTOBUF(GetAdsMessage, pbField<1, pbytes>("advertisements", &GetAdsMessage::advertisements));

struct Message {
  std::optional<MessageType> msgType;
  std::optional<Bytes> key;
  std::optional<Record> record;
  std::vector<Peer> closerPeers;
  std::vector<Peer> providerPeers;
  std::optional<AddProviderStatus> providerStatus;
  std::optional<RegisterMessage> register_;
  std::optional<GetAdsMessage> getAds;
  bool operator==(const Message&) const = default;
};
SVP_PROTOBUF(
    Message,
    pbField<1, ::zeze2r::PbCheckedEnum<::zeze2r::kademlia::MessageType, ::zeze2r::kademlia::isMessageType>>(
        "msgType", &Message::msgType),
    pbField<2, pbytes>("key", &Message::key), pbField<3, protobuf_serialization::pembedded>("record", &Message::record),
    pbField<8, pmessage>("closerPeers", &Message::closerPeers),
    pbField<9, pmessage>("providerPeers", &Message::providerPeers),
    pbField<11,
            ::zeze2r::PbCheckedEnum<::zeze2r::kademlia::AddProviderStatus, ::zeze2r::kademlia::isAddProviderStatus>>(
        "providerStatus", &Message::providerStatus),
    pbField<21, protobuf_serialization::pembedded>("register", &Message::register_),
    pbField<22, protobuf_serialization::pembedded>("getAds", &Message::getAds));

inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Message from protobuf bytes. ";

// Why bytes are no Kademlia message; each kind is the sending peer's fault.
enum class KadDecodeErrorKind : uint8_t {
  Malformed,       // refused by the protobuf reader: a field cut short or overlong, a wire type, length or field
                   // number that is no protobuf, text that is not UTF-8, a required field missing
  TimeOutOfRange,  // a ticket time whose nanoseconds do not fit 64 bits ("Ticket time out of range")
};
const char* enumName(KadDecodeErrorKind k) noexcept;
using KadDecodeError = DecodeError<KadDecodeErrorKind>;

// The encoding of `msg` without a length prefix. With `hideConnectionStatus`
// no peer carries its connection status; `msg` itself is left as it is.
std::vector<uint8_t> encode(const Message& msg, bool hideConnectionStatus);

// The message encoded in all of `bytes`, or its error, whose message is
// kDecodeErrorPrefix followed by the reader's message. Never raises.
results::Result<Message, KadDecodeError> decode(std::span<const uint8_t> bytes);

}  // namespace zeze2r::kademlia
