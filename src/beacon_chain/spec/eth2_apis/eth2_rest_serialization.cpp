#include "beacon_chain/spec/eth2_apis/eth2_rest_serialization.hpp"

#include <charconv>

#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "json_serialization/json.hpp"
#include "serialization/errors.hpp"
#include "streams/inputs.hpp"
#include "strelko/line.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

using results::err;
using results::ok;

results::Result<ConsensusFork, std::string> decodeConsensusForkString(std::string_view text) {
  auto f = rest_detail::consensusForkFromText(text);
  if (!f) return err(std::string("Unsupported or invalid beacon block fork version"));
  return ok(f.value());
}

results::Result<vesmar::MediaType, std::string> decodeMediaType(const std::optional<vesmar::ContentTypeData>& ct) {
  if (!ct || vesmar::isWildCard(ct->mediaType)) return err(std::string("Missing or incorrect Content-Type"));
  return ok(ct->mediaType);
}

std::string sanitizeServerText(std::string_view text, size_t maxLen) {
  std::string out;
  strelko::appendEscapedString(out, text.substr(0, maxLen));
  if (text.size() > maxLen) out += "...";
  return out;
}

namespace {

using Reader = rest_detail::RestReader;

// How much of a server's body a log line shows.
constexpr size_t maxLoggedServerText = 1024;

// "[+-]digits" with underscores allowed after each digit.
std::optional<int64_t> parseCodeText(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_' && s[i - 1] != '+' && s[i - 1] != '-') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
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
  std::optional<int64_t> code;
  std::optional<std::string> message;
  std::optional<std::vector<std::string>> traces;
  r.parseObject([&](std::string_view name) {
    if (name == "code") {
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
  out = RestErrorMessage{*code, std::move(*message), std::move(traces)};
}

template <class T>
T readJsonBody(std::string_view text) {
  if constexpr (std::is_same_v<T, RestErrorMessage>) {
    return readRestErrorMessage(text);
  } else {
    // The light-client decoders give their reason as text; it is logged.
    results::Result<T, std::string> r = [&] {
      if constexpr (std::is_same_v<T, std::vector<ForkedLightClientUpdate>>) return decodeVersionedLcUpdates(text);
      else return decodeVersionedLcObject<T>(text);
    }();
    if (!r) throw serialization::SerializationError(r.error());
    return std::move(r.value());
  }
}

}  // namespace

RestErrorMessage readRestErrorMessage(std::string_view json) {
  auto s = streams::unsafeMemoryInput(json);
  Reader r(s);
  RestErrorMessage out;
  readErrorMessage(r, out);
  return out;
}

template <class T>
results::Result<T, std::string> decodeBytes(std::span<const uint8_t> value,
                                            const std::optional<vesmar::ContentTypeData>& contentType) {
  vesmar::MediaType mt{"application", "json"};
  if (contentType) {
    if (vesmar::isWildCard(contentType->mediaType)) return err(std::string("Incorrect Content-Type"));
    mt = contentType->mediaType;
  }
  if (vesmar::cmp(mt, vesmar::MediaType{"application", "json"}) != 0 || mt.media == "*" || mt.subtype == "*")
    return err(std::string("Content-Type not supported"));
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  try {
    return ok(readJsonBody<T>(text));
  } catch (const serialization::SerializationError& e) {
    // The sink escapes the server's bytes; the length is bounded here.
    const std::string why = e.formatMsg("<data>").substr(0, maxLoggedServerText);
    const std::string_view data = text.substr(0, maxLoggedServerText);
    SVP_DEBUG("Failed to deserialize REST JSON data", ("err", why), ("data", data));
    return err(std::string("Serialization error"));
  }
}

template results::Result<ForkedLightClientBootstrap, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);
template results::Result<ForkedLightClientFinalityUpdate, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);
template results::Result<ForkedLightClientOptimisticUpdate, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);
template results::Result<std::vector<ForkedLightClientUpdate>, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);
template results::Result<RestErrorMessage, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);

}  // namespace beacon_chain
