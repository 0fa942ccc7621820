#pragma once
// The messages of the rendezvous protocol ("/rendezvous/1.0.0"): every
// frame holds one `Message`, a type and at most one body of each kind; the
// paging `Cookie` travels encoded, as opaque bytes, in the discover bodies.
//
// Decoding follows proto2: required fields are checked per occurrence,
// unknown fields are skipped, enum values outside the type are dropped, a
// zero-length body is present with default contents (not checked), and a
// repeated body merges into the one already held. It never raises: every
// fault is the error text "failed to decode <Type> from protobuf bytes. "
// followed by the reader's message. Runs no event loop.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/utils/decode_error.hpp"

namespace zeze2r::rendezvous {

enum class MessageType : uint8_t {
  Register = 0,
  RegisterResponse = 1,
  Unregister = 2,
  Discover = 3,
  DiscoverResponse = 4,
};

enum class ResponseStatus : uint16_t {
  Ok = 0,
  InvalidNamespace = 100,
  InvalidSignedPeerRecord = 101,
  InvalidTTL = 102,
  InvalidCookie = 103,
  NotAuthorized = 200,
  InternalError = 300,
  Unavailable = 400,
};

const char* enumName(MessageType t) noexcept;
const char* enumName(ResponseStatus s) noexcept;

struct Cookie {
  uint64_t offset = 0;
  std::optional<std::string> ns;

  static results::Result<Cookie, PbDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const Cookie&) const = default;
};

struct Register {
  std::string ns;
  std::vector<uint8_t> signedPeerRecord;
  std::optional<uint64_t> ttl;
  bool operator==(const Register&) const = default;
};

struct RegisterResponse {
  ResponseStatus status = ResponseStatus::Ok;
  std::optional<std::string> text;
  std::optional<uint64_t> ttl;
  bool operator==(const RegisterResponse&) const = default;
};

struct Unregister {
  std::string ns;
  bool operator==(const Unregister&) const = default;
};

struct Discover {
  std::optional<std::string> ns;
  std::optional<uint64_t> limit;
  std::optional<std::vector<uint8_t>> cookie;  // an encoded Cookie
  bool operator==(const Discover&) const = default;
};

struct DiscoverResponse {
  std::vector<Register> registrations;
  std::optional<std::vector<uint8_t>> cookie;  // an encoded Cookie
  ResponseStatus status = ResponseStatus::Ok;
  std::optional<std::string> text;
  bool operator==(const DiscoverResponse&) const = default;
};

struct Message {
  MessageType msgType = MessageType::Register;
  std::optional<Register> registerMsg;  // field "register"
  std::optional<RegisterResponse> registerResponse;
  std::optional<Unregister> unregister;
  std::optional<Discover> discover;
  std::optional<DiscoverResponse> discoverResponse;

  static results::Result<Message, PbDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const Message&) const = default;
};

// Neither checks that the bodies present match `msgType`.
std::vector<uint8_t> encode(const Message& msg);
std::vector<uint8_t> encode(const Cookie& cookie);

}  // namespace zeze2r::rendezvous
