/*
 * Decodes JSON answers from REST bodies into light-client updates and server error messages. Each
 * decodeBytes overload hands the body, its content type and a reader function to decodeJsonBody.
 * The two update types go through the versioned-object reader, while error messages are read field
 * by field here, with the status code taken either as a number or as quoted text.
 */
#include "beacon_chain/spec/eth2_apis/eth2_rest_answers.hpp"

#include <charconv>

#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "json_serialization/json.hpp"
#include "serialization/errors.hpp"
#include "streams/inputs.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

using results::err;
using results::ok;

namespace {

using Reader = rest_detail::RestReader;

// "[+-]digits" with underscores allowed after each digit.
std::optional<int64_t> parseCodeText(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  // Underscores are skipped, so "1_0" gives 10, and "1_" gives 1.
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_' && s[i - 1] != '+' && s[i - 1] != '-') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Division rounds toward zero, which makes this bound exact: with v at -922337203685477580, a
    // next digit of 8 reaches INT64_MIN and is accepted, while 9 is refused before the
    // multiplication can overflow.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 is refused without a minus
    // sign.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

int64_t readCode(Reader& r) {
  std::optional<int64_t> number;
  try {
    number = r.parseInt();
  } catch (const serialization::SerializationError&) {
    // Not a number: read it again as a string from where the number stopped.
  }
  if (number) {
    // This check stays outside the try block; inside it, the catch would swallow the error and go
    // on to read a string.
    if (*number < 0) r.raiseUnexpectedValue("Invalid `code` field value");
    return *number;
  }
  const std::string text = r.parseString();
  auto v = parseCodeText(text);
  if (!v) r.raiseUnexpectedValue("Invalid `code` field format");
  if (*v < 0) r.raiseUnexpectedValue("Invalid `code` field value");
  return *v;
}

void readErrorMessage(Reader& r, RestErrorMessage& out) {
  // The optionals tell an absent field from a zero code or an empty message, and expose
  // duplicates.
  std::optional<int64_t> code;
  std::optional<std::string> message;
  std::optional<std::vector<std::string>> traces;
  r.parseObject([&](std::string_view name) {
    // Some servers name the status "statusCode" (beside an "error" text).
    if (name == "code" || name == "statusCode") {
      // Both names fill one slot, so a body with "code" and "statusCode" together is refused as a
      // duplicate.
      if (code) r.raiseUnexpectedField("Multiple `code` fields found", "RestErrorMessage");
      code = readCode(r);
    } else if (name == "message") {
      if (message) r.raiseUnexpectedField("Multiple `message` fields found", "RestErrorMessage");
      message = r.parseString();
    } else if (name == "stacktraces") {
      if (traces) r.raiseUnexpectedField("Multiple `stacktraces` fields found", "RestErrorMessage");
      std::vector<std::string> list;
      r.parseArray([&] { list.push_back(r.parseString()); });
      traces = std::move(list);
    } else {
      r.skipSingleJsValue();
    }
  });
  if (!code) r.raiseUnexpectedValue("Missing or invalid `code` value");
  if (!message) r.raiseUnexpectedValue("Missing or invalid `message` value");
  // Assigned only after both required fields were found, so a raised error leaves `out` untouched.
  // Stack traces may stay absent.
  out = RestErrorMessage{*code, std::move(*message), std::move(traces)};
}

template <class Forked>
void readForked(Reader& r, Forked& out) {
  readVersionedLcObject(r, out);
}

}  // namespace

RestErrorMessage readRestErrorMessage(std::string_view json) {
  auto s = streams::unsafeMemoryInput(json);
  Reader r(s);
  RestErrorMessage out;
  readErrorMessage(r, out);
  return out;
}

// The type_identity argument carries no data; it selects the overload, which a return type alone
// cannot do.
results::Result<ForkedLightClientFinalityUpdate, JsonBodyError> decodeBytes(
    std::type_identity<ForkedLightClientFinalityUpdate>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType) {
  return rest_detail::decodeJsonBody<ForkedLightClientFinalityUpdate>(value, contentType,
                                                                      readForked<ForkedLightClientFinalityUpdate>);
}

results::Result<ForkedLightClientOptimisticUpdate, JsonBodyError> decodeBytes(
    std::type_identity<ForkedLightClientOptimisticUpdate>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType) {
  return rest_detail::decodeJsonBody<ForkedLightClientOptimisticUpdate>(value, contentType,
                                                                        readForked<ForkedLightClientOptimisticUpdate>);
}

results::Result<RestErrorMessage, JsonBodyError> decodeBytes(std::type_identity<RestErrorMessage>,
                                                             std::span<const uint8_t> value,
                                                             const results::Opt<vesmar::ContentTypeData>& contentType) {
  return rest_detail::decodeJsonBody<RestErrorMessage>(value, contentType, readErrorMessage);
}

}  // namespace beacon_chain
