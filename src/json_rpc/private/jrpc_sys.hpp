#pragma once
// The JSON-RPC 2.0 envelope: requests, parameters, responses, error objects,
// batches and messages that may be either, read and written under the
// `JrpcSys` flavour. Parameters and results stay raw JSON text
// (`JsonString`); method handlers decode them with the API's own flavour.
//
// The members of a variant that `kind` does not select hold default values.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_rpc/private/caller.hpp"
#include "json_serialization/json.hpp"
#include "json_serialization/reader.hpp"
#include "json_serialization/reader_desc.hpp"
#include "json_serialization/writer.hpp"
#include "serialization/errors.hpp"
#include "serialization/record.hpp"
#include "streams/inputs.hpp"

namespace json_rpc {

using json_serialization::JsonString;
using json_serialization::JsonValueKind;

// Unknown members are skipped, required members are checked; the syntax
// options and limits are the reader's defaults (trailing commas, comments,
// leading fractions and "+" signs accepted, nesting up to 512).
struct JrpcSys {
  static constexpr bool allowUnknownFields = true;
  static constexpr bool requireAllFields = true;
  static constexpr bool omitOptionalFields = true;
};
using JrpcReader = json_serialization::JsonReader<JrpcSys>;
using JrpcWriter = json_serialization::JsonWriter<JrpcSys>;

enum class RequestIdKind : uint8_t { riNull = 0, riNumber = 1, riString = 2 };
enum class RequestParamKind : uint8_t { rpPositional = 0, rpNamed = 1 };
enum class ResponseKind : uint8_t { rkError = 0, rkResult = 1 };
enum class ReBatchKind : uint8_t { rbkSingle = 0, rbkMany = 1 };
enum class BidiMessageKind : uint8_t { bmResponse = 0, bmRequest = 1 };

// The version member; its only JSON form is the string "2.0".
struct JsonRPC2 {
  uint8_t filler = 0;
};

struct RequestId {
  RequestIdKind kind = RequestIdKind::riNull;
  int64_t num = 0;
  std::string str;

  static RequestId number(int64_t n) { return {RequestIdKind::riNumber, n, {}}; }
  static RequestId string(std::string s) { return {RequestIdKind::riString, 0, std::move(s)}; }
  bool operator==(const RequestId&) const = default;
};
// Decimal for numbers, the bare text for strings, "null" for null.
std::string toText(const RequestId& id);
std::string toText(const std::optional<RequestId>& id);

// The raw JSON text of one received parameter: a view into the request
// text where that text holds it exactly as it would be written out (the
// parameters keep the request text alive), else the parameter's own copy.
struct ParamText {
  std::string own;
  std::string_view borrowed;
  bool isBorrowed = false;

  std::string_view text() const noexcept { return isBorrowed ? borrowed : std::string_view(own); }
  bool operator==(const ParamText& o) const noexcept { return text() == o.text(); }
};

struct ParamDescRx {
  JsonValueKind kind = JsonValueKind::Null;  // of the parameter's first token
  ParamText param;
};

struct ParamDescNamed {
  std::string name;
  JsonString value;
};

struct RequestParamsRx {
  RequestParamKind kind = RequestParamKind::rpPositional;
  std::vector<ParamDescRx> positional;
  std::vector<ParamDescNamed> named;
  // The request text that borrowed parameters point into.
  std::shared_ptr<const void> keep;
  // Who sent the request, when the router that runs it knows (see
  // RpcRouter::caller).
  std::shared_ptr<RpcCaller> caller;
};

struct RequestParamsTx {
  RequestParamKind kind = RequestParamKind::rpPositional;
  std::vector<JsonString> positional;
  std::vector<ParamDescNamed> named;

