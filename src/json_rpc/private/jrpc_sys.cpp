/*
 * Reads and writes JSON-RPC 2.0 messages as typed values: batches of requests, batches of
 * responses, and messages that may be either. The request and two-way decode functions set a
 * reader over the caller's text, and its readValue leads to the JsonCodec specialisations at the
 * end, which work through the helpers in the unnamed namespace. The call limit and the owner of
 * the text travel in a RequestDecoding behind the reader's flavorContext, which must live as long
 * as the reader. RequestBatchDecoder takes the same request path in steps. Writing puts results
 * and parameters out as the raw JSON they are held in.
 */
#include "json_rpc/private/jrpc_sys.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "streams/inputs.hpp"
#include "streams/outputs.hpp"

namespace json_rpc {

using json_serialization::IncompleteObjectError;
using json_serialization::UnexpectedValueError;

namespace {

// Raw JSON text, quotes included: it is compared with the raw value read, so the number 2.0 is
// refused, and written out without further escaping.
constexpr std::string_view kVersionText = "\"2.0\"";
// Bounds a string id, which the peer chooses and its answer has to repeat.
constexpr int64_t kIdStringLimit = 256;

std::string gotKind(std::string_view prefix, JsonValueKind k) {
  std::string s(prefix);
  s += json_serialization::enumName(k);
  return s;
}

void readVersion(JrpcReader& r) {
  JsonString raw = r.parseAsString();
  if (raw.text != kVersionText) raiseInvalidRequestSys(r, "Invalid JSON-RPC version, want=\"2.0\" got=" + raw.text);
}

// An optional error object: null is none.
void readOptionalError(JrpcReader& r, std::optional<ResponseError>& out) {
  if (r.tokKind() == JsonValueKind::Null) {
    r.parseNull();
    out.reset();
    return;
  }
  // A fresh object each time, so a repeated "error" field does not mix with the fields of an
  // earlier one.
  out.emplace();
  r.readRecordValue(*out);
}

// "id" where it may be null: null is a present null id.
void readPresentId(JrpcReader& r, std::optional<RequestId>& out) {
  // An absent "id" never gets here and leaves the optional empty, which is how a notification is
  // told from a request with "id": null.
  out.emplace();
  r.readValue(*out);
}

// flavorContext is untyped: the cast holds because the decoders here store a RequestDecoding in
// it. Callers test for null, for a reader that was given none.
const RequestDecoding* decodingOf(const JrpcReader& r) { return static_cast<const RequestDecoding*>(r.flavorContext); }

// One more element of a request batch, within the decoding's limit.
void countBatchCall(const JrpcReader& r, size_t seen) {
  const RequestDecoding* how = decodingOf(r);
  // A limit of 0 means none. `seen` counts the elements before this one, so with a limit of 3 the
  // fourth arrives with 3 seen and is refused before it is parsed.
  if (how && how->maxBatchCalls > 0 && seen >= how->maxBatchCalls) throw BatchTooLargeError("batch too large");
}

// One element of a batch read into `many`.
template <class Element, class F>
void readBatchElement(JrpcReader& r, std::vector<Element>& many, F&& readOne) {
  // Only requests are counted; responses share this template without a limit on their number.
  if constexpr (std::is_same_v<Element, RequestRx2>) countBatchCall(r, many.size());
  // Charged before the vector grows, since a few bytes of text can become a whole Element in
  // memory. The element is then filled in place, so a failed read leaves a partial one behind.
  r.chargeDecoded(sizeof(Element));
  many.emplace_back();
  readOne(many.back());
}

// JSON-RPC has no empty batch. This can be told only after the closing bracket, so both ways of
// reading a batch call it there.
template <class Element>
void checkBatchEnd(JrpcReader& r, const std::vector<Element>& many) {
  if (many.empty()) raiseInvalidRequestSys(r, "Batch must contain at least one message");
}

template <class Element, class F>
void readBatch(JrpcReader& r, std::vector<Element>& many, F&& readOne) {
  many.clear();
  r.parseArray([&] { readBatchElement(r, many, readOne); });
  checkBatchEnd(r, many);
}

void readRequest(JrpcReader& r, RequestRx2& req) { r.readRecordValue(req); }

// Shared by the RequestBatchRx codec and RequestBatchDecoder, so that both refuse a wrong kind in
// the same words.
std::string requestBatchKindError(JsonValueKind k) {
  return gotKind("RequestBatch must be either array or object, got=", k);
}

// A received text is one JSON value: another value after it, or anything
// but white space, makes the whole text no JSON at all.
void expectEnd(JrpcReader& r) {
  // Skips white space to the next character; a lexing error met on the way is raised before that
  // character is judged.
  const int c = r.lex.nonwsc();
  r.checkLex();
  if (c != json_serialization::JsonLexer::eof) r.raiseUnexpectedValue(kTextAfterValue);
}

// The text is read where it lies and must stay valid throughout the call. The decoded size allowed
// grows with the size of the text, and the pointer to `how` is used only by the local reader,
// which is gone on return.
template <class T>
T decodeWith(std::string_view text, const RequestDecoding& how) {
  auto s = streams::unsafeMemoryInput(text);
  JrpcReader r(s);
  r.setDecodedSizeLimit(JrpcReader::decodedSizeLimitFor(text.size()));
  r.flavorContext = &how;
  T value{};
  r.readValue(value);
  expectEnd(r);
  return value;
}

// The heap a string holds beyond its own object.
size_t heapOf(const std::string& s) noexcept {
  // An empty string's capacity is what fits inside the object itself. Where that is 15, a capacity
  // of 15 counts 0 bytes and one of 30 counts 31, the terminator included.
  static const size_t inlined = std::string().capacity();
  return s.capacity() > inlined ? s.capacity() + 1 : 0;
}

// Counts capacities, not sizes, as those are what was allocated. A borrowed parameter adds only
// what its `own` string holds: its text belongs to the message. The RequestRx2 itself is left to
// the caller.
size_t requestBytes(const RequestRx2& req) noexcept {
  const RequestParamsRx& p = req.params;
  size_t n = heapOf(req.method) + (req.id ? heapOf(req.id->str) : 0) + p.positional.capacity() * sizeof(ParamDescRx) +
             p.named.capacity() * sizeof(ParamDescNamed);
  for (const auto& d : p.positional) n += heapOf(d.param.own);
  for (const auto& d : p.named) n += heapOf(d.name) + heapOf(d.value.text);
  return n;
}

// An answer's result as the text it came in: copied once from the message
// where the server wrote it compact (as they do), its megabytes of proof
// strings not escaped again.
JsonString captureResult(JrpcReader& r) {
  JsonString out;
  // The view returned lies either in the message or in out.text, which the reader fills when it
  // has to rewrite the value. Comparing the addresses tells which; a view into the message is
  // copied, so the result does not depend on the message's lifetime.
  const std::string_view text = r.parseAsStringInPlace(out.text);
  if (text.data() != out.text.data()) out.text.assign(text);
  return out;
}

// Fields may come in any order, so what is missing or in conflict is judged only after the whole
// object. A null error is no error while a null result is a result:
// {"jsonrpc":"2.0","id":1,"result":null,"error":null} is a success whose text is null.
void readResponse(JrpcReader& r, ResponseRx2& v) {
  if (r.tokKind() != JsonValueKind::Object) r.raiseUnexpectedValue("'{' expected");
  bool haveVersion = false, haveId = false;
  std::optional<JsonString> result;
  std::optional<ResponseError> error;
  r.parseObject([&](std::string_view name) {
    if (name == "jsonrpc") {
      if (r.tokKind() == JsonValueKind::Null) {
        r.parseNull();
        // A null version counts as missing, even after a valid one earlier in the object.
        haveVersion = false;
      } else {
        readVersion(r);
        haveVersion = true;
      }
    } else if (name == "id") {
      // A null id is accepted: a server sends it when it could not read the request's id.
      r.readValue(v.id);
      haveId = true;
    } else if (name == "result") {
      result = captureResult(r);
    } else if (name == "error") {
      readOptionalError(r, error);
    } else {
      r.skipSingleJsValue();
    }
  });
  if (!haveVersion) r.raiseIncompleteObject("Missing or invalid `jsonrpc` version");
  if (!haveId) r.raiseIncompleteObject("Missing `id` field");
  if (result && error) r.raiseUnexpectedValue("Both `result` and `error` fields present");
  if (!result && !error) r.raiseIncompleteObject("Missing `result` or `error` field");
  if (result) {
    v.kind = ResponseKind::rkResult;
    v.result = std::move(*result);
  } else {
    v.kind = ResponseKind::rkError;
    v.error = std::move(*error);
  }
}

// The method must be present, which validateRequest checks first. An absent id stays absent, so a
// notification remains one; a result or error next to the method is dropped.
RequestRx2 toRequest(BidiMessageIx&& m) {
  RequestRx2 req;
  req.method = std::move(*m.method);
  req.params = std::move(m.params);
  req.id = std::move(m.id);
  return req;
}

// Relies on validateResponse having run: the id is present, and exactly one of result and error,
// so without a result the error can be taken unchecked.
ResponseRx2 toResponse(BidiMessageIx&& m) {
  ResponseRx2 resp;
  resp.id = std::move(*m.id);
  if (m.result) {
    resp.kind = ResponseKind::rkResult;
    resp.result = std::move(*m.result);
  } else {
    resp.kind = ResponseKind::rkError;
    resp.error = std::move(*m.error);
  }
  return resp;
}

// An object of named raw values; the names are escaped (the writer's own
// writeName copies names as given).
void writeNamed(JrpcWriter& w, const std::vector<ParamDescNamed>& named) {
  w.beginObject();
  for (const auto& p : named) {
    // With writeName bypassed, the writer's state is kept by hand: `empty` decides whether a comma
    // is due, and clearing `wantName` lets the raw value follow the name.
    if (w.empty) {
      w.empty = false;
    } else {
      w.stream.write(',');
    }
    w.wantName = false;
    json_serialization::writeEscapedString(w.stream, p.name);
    w.stream.write(':');
    w.writeRawValue(p.value.text);
  }
  w.endObject();
}

}  // namespace

// Never returns, so a switch can end in it. The position reported is the start of the current
// token.
void raiseInvalidRequestSys(JrpcReader& r, std::string message) {
  throw InvalidRequestSysError(std::move(message), r.lex.line, r.lex.tokenStartCol());
}

// A string id comes without quotes, so the number 7 and the string "7" give the same text.
std::string toText(const RequestId& id) {
  switch (id.kind) {
    case RequestIdKind::riNumber: return std::to_string(id.num);
    case RequestIdKind::riString: return id.str;
    case RequestIdKind::riNull: break;
  }
  return "null";
}
std::string toText(const std::optional<RequestId>& id) { return id ? toText(*id) : std::string("null"); }

// Neither params nor id is asked for: both may be left out, and a request without an id is a
// notification.
void validateRequest(const BidiMessageIx& msg) {
  if (!msg.jsonrpc) throw BidiMessageRequestError("Missing `jsonrpc` field");
  if (!msg.method) throw BidiMessageRequestError("Missing `method` field");
}

// Makes sure of all that toResponse takes without a check. The error names the first fault found,
// in the order tested.
void validateResponse(const BidiMessageIx& msg) {
  if (!msg.jsonrpc) throw BidiMessageResponseError("Missing `jsonrpc` field");
  if (!msg.id) throw BidiMessageResponseError("Missing `id` field");
  if (!msg.result && !msg.error) throw BidiMessageResponseError("Missing `result` or `error` field");
  if (msg.result && msg.error) throw BidiMessageResponseError("Both `result` and `error` fields present");
}

std::string readerErrorText(const serialization::SerializationError& e) {
  if (!e.message().empty()) return e.message();
  // Errors built from their fields (integer overflow, incomplete object):
  // the framework's text without the position prefix.
  if (const auto* re = dynamic_cast<const json_serialization::JsonReaderError*>(&e)) {
    // Cuts after the first ") ", which closes the position, so a later one in the message itself
    // survives: "(1, 8) bad (x) y" gives "bad (x) y". Text without it is returned whole.
    std::string full = re->formatMsg("");
    size_t p = full.find(") ");
    return p == std::string::npos ? full : full.substr(p + 2);
  }
  return e.formatMsg("msg");
}

// The default RequestDecoding made here lives until the call ends, as long as the reader that
// points to it.
RequestBatchRx decodeRequestBatch(std::string_view text) { return decodeWith<RequestBatchRx>(text, {}); }
// Responses go through the library's general decode, without a RequestDecoding: nothing in them is
// borrowed, so the result does not depend on `text`.
ResponseBatchRx decodeResponseBatch(std::string_view text) {
  return json_serialization::decode<ResponseBatchRx, JrpcSys>(text);
}
BidiMessage decodeBidiMessage(std::string_view text) { return decodeWith<BidiMessage>(text, {}); }
RequestBatchRx decodeRequestBatch(std::string_view text, const RequestDecoding& how) {
  return decodeWith<RequestBatchRx>(text, how);
}
BidiMessage decodeBidiMessage(std::string_view text, const RequestDecoding& how) {
  return decodeWith<BidiMessage>(text, how);
}

// The reader keeps a pointer to the member how_, not to the argument, because decoding goes on
// over later calls. The text is not copied and must stay valid until decodeSome has returned true.
RequestBatchDecoder::RequestBatchDecoder(std::string_view text, RequestDecoding how)
    : how_(std::move(how)), input_(streams::unsafeMemoryInput(text)), reader_(input_) {
  reader_.setDecodedSizeLimit(JrpcReader::decodedSizeLimitFor(text.size()));
  reader_.flavorContext = &how_;
}

// Returns true once the whole text is decoded and checked, false while elements remain; call it
// again until then. A single request is read in one go, whatever `bytes` says.
bool RequestBatchDecoder::decodeSome(size_t bytes) {
  if (!started_) {
    started_ = true;
    switch (JsonValueKind k = reader_.tokKind()) {
      case JsonValueKind::Object:
        value_.kind = ReBatchKind::rbkSingle;
        readRequest(reader_, value_.single);
        expectEnd(reader_);
        return true;
      case JsonValueKind::Array:
        value_.kind = ReBatchKind::rbkMany;
        reader_.beginArray();
        break;
      default: raiseInvalidRequestSys(reader_, requestBatchKindError(k));
    }
  }
  // The cap keeps the sum from overflowing for a huge `bytes`. The mark is tested only between
  // elements, so one that crosses it is read to its end: with 1000 bytes and elements of 400, a
  // call reads three. With 0 it reads no element.
  const int64_t until = input_.pos() + static_cast<int64_t>(std::min<size_t>(bytes, INT64_MAX / 2));
  while (input_.pos() < until) {
    // No further element means the closing bracket was reached; the checks a batch read in one go
    // gets are made now.
    if (!reader_.nextArrayElement(at_)) {
      checkBatchEnd(reader_, value_.many);
      expectEnd(reader_);
      return true;
    }
    readBatchElement(reader_, value_.many, [this](RequestRx2& e) { readRequest(reader_, e); });
  }
  return false;
}

// Adds up `single` and `many` without looking at the kind, since the one not in use holds next to
// nothing. Elements of `many` are counted by capacity, then the heap behind each.
size_t decodedBytes(const RequestBatchRx& request) noexcept {
  size_t n = requestBytes(request.single) + request.many.capacity() * sizeof(RequestRx2);
  for (const auto& req : request.many) n += requestBytes(req);
  return n;
}

// The result is copied in as it stands, so it must already be valid JSON; nothing here checks or
// escapes it.
void writeResponse(JrpcWriter& w, const ResponseTx& resp) {
  w.beginObject();
  w.writeName("jsonrpc");
  w.writeRawValue(kVersionText);
  if (resp.kind == ResponseKind::rkResult) {
    w.writeName("result");
    w.writeRawValue(resp.result.text);
  } else {
    w.writeName("error");
    w.writeRecordValue(resp.error);
  }
  w.writeName("id");
  w.writeValue(resp.id);
  w.endObject();
}

// Must give the same bytes as writeResponse. A string id takes the slower way because it needs
// escaping.
std::string encodeResponse(const ResponseTx& resp) {
  // A result with a number or null id, the common answer, is put together
  // in one string as writeResponse writes it.
  if (resp.kind == ResponseKind::rkResult && resp.id.kind != RequestIdKind::riString) {
    constexpr std::string_view head = R"({"jsonrpc":"2.0","result":)";
    constexpr std::string_view idName = R"(,"id":)";
    // A 64-bit number takes at most 20 characters with its sign, so to_chars cannot run out of
    // room.
    char digits[24];
    std::string_view id = "null";
    if (resp.id.kind == RequestIdKind::riNumber) {
      const auto end = std::to_chars(digits, digits + sizeof digits, resp.id.num).ptr;
      id = std::string_view(digits, static_cast<size_t>(end - digits));
    }
    std::string out;
    // The exact length, so a large result is copied once with no regrowth; the last 1 is the
    // closing brace. For the result true and id 7 it is 26 + 4 + 6 + 1 + 1 = 38.
    out.reserve(head.size() + resp.result.text.size() + idName.size() + id.size() + 1);
    out += head;
    out += resp.result.text;
    out += idName;
    out += id;
    out += '}';
    return out;
  }
  auto s = streams::memoryOutput();
  JrpcWriter w(s);
  writeResponse(w, resp);
  return s.getOutputString();
}

// Gives the bare error object, without the version and id around it.
std::string encodeResponseError(const ResponseError& err) { return json_serialization::encode<JrpcSys>(err); }

std::string encodeParams(const RequestParamsTx& params) { return json_serialization::encode<JrpcSys>(params); }

// Always carries a numeric id, so it never makes a notification. The method name is escaped, while
// parameters are raw JSON.
std::string encodeRequest(std::string_view method, const RequestParamsTx& params, int64_t id) {
  return streams::textOf([&](streams::OutputStream& s) {
    JrpcWriter w(s);
    w.beginObject();
    w.writeName("jsonrpc");
    w.writeRawValue(kVersionText);
    w.writeName("method");
    w.writeStringValue(method);
    // Empty parameters, positional or named, are left out, which JSON-RPC allows.
    if (params.size() > 0) {
      w.writeName("params");
      w.writeValue(params);
    }
    w.writeName("id");
    w.writeIntValue(id);
    w.endObject();
  });
}

}  // namespace json_rpc

