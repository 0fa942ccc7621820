#include "zeze2r/autotls/acme/utils.hpp"

#include <exception>

#include "utils/base64.hpp"
#include "zeze2r/transports/tls/certificate_ffi.hpp"

namespace zeze2r {

std::string keyOrError(const orvane::HttpTable& table, std::string_view key) {
  if (!table.contains(key)) throw results::ValueError("key " + std::string(key) + " not present in headers");
  return table.getString(key);
}

std::string base64UrlEncode(std::span<const uint8_t> data) { return utils::Base64Url::encode(data); }

std::string base64UrlEncode(std::string_view text) {
  return base64UrlEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

orvane::Future<JsonNode> getResponseBody(orvane::HttpClientResponseRef response) {
  std::exception_ptr failure;
  try {
    std::vector<uint8_t> bytes = co_await orvane::getBodyBytes(response);
    if (bytes.empty()) co_return JsonNode::newObject();
    co_return json_serialization::parseJsonNode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  throw ACMEError("Unexpected error occurred while getting body bytes", failure);
}

std::string createCSR(std::string_view domain, const std::shared_ptr<RsaPrivateKey>& keyPair) {
  auto der = getBytes(keyPair);
  if (!der.isOk()) throw ACMEError("Failed to get RSA private key bytes (DER)");
  auto key = cert_new_key_t(der.value());
  // The key bytes are a secret: they do not outlive the conversion.
  std::fill(der.value().begin(), der.value().end(), uint8_t{0});
  if (!key.isOk()) throw ACMEError("Failed to convert key pair to cert_key_t");
  auto req = cert_signing_req(domain, key.value());
  cert_free_key(key.value());
  if (!req.isOk()) throw ACMEError("Failed to create CSR");
  return base64UrlEncode(req.value());
}

}  // namespace zeze2r
