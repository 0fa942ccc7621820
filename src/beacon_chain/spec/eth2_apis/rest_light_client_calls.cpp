#include "beacon_chain/spec/eth2_apis/rest_light_client_calls.hpp"

#include <functional>

#include "beacon_chain/spec/eth2_apis/eth2_rest_answers.hpp"
#include "beacon_chain/spec/eth2_apis/rest_common.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"
#include "json_serialization/node.hpp"
#include "orvane/combinators.hpp"
#include "orvane/http/uri.hpp"
#include "strelko/server_text.hpp"
#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "utils/byteutils.hpp"

namespace beacon_chain {

using orvane::Future;
using orvane::HttpClientResponse;
using orvane::HttpClientResponseRef;
using ravelo::raiseRestDecodingBytesError;

namespace {
// A body's fault; an object whose fork is not its slot's under our fork
// schedule says the server follows another schedule.
[[noreturn]] void raiseBodyError(const rest_bodies::BodyError& e) {
  if (e.kind == rest_bodies::BodyErrorKind::InconsistentKind)
    throw ravelo::RestForkScheduleError("Unable to decode REST response, error [" + e.message + "]");
  raiseRestDecodingBytesError(e.message);
}
}  // namespace

template <class T>
void checkForkConsistency(const T& obj, const RuntimeConfig& cfg, std::optional<ConsensusFork> announced) {
  if (auto r = rest_bodies::forkConsistency(obj, cfg, announced); !r) raiseBodyError(r.error());
}

template void checkForkConsistency(const ForkedLightClientBootstrap&, const RuntimeConfig&,
                                   std::optional<ConsensusFork>);
template void checkForkConsistency(const ForkedLightClientUpdate&, const RuntimeConfig&, std::optional<ConsensusFork>);
template void checkForkConsistency(const ForkedLightClientFinalityUpdate&, const RuntimeConfig&,
                                   std::optional<ConsensusFork>);
template void checkForkConsistency(const ForkedLightClientOptimisticUpdate&, const RuntimeConfig&,
                                   std::optional<ConsensusFork>);

template <class T>
T decodeSszLightClientObject(std::span<const uint8_t> data, ConsensusFork fork, const RuntimeConfig& cfg) {
  auto r = rest_bodies::sszObject<T>(data, fork, cfg);
  if (!r) raiseBodyError(r.error());
  return std::move(r.value());
}

template ForkedLightClientBootstrap decodeSszLightClientObject(std::span<const uint8_t>, ConsensusFork,
                                                               const RuntimeConfig&);
template ForkedLightClientFinalityUpdate decodeSszLightClientObject(std::span<const uint8_t>, ConsensusFork,
                                                                    const RuntimeConfig&);
template ForkedLightClientOptimisticUpdate decodeSszLightClientObject(std::span<const uint8_t>, ConsensusFork,
                                                                      const RuntimeConfig&);

std::vector<ForkedLightClientUpdate> decodeSszLightClientObjects(std::span<const uint8_t> data,
                                                                 const RuntimeConfig& cfg,
                                                                 const ForkDigests& forkDigests) {
  auto r = rest_bodies::sszUpdates(data, cfg, forkDigests);
  if (!r) raiseBodyError(r.error());
  return std::move(r.value());
}

// ---- requests ----

namespace {

std::string acceptOrDefault(std::string accept) {
  return accept.empty() ? std::string(defaultLightClientAccept) : accept;
}

// The server's URL as configured, whose secrets (a provider's key in its
// path) its words are shown without.
std::string serverUrl(const ravelo::RestClientRef& client) { return orvane::toString(orvane::getUri(client->address)); }

Future<HttpClientResponseRef> plainGet(ravelo::RestClientRef client, std::string path, std::string query,
                                       std::string accept) {
  auto req = ravelo::createGetRequest(client, std::nullopt, path, query, accept);
  auto sending = ravelo::requestWithoutBody(req, std::nullopt);
  HttpClientResponseRef resp = co_await sending;
  // What the server says the time is: the light client reads it beside
  // the signed headers when this machine's clock may be off.
  ravelo::noteDate(*client, resp->headers);
  co_return resp;
}

using Decoder = std::function<void(const HttpClientResponse&, std::span<const uint8_t>)>;

// Reads the body under `cap` and hands it to `decode`; the response is
// closed on every path, so a failed or cancelled read leaves no connection.
Future<void> readAndDecode(Future<HttpClientResponseRef> plain, int cap, Decoder decode) {
  HttpClientResponseRef resp = co_await plain;
  std::exception_ptr failure;
  std::optional<std::vector<uint8_t>> body;
  try {
    auto reading = getBodyBytesWithCap(resp, cap);
    body = co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }
  auto closing = orvane::closeWait(resp);
  co_await orvane::noCancel(closing);
  if (failure) std::rethrow_exception(failure);
  if (!body) raiseRestDecodingBytesError("Response too long");
  decode(*resp, *body);
}

std::string limitText(orvane::Duration d) {
  const int64_t ms = orvane::milliseconds(d);
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

// The whole request under the time limit; a limit that passes is a
// communication failure of the REST family.
Future<void> limited(Future<void> call, orvane::Duration timeout) {
  std::exception_ptr timedOut;
  try {
    auto waiting = orvane::wait(call, timeout);
    co_await waiting;
  } catch (const orvane::AsyncTimeoutError&) {
    timedOut = std::current_exception();
  }
  if (timedOut)
    throw ravelo::RestCommunicationError(
        "Communication failed while sending/receiving request, http error "
        "[AsyncTimeoutError]: no complete answer within " +
            limitText(timeout),
        timedOut);
}

results::Opt<vesmar::ContentTypeData> contentTypeOf(const HttpClientResponse& resp) {
  if (!resp.contentType) return results::none();
  return results::some(*resp.contentType);
}

bool labelledHtml(const HttpClientResponse& resp) {
  return resp.contentType && resp.contentType->mediaType.media == "text" &&
         utils::toLowerAscii(resp.contentType->mediaType.subtype) == "html";
}

// A body as text, without the byte order mark a few servers put before
// their JSON (RFC 8259 lets a reader skip it). Never for an SSZ body,
// whose bytes may start so.
std::string_view textOf(std::span<const uint8_t> body) {
  return utils::withoutByteOrderMark({reinterpret_cast<const char*>(body.data()), body.size()});
}

// A body that starts as a JSON document does (its decoder judges the rest).
bool looksLikeJson(std::span<const uint8_t> body) {
  const std::string_view text = utils::stripLeadingBlanks(textOf(body));
  return !text.empty() && (text.front() == '{' || text.front() == '[');
}

// A JSON body, read as JSON whatever page type its label gives.
template <class T, class... Limit>
T decodeJson(const HttpClientResponse& resp, std::span<const uint8_t> body, Limit... limit) {
  results::Opt<vesmar::ContentTypeData> contentType = contentTypeOf(resp);
  if (labelledHtml(resp)) contentType = results::none();  // no label: JSON
  const std::string_view text = textOf(body);
  const std::span<const uint8_t> json(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto r = decodeBytes(std::type_identity<T>{}, json, contentType, limit...);
  if (!r) raiseRestDecodingBytesError(errorText(r.error()));
  return std::move(r.value());
}

// The body as a JSON document, when it is one.
std::optional<json_serialization::JsonNode> jsonOf(std::span<const uint8_t> body) {
  const std::string_view text = utils::stripBlanks(textOf(body));
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return std::nullopt;
  try {
    return json_serialization::parseJsonNode(text);
  } catch (const results::CatchableError&) {
    return std::nullopt;
  }
}

// The message of an error body: the "message" member of a JSON object
// whatever the Content-Type says, else the text itself; empty for none.
std::string bodyMessage(std::span<const uint8_t> body, std::string_view url) {
  if (auto doc = jsonOf(body)) {
    if (const auto* m = doc->find("message"); m && m->isString()) return strelko::shownServerText(m->getStr(), url);
    return strelko::shownServerText(doc->toText(), url);
  }
  return strelko::shownServerText(textOf(body), url);
}

// The status with the server's words (bodyMessage) and its Retry-After.
[[noreturn]] void raiseResponseError(const HttpClientResponse& resp, std::span<const uint8_t> body,
                                     std::string_view url) {
  ravelo::RestPlainResponse plain;
  plain.status = static_cast<int>(resp.status);
  plain.contentType = resp.contentType;
  plain.headers = resp.headers;
  plain.data.assign(body.begin(), body.end());
  ravelo::raiseRestResponseError(plain, bodyMessage(body, url));
}

// Judged by what the body holds: a page starts with a tag; a JSON document
// is no page whatever its label says (a proxy in front of a beacon node may
// label every answer text/html).
bool isHtml(const HttpClientResponse& resp, std::span<const uint8_t> body) {
  const std::string_view text = utils::stripLeadingBlanks(textOf(body));
  if (!text.empty() && text.front() == '<') return true;
  return labelledHtml(resp) && !looksLikeJson(body);
}

// What an answer shows of a server that is no beacon REST server: an HTML
// page, a JSON-RPC answer, or the empty 404 an execution server gives to
// every path it does not serve. A failure status of 500 and above is the
// server's own error, whatever it looks like.
std::optional<std::string> foreignAnswer(const HttpClientResponse& resp, std::span<const uint8_t> body,
                                         std::string_view url) {
  const std::string status = "status " + std::to_string(resp.status);
  if (resp.status >= 500) return std::nullopt;
  if (isHtml(resp, body)) return "an HTML page, " + status;
  // A success's JSON is read by its decoder: only its start is looked at.
  const std::string_view head = textOf(body).substr(0, 64);
  if (resp.status == 200 && head.find("\"jsonrpc\"") == std::string_view::npos) return std::nullopt;
  if (auto doc = jsonOf(body); doc && doc->find("jsonrpc")) {
    std::string what = "a JSON-RPC answer, " + status;
    const auto* err = doc->find("error");
    const auto* msg = err ? err->find("message") : nullptr;
    if (msg && msg->isString()) what += ": " + strelko::shownServerText(msg->getStr(), url);
    return what;
  }
  if ((resp.status == 404 || resp.status == 405) && utils::stripBlanks(textOf(body)).empty())
    return status + " with an empty body";
  return std::nullopt;
}

[[noreturn]] void raiseForeign(const std::string& what) {
  throw ravelo::RestForeignServerError("not a beacon REST server (" + what + ")");
}

// "Error response (<status>) [<message>]": the status first, then the
// body's message whatever its Content-Type, then its Retry-After.
[[noreturn]] void raiseErrorMessage(const HttpClientResponse& resp, std::span<const uint8_t> body,
                                    std::string_view url) {
  const std::string msg = bodyMessage(body, url);
  const auto retryAfter = orvane::retryAfterOf(resp.headers, std::chrono::system_clock::now());
  ravelo::RestError e("Error response (" + std::to_string(resp.status) + ")" +
                      (msg.empty() ? std::string() : " [" + msg + "]") + ravelo::retryAfterText(retryAfter));
  e.retryAfter = retryAfter;
  e.status = static_cast<int>(resp.status);
  // Not acceptable, or a type it does not take: a gateway that passes JSON
  // alone.
  e.askJson = resp.status == 406 || resp.status == 415;
  throw e;
}

// Before a request's own status dispatch: a foreign server's answer is
// told as such, and a server error by its status and message.
void checkAnswerKind(const HttpClientResponse& resp, std::span<const uint8_t> body, std::string_view url) {
  if (auto what = foreignAnswer(resp, body, url)) raiseForeign(*what);
  if (resp.status >= 500) raiseErrorMessage(resp, body, url);
}

const vesmar::MediaType sszMediaType{"application", "octet-stream"};
const vesmar::MediaType jsonMediaType{"application", "json"};

// The body's media type: as labelled, except that a JSON document labelled
// as a page is read as the JSON it is.
vesmar::MediaType mediaTypeOf(const HttpClientResponse& resp, std::span<const uint8_t> body) {
  if (labelledHtml(resp) && looksLikeJson(body)) return jsonMediaType;
  auto mt = decodeMediaType(contentTypeOf(resp));
  if (!mt) throw ravelo::RestError(std::string(errorText(mt.error())));
  return mt.value();
}

// The fork a JSON body names itself (its `version`), when it names one.
std::optional<ConsensusFork> versionNamed(std::span<const uint8_t> body) {
  auto doc = jsonOf(body);
  const json_serialization::JsonNode* v = doc ? doc->find("version") : nullptr;
  if (!v || !v->isString()) return std::nullopt;
  auto fork = decodeString(std::type_identity<ConsensusFork>{}, v->getStr());
  if (!fork) return std::nullopt;
  return fork.value();
}

// Status 200 of a single-object request.
template <class T>
T decodeHttpLightClientObject(const HttpClientResponse& resp, std::span<const uint8_t> body, const RuntimeConfig& cfg) {
  // The body's kind first: an HTML error page or a proxy's answer carries
  // no fork header either, and is no question of forks.
  const auto mt = mediaTypeOf(resp, body);
  const bool ssz = vesmar::cmp(mt, sszMediaType) == 0;
  if (!ssz && vesmar::cmp(mt, jsonMediaType) != 0) throw ravelo::RestError("Unsupported content-type");
  const std::string announced = resp.headers.getString("eth-consensus-version", "");
  // A proxy in front of the server may drop the header: a JSON body names
  // its fork itself (`version`), an SSZ body cannot, and is asked again as
  // JSON.
  if (announced.empty() && !ssz) {
    T obj = decodeJson<T>(resp, body);
    checkForkConsistency(obj, cfg, std::nullopt);
    // Its `version` then stands for the header, and must name the fork of
    // its slot as the header would: a fork of the same data form (fulu's
    // for electra's) decodes alike and is no less a contradiction.
    if (auto named = versionNamed(body)) {
      if (auto r = rest_bodies::forkConsistency(obj, cfg, named); !r) {
        std::string said = r.error().message;
        if (const auto at = said.find("(header: "); at != std::string::npos) said.replace(at + 1, 6, "version");
        raiseRestDecodingBytesError(said);
      }
    }
    return obj;
  }
  auto fork = decodeString(std::type_identity<ConsensusFork>{}, announced);
  if (!fork) {
    ravelo::RestDecodingError e("Unable to decode REST response, error [" + std::string(fork.error()) + "]");
    e.askJson = ssz && announced.empty();
    throw e;
  }
  if (ssz) return decodeSszLightClientObject<T>(body, fork.value(), cfg);
  T obj = decodeJson<T>(resp, body);
  checkForkConsistency(obj, cfg, fork.value());
  return obj;
}

// Status dispatch of the single-object requests; `badRequestIsMessage` is
// set for the bootstrap, whose 400 carries an error message.
template <class T>
Future<T> typedObjectCall(Future<HttpClientResponseRef> plain, std::string url, RuntimeConfig cfg,
                          bool badRequestIsMessage, orvane::Duration timeout) {
  auto result = std::make_shared<T>();
  Decoder decode = [result, url, cfg, badRequestIsMessage](const HttpClientResponse& resp,
                                                           std::span<const uint8_t> body) {
    checkAnswerKind(resp, body, url);
    switch (resp.status) {
      case 200: *result = decodeHttpLightClientObject<T>(resp, body, cfg); return;
      case 400:
        if (badRequestIsMessage) raiseErrorMessage(resp, body, url);
        raiseResponseError(resp, body, url);
      case 406:
      case 415:
      case 500: raiseErrorMessage(resp, body, url);
      default: raiseResponseError(resp, body, url);
    }
  };
  auto call = limited(readAndDecode(std::move(plain), lightClientObjectCap, std::move(decode)), timeout);
  co_await call;
  co_return std::move(*result);
}

// A JSON update takes some thirty times the memory of its shortest text, so
// the list stops at the first update past `count`: the SSZ form, whose
// updates are paid for by their own bytes, needs no such limit.
std::vector<ForkedLightClientUpdate> decodeHttpUpdates(const HttpClientResponse& resp, std::span<const uint8_t> body,
                                                       const RuntimeConfig& cfg, const ForkDigests& digests,
                                                       uint64_t count) {
  const auto mt = mediaTypeOf(resp, body);
  if (vesmar::cmp(mt, sszMediaType) == 0) return decodeSszLightClientObjects(body, cfg, digests);
  if (vesmar::cmp(mt, jsonMediaType) != 0) throw ravelo::RestError("Unsupported content-type");
  std::vector<ForkedLightClientUpdate> list;
  try {
    list = decodeJson<std::vector<ForkedLightClientUpdate>>(resp, body, count);
  } catch (const TooManyValuesError& e) {
    raiseRestDecodingBytesError(e.message());
  }
  for (const auto& u : list) checkForkConsistency(u, cfg, std::nullopt);
  return list;
}

}  // namespace

Future<HttpClientResponseRef> getLightClientBootstrapPlain(ravelo::RestClientRef client, Eth2Digest blockRoot,
                                                           std::string accept) {
  auto path = ravelo::segpath("/eth/v1/beacon/light_client/bootstrap/{block_root}",
                              {{"block_root", utils::to0xHex(blockRoot.data)}});
  return plainGet(std::move(client), std::move(path), "", std::move(accept));
}

Future<HttpClientResponseRef> getLightClientUpdatesByRangePlain(ravelo::RestClientRef client,
                                                                SyncCommitteePeriod startPeriod, uint64_t count,
                                                                std::string accept) {
  std::string query = "start_period=" + ravelo::encodeSegment(std::to_string(startPeriod)) +
                      "&count=" + ravelo::encodeSegment(std::to_string(count));
  return plainGet(std::move(client), "/eth/v1/beacon/light_client/updates", std::move(query), std::move(accept));
}

Future<HttpClientResponseRef> getLightClientFinalityUpdatePlain(ravelo::RestClientRef client, std::string accept) {
  return plainGet(std::move(client), "/eth/v1/beacon/light_client/finality_update", "", std::move(accept));
}

Future<HttpClientResponseRef> getLightClientOptimisticUpdatePlain(ravelo::RestClientRef client, std::string accept) {
  return plainGet(std::move(client), "/eth/v1/beacon/light_client/optimistic_update", "", std::move(accept));
}

Future<ForkedLightClientBootstrap> getLightClientBootstrap(ravelo::RestClientRef client, Eth2Digest blockRoot,
                                                           RuntimeConfig cfg, std::string accept,
                                                           orvane::Duration timeout) {
  std::string url = serverUrl(client);
  auto plain = getLightClientBootstrapPlain(std::move(client), blockRoot, acceptOrDefault(std::move(accept)));
  return typedObjectCall<ForkedLightClientBootstrap>(std::move(plain), std::move(url), std::move(cfg), true, timeout);
}

Future<ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate(ravelo::RestClientRef client, RuntimeConfig cfg,
                                                                     std::string accept, orvane::Duration timeout) {
  std::string url = serverUrl(client);
  auto plain = getLightClientFinalityUpdatePlain(std::move(client), acceptOrDefault(std::move(accept)));
  return typedObjectCall<ForkedLightClientFinalityUpdate>(std::move(plain), std::move(url), std::move(cfg), false,
                                                          timeout);
}

Future<ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate(ravelo::RestClientRef client,
                                                                         RuntimeConfig cfg, std::string accept,
                                                                         orvane::Duration timeout) {
  std::string url = serverUrl(client);
  auto plain = getLightClientOptimisticUpdatePlain(std::move(client), acceptOrDefault(std::move(accept)));
  return typedObjectCall<ForkedLightClientOptimisticUpdate>(std::move(plain), std::move(url), std::move(cfg), false,
                                                            timeout);
}

Future<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(ravelo::RestClientRef client,
                                                                          LightClientUpdatesByRangeSettings settings) {
  SVP_ASSERT(settings.forkDigests != nullptr, "getLightClientUpdatesByRange needs the fork digests");
  auto result = std::make_shared<std::vector<ForkedLightClientUpdate>>();
  Decoder decode = [result, url = serverUrl(client), cfg = std::move(settings.cfg),
                    forkDigests = std::move(settings.forkDigests),
                    count = settings.count](const HttpClientResponse& resp, std::span<const uint8_t> body) {
    checkAnswerKind(resp, body, url);
    switch (resp.status) {
      case 200: *result = decodeHttpUpdates(resp, body, cfg, *forkDigests, count); return;
      case 400:
      case 406:
      case 415:
      case 500: raiseErrorMessage(resp, body, url);
      default: raiseResponseError(resp, body, url);
    }
  };
  auto plain = getLightClientUpdatesByRangePlain(std::move(client), settings.startPeriod, settings.count,
                                                 acceptOrDefault(std::move(settings.accept)));
  auto call = limited(readAndDecode(std::move(plain), lightClientUpdatesCap, std::move(decode)), settings.timeout);
  co_await call;
  co_return std::move(*result);
}

// ---- the server's genesis ----

RestGenesis decodeGenesisAnswer(std::span<const uint8_t> body) {
  using json_serialization::JsonNodeKind;
  auto doc = jsonOf(body);
  const json_serialization::JsonNode* data = doc ? doc->find("data") : nullptr;
  if (!data || data->kind() != JsonNodeKind::Object) raiseRestDecodingBytesError("genesis: no data object");
  auto text = [&](std::string_view name) -> std::string_view {
    const auto* f = data->find(name);
    if (!f || !f->isString()) raiseRestDecodingBytesError("genesis: no " + std::string(name));
    return f->getStr();
  };
  RestGenesis g;
  // Quoted as every beacon API integer is; a bare number is read as well.
  const auto* time = data->find("genesis_time");
  if (time && time->kind() == JsonNodeKind::Int && time->getInt() >= 0) {
    g.genesisTime = static_cast<uint64_t>(time->getInt());
  } else {
    auto t = utils::Base10::decode<uint64_t>(text("genesis_time"));
    if (!t) raiseRestDecodingBytesError("genesis: genesis_time: " + std::string(utils::errorText(t.error())));
    g.genesisTime = t.value();
  }
  auto hexField = [&](std::string_view name, std::span<uint8_t> out) {
    const std::string_view hex = text(name);
    try {
      if (!hex.starts_with("0x")) throw results::ValueError("no 0x prefix");
      utils::hexToByteArrayStrict(hex, out);
    } catch (const results::ValueError& e) {
      raiseRestDecodingBytesError("genesis: " + std::string(name) + ": " + e.message());
    }
  };
  hexField("genesis_validators_root", g.genesisValidatorsRoot.data);
  hexField("genesis_fork_version", g.genesisForkVersion.data);
  return g;
}

Future<RestGenesis> getGenesis(ravelo::RestClientRef client, orvane::Duration timeout) {
  auto result = std::make_shared<RestGenesis>();
  Decoder decode = [result, url = serverUrl(client)](const HttpClientResponse& resp, std::span<const uint8_t> body) {
    // Whatever its body: a server that does not serve the path, as those
    // older than it. The light-client requests tell what kind of server
    // it is.
    if (resp.status == 404) raiseResponseError(resp, body, url);
    checkAnswerKind(resp, body, url);
    if (resp.status != 200) raiseResponseError(resp, body, url);
    *result = decodeGenesisAnswer(body);
  };
  auto plain = plainGet(std::move(client), "/eth/v1/beacon/genesis", "", "application/json");
  auto call = limited(readAndDecode(std::move(plain), genesisAnswerCap, std::move(decode)), timeout);
  co_await call;
  co_return *result;
}

}  // namespace beacon_chain