namespace json_serialization {

using namespace json_rpc;

// The value holds nothing: having been read at all is the proof that the version was right.
void JsonCodec<JrpcSys, JsonRPC2>::read(JrpcReader& r, JsonRPC2&) { readVersion(r); }
void JsonCodec<JrpcSys, JsonRPC2>::write(JrpcWriter& w, const JsonRPC2&) { w.writeRawValue(kVersionText); }

// Sets `kind` and only the field that goes with it; the other keeps what it had, so read `kind`
// first. A boolean, array or object is refused.
void JsonCodec<JrpcSys, RequestId>::read(JrpcReader& r, RequestId& v) {
  switch (JsonValueKind k = r.tokKind()) {
    case JsonValueKind::Number:
      v.kind = RequestIdKind::riNumber;
      v.num = r.parseInt(false);
      return;
    case JsonValueKind::Null:
      v.kind = RequestIdKind::riNull;
      r.parseNull();
      return;
    case JsonValueKind::String:
      v.kind = RequestIdKind::riString;
      v.str = r.parseString(kIdStringLimit);
      return;
    default: raiseInvalidRequestSys(r, gotKind("Invalid RequestId, must be Number, String, or Null, got=", k));
  }
}
void JsonCodec<JrpcSys, RequestId>::write(JrpcWriter& w, const RequestId& v) {
  switch (v.kind) {
    case RequestIdKind::riNumber: w.writeIntValue(v.num); return;
    case RequestIdKind::riString: w.writeStringValue(v.str); return;
    case RequestIdKind::riNull: w.writeRawValue("null"); return;
  }
}

void JsonCodec<JrpcSys, std::optional<RequestId>>::read(JrpcReader& r, std::optional<RequestId>& v) {
  readPresentId(r, v);
}
// An absent id written as null comes back as a present null id, so the difference is lost on a
// round trip.
void JsonCodec<JrpcSys, std::optional<RequestId>>::write(JrpcWriter& w, const std::optional<RequestId>& v) {
  if (v) {
    w.writeValue(*v);
  } else {
    w.writeRawValue("null");
  }
}

void JsonCodec<JrpcSys, RequestParamsRx>::read(JrpcReader& r, RequestParamsRx& v) {
  v.positional.clear();
  v.named.clear();
  switch (JsonValueKind k = r.tokKind()) {
    case JsonValueKind::Array: {
      v.kind = RequestParamKind::rpPositional;
      const RequestDecoding* how = decodingOf(r);
      // Parameters may point into the message only when an owner can keep it alive; otherwise each
      // is copied.
      const bool borrow = how != nullptr && how->owner != nullptr;
      bool borrowed = false;
      r.parseArray([&] {
        r.chargeDecoded(sizeof(ParamDescRx));
        auto& p = v.positional.emplace_back();
        // Noted before the value is parsed, which moves the reader past this token.
        p.kind = r.tokKind();
        if (!borrow) {
          r.parseAsString(p.param.own);
          return;
        }
        std::string_view text = r.parseAsStringInPlace(p.param.own);
        // As in captureResult, a different address means the text lies in the message and was not
        // written to `own`.
        if (text.data() != p.param.own.data()) {
          p.param.borrowed = text;
          p.param.isBorrowed = true;
          borrowed = true;
        }
      });
      // One reference serves the whole list, and it is taken only if some parameter borrowed, so a
      // message nobody points into is not kept in memory.
      if (borrowed) v.keep = how->owner;
      return;
    }
    case JsonValueKind::Object:
      v.kind = RequestParamKind::rpNamed;
      r.parseObject([&](std::string_view name) {
        r.chargeDecoded(sizeof(ParamDescNamed));
        // Repeated names are kept as separate entries, in the order they came.
        auto& p = v.named.emplace_back();
        p.name.assign(name);
        r.parseAsString(p.value.text);
      });
      return;
    case JsonValueKind::Null:
      // A null "params" is taken as an empty positional list instead of being refused.
      v.kind = RequestParamKind::rpPositional;
      r.parseNull();
      return;
    default: raiseInvalidRequestSys(r, gotKind("RequestParam must be either array or object, got=", k));
  }
}
void JsonCodec<JrpcSys, RequestParamsRx>::write(JrpcWriter& w, const RequestParamsRx& v) {
  if (v.kind == RequestParamKind::rpPositional) {
    w.beginArray();
    // text() hides whether a parameter is borrowed or its own; a borrowed one needs `keep` to be
    // held still.
    for (const auto& p : v.positional) w.writeRawValue(p.param.text());
    w.endArray();
  } else {
    writeNamed(w, v.named);
  }
}

void JsonCodec<JrpcSys, RequestParamsTx>::write(JrpcWriter& w, const RequestParamsTx& v) {
  if (v.kind == RequestParamKind::rpPositional) {
    w.beginArray();
    for (const auto& p : v.positional) w.writeRawValue(p.text);
    w.endArray();
  } else {
    writeNamed(w, v.named);
  }
}

// The one-go counterpart of RequestBatchDecoder::decodeSome. Both use readRequest and
// readBatchElement, so limits and errors agree; a change to the accepted kinds has to be made in
// both.
void JsonCodec<JrpcSys, RequestBatchRx>::read(JrpcReader& r, RequestBatchRx& v) {
  switch (JsonValueKind k = r.tokKind()) {
    case JsonValueKind::Object:
      v.kind = ReBatchKind::rbkSingle;
      json_rpc::readRequest(r, v.single);
      return;
    case JsonValueKind::Array:
      v.kind = ReBatchKind::rbkMany;
      readBatch(r, v.many, [&](RequestRx2& e) { json_rpc::readRequest(r, e); });
      return;
    default: raiseInvalidRequestSys(r, json_rpc::requestBatchKindError(k));
  }
}

void JsonCodec<JrpcSys, ResponseRx2>::read(JrpcReader& r, ResponseRx2& v) { readResponse(r, v); }
void JsonCodec<JrpcSys, ResponseRx2>::write(JrpcWriter& w, const ResponseRx2& v) { writeResponse(w, v); }

void JsonCodec<JrpcSys, ResponseBatchRx>::read(JrpcReader& r, ResponseBatchRx& v) {
  switch (JsonValueKind k = r.tokKind()) {
    case JsonValueKind::Object:
      v.kind = ReBatchKind::rbkSingle;
      readResponse(r, v.single);
      return;
    case JsonValueKind::Array:
      v.kind = ReBatchKind::rbkMany;
      // One malformed response throws out of the whole batch: the good ones before it are not
      // delivered.
      readBatch(r, v.many, [&](ResponseRx2& e) { readResponse(r, e); });
      return;
    default: raiseInvalidRequestSys(r, gotKind("ResponseBatch must be either array or object, got=", k));
  }
}
void JsonCodec<JrpcSys, ResponseBatchRx>::write(JrpcWriter& w, const ResponseBatchRx& v) {
  if (v.kind == ReBatchKind::rbkSingle) {
    writeResponse(w, v.single);
  } else {
    w.beginArray();
    // An empty `many` gives [], which the read above refuses.
    for (const auto& e : v.many) writeResponse(w, e);
    w.endArray();
  }
}

// Only gathers the fields, in any order; what the message is and whether it is complete is decided
// by the BidiMessage codec.
void JsonCodec<JrpcSys, BidiMessageIx>::read(JrpcReader& r, BidiMessageIx& v) {
  if (r.tokKind() != JsonValueKind::Object) r.raiseUnexpectedValue("'{' expected");
  r.parseObject([&](std::string_view name) {
    if (name == "jsonrpc") {
      if (r.tokKind() == JsonValueKind::Null) {
        r.parseNull();
        v.jsonrpc.reset();
      } else {
        readVersion(r);
        v.jsonrpc.emplace();
      }
    } else if (name == "method") {
      if (r.tokKind() == JsonValueKind::Null) {
        r.parseNull();
        // A null method counts as absent, so a message with "method": null and a result is still
        // taken as a response.
        v.method.reset();
      } else {
        v.method = r.parseString();
      }
    } else if (name == "params") {
      r.readValue(v.params);
    } else if (name == "result") {
      v.result = json_rpc::captureResult(r);
    } else if (name == "error") {
      readOptionalError(r, v.error);
    } else if (name == "id") {
      readPresentId(r, v.id);
    } else {
      r.skipSingleJsValue();
    }
  });
}

void JsonCodec<JrpcSys, BidiMessage>::read(JrpcReader& r, BidiMessage& v) {
  switch (JsonValueKind k = r.tokKind()) {
    case JsonValueKind::Object: {
      BidiMessageIx m;
      r.readValue(m);
      // The method decides first: a message with both a method and a result is a request, and its
      // result is ignored.
      if (m.method) {
        validateRequest(m);
        v.kind = BidiMessageKind::bmRequest;
        v.request.kind = ReBatchKind::rbkSingle;
        v.request.single = toRequest(std::move(m));
      } else if (m.result || m.error) {
        validateResponse(m);
        v.kind = BidiMessageKind::bmResponse;
        v.response.kind = ReBatchKind::rbkSingle;
        v.response.single = toResponse(std::move(m));
      } else {
        raiseInvalidRequestSys(r, "Multiple missing fields");
      }
      return;
    }
    case JsonValueKind::Array: {
      std::vector<RequestRx2> requests;
      std::vector<ResponseRx2> responses;
      size_t unclassified = 0;
      r.parseArray([&] {
        // Elements of no known kind count towards the limit too: with a limit of 2, one request
        // and one such element make the third fail.
        countBatchCall(r, requests.size() + responses.size() + unclassified);
        r.chargeDecoded(sizeof(BidiMessageIx));
        BidiMessageIx m;
        r.readValue(m);
        if (m.method) {
          validateRequest(m);
          requests.push_back(toRequest(std::move(m)));
        } else if (m.result || m.error) {
          validateResponse(m);
          responses.push_back(toResponse(std::move(m)));
        } else {
          // Counted rather than refused here, so a fault in a later element is reported in its
          // place.
          ++unclassified;
        }
      });
      // Must come before the test for an empty batch: [{}] leaves both lists empty too, but is
      // reported for its missing fields, and only [] as having no message.
      if (unclassified > 0) raiseInvalidRequestSys(r, "Multiple missing fields");
      if (!requests.empty() && !responses.empty()) raiseInvalidRequestSys(r, "Mixed responses and requests batch");
      if (requests.empty() && responses.empty()) raiseInvalidRequestSys(r, "Batch must contain at least one message");
      // Exactly one of the two lists has elements by now, so the other branch can take the
      // responses untested.
      if (!requests.empty()) {
        v.kind = BidiMessageKind::bmRequest;
        v.request.kind = ReBatchKind::rbkMany;
        v.request.many = std::move(requests);
      } else {
        v.kind = BidiMessageKind::bmResponse;
        v.response.kind = ReBatchKind::rbkMany;
        v.response.many = std::move(responses);
      }
      return;
    }
    default: raiseInvalidRequestSys(r, gotKind("BidiMessage must be either array or object, got=", k));
  }
}

}  // namespace json_serialization