  size_t size() const noexcept { return kind == RequestParamKind::rpPositional ? positional.size() : named.size(); }
};

struct RequestRx2 {
  JsonRPC2 jsonrpc;
  std::string method;
  RequestParamsRx params;
  std::optional<RequestId> id;  // absent: a notification
};
SVP_RECORD(RequestRx2, field("jsonrpc", &RequestRx2::jsonrpc), field("method", &RequestRx2::method),
           optionalField("params", &RequestRx2::params), field("id", &RequestRx2::id));

struct RequestBatchRx {
  ReBatchKind kind = ReBatchKind::rbkSingle;
  RequestRx2 single;
  std::vector<RequestRx2> many;
};

// The JSON-RPC error object.
struct ResponseError {
  int64_t code = 0;
  std::string message;
  std::optional<JsonString> data;
};
SVP_RECORD(ResponseError, field("code", &ResponseError::code), field("message", &ResponseError::message),
           field("data", &ResponseError::data));

struct ResponseRx2 {
  JsonRPC2 jsonrpc;
  ResponseKind kind = ResponseKind::rkResult;
  JsonString result;    // rkResult
  ResponseError error;  // rkError
  RequestId id;
};
// A response to send has the same fields.
using ResponseTx = ResponseRx2;

struct ResponseBatchRx {
  ReBatchKind kind = ReBatchKind::rbkSingle;
  ResponseRx2 single;
  std::vector<ResponseRx2> many;
};

// A message that may be a request or a response, before it is classified.
struct BidiMessageIx {
  std::optional<JsonRPC2> jsonrpc;
  std::optional<std::string> method;
  RequestParamsRx params;
  std::optional<JsonString> result;
  std::optional<ResponseError> error;
  std::optional<RequestId> id;
};

struct BidiMessage {
  BidiMessageKind kind = BidiMessageKind::bmResponse;
  ResponseBatchRx response;
  RequestBatchRx request;
};

// ---- errors ----

// An envelope that is the wrong shape; carries the reader's position.
class InvalidRequestSysError : public json_serialization::UnexpectedValueError {
 public:
  using UnexpectedValueError::UnexpectedValueError;
  const char* name() const noexcept override { return "InvalidRequestSysError"; }
};
SVP_DECLARE_ERROR(BidiMessageRequestError, serialization::SerializationError);
SVP_DECLARE_ERROR(BidiMessageResponseError, serialization::SerializationError);
// A batch of more calls than the decoding allows.
SVP_DECLARE_ERROR(BatchTooLargeError, serialization::SerializationError);

[[noreturn]] void raiseInvalidRequestSys(JrpcReader& r, std::string message);

void validateRequest(const BidiMessageIx& msg);
void validateResponse(const BidiMessageIx& msg);

// The text a reader error carries, for error answers: the message the reader
// set, or the framework's description where the error has none of its own.
std::string readerErrorText(const serialization::SerializationError& e);

// ---- whole-text entry points (raise the serialization errors) ----

// A request or message text is one value: anything but white space after
// it raises UnexpectedValueError with this message.
inline constexpr std::string_view kTextAfterValue = "unexpected text after the JSON value";
RequestBatchRx decodeRequestBatch(std::string_view text);
BidiMessage decodeBidiMessage(std::string_view text);
// One value from the start of `text`; what follows it is not looked at.
ResponseBatchRx decodeResponseBatch(std::string_view text);

// What decoding a received request text may do beyond the plain forms.
struct RequestDecoding {
  // Keeps the text alive: parameters then borrow from it instead of
  // copying it (one large request costs about its own size).
  std::shared_ptr<const void> owner;
  // Calls in one batch at most (0: no limit); more raise BatchTooLargeError
  // before the rest is decoded.
  size_t maxBatchCalls = 0;
};
RequestBatchRx decodeRequestBatch(std::string_view text, const RequestDecoding& how);
BidiMessage decodeBidiMessage(std::string_view text, const RequestDecoding& how);

// Decodes a request text a part at a time, a batch a call at a time, so
// that a caller can let other work run between the parts of a large one.
// Its outcome, the value or the error raised, is decodeRequestBatch(text,
// how)'s. It reads `text` where it lies (which must outlive it) and does
// not move.
class RequestBatchDecoder {
 public:
  RequestBatchDecoder(std::string_view text, RequestDecoding how);
  RequestBatchDecoder(const RequestBatchDecoder&) = delete;
  RequestBatchDecoder& operator=(const RequestBatchDecoder&) = delete;

  // Decodes whole calls until about `bytes` more of the text are read, or
  // to its end; true once all of it is. Raises the serialization errors.
  bool decodeSome(size_t bytes);
  // The request, once decoded.
  RequestBatchRx take() { return std::move(value_); }

 private:
  RequestDecoding how_;
  streams::InputStream input_;
  JrpcReader reader_;
  JrpcReader::ArrayCursor at_;
  RequestBatchRx value_;
  bool started_ = false;
};

// The heap a decoded request or batch holds beyond the text its parameters
// borrow from (and beyond its own object): what the request budget counts
// besides the text.
size_t decodedBytes(const RequestBatchRx& request) noexcept;

std::string encodeResponse(const ResponseTx& resp);
std::string encodeResponseError(const ResponseError& err);
// The compact request envelope; "params" only when there are any.
std::string encodeRequest(std::string_view method, const RequestParamsTx& params, int64_t id);

// The parameters as JSON text (log lines).
std::string encodeParams(const RequestParamsTx& params);

// Appends the compact response to `out` (for batches written in place).
void writeResponse(JrpcWriter& w, const ResponseTx& resp);

}  // namespace json_rpc

namespace json_serialization {

#define SVP_JRPC_CODEC(T)                                   \
  template <>                                               \
  struct JsonCodec<json_rpc::JrpcSys, T> {                  \
    static void read(json_rpc::JrpcReader& r, T& v);        \
    static void write(json_rpc::JrpcWriter& w, const T& v); \
  }
#define SVP_JRPC_READER(T)                           \
  template <>                                        \
  struct JsonCodec<json_rpc::JrpcSys, T> {           \
    static void read(json_rpc::JrpcReader& r, T& v); \
  }
#define SVP_JRPC_WRITER(T)                                  \
  template <>                                               \
  struct JsonCodec<json_rpc::JrpcSys, T> {                  \
    static void write(json_rpc::JrpcWriter& w, const T& v); \
  }
SVP_JRPC_CODEC(json_rpc::JsonRPC2);
SVP_JRPC_CODEC(json_rpc::RequestId);
SVP_JRPC_CODEC(std::optional<json_rpc::RequestId>);
SVP_JRPC_CODEC(json_rpc::RequestParamsRx);
SVP_JRPC_WRITER(json_rpc::RequestParamsTx);
SVP_JRPC_READER(json_rpc::RequestBatchRx);
SVP_JRPC_CODEC(json_rpc::ResponseRx2);
SVP_JRPC_CODEC(json_rpc::ResponseBatchRx);
SVP_JRPC_READER(json_rpc::BidiMessageIx);
SVP_JRPC_READER(json_rpc::BidiMessage);
#undef SVP_JRPC_CODEC
#undef SVP_JRPC_READER
#undef SVP_JRPC_WRITER

}  // namespace json_serialization
