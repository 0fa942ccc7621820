#include "zeze2r/autotls/utils.hpp"

#include <string.h>

#include "hashes/sha2.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"
#include "utils/base64.hpp"
#include "utils/iptext.hpp"
#include "zeze2r/autotls/acme/api.hpp"
#include "zeze2r/multihash.hpp"

namespace zeze2r {

namespace {
constexpr const char* kUtilsTopic = "zeze2r utils";
// The multicodec of a peer's public key in a CID.
constexpr uint8_t kLibp2pKeyCodec = 0x72;
}  // namespace

std::string encodePeerId(const PeerId& peerId) {
  if (!MultiHash::validate(peerId.data)) throw AutoTLSError("Failed to decode PeerId: invalid multihash format");
  std::vector<uint8_t> cid(2 + peerId.data.size());
  cid[0] = 0x01;  // CID version 1
  cid[1] = kLibp2pKeyCodec;
  std::copy(peerId.data.begin(), peerId.data.end(), cid.begin() + 2);
  std::string out = "k";
  size_t zeros = 0;
  while (zeros < cid.size() && cid[zeros] == 0) ++zeros;
  out.append(zeros, '0');
  // Repeated division of the big-endian number by 36.
  std::vector<uint8_t> num(cid.begin() + static_cast<ptrdiff_t>(zeros), cid.end());
  std::string digits;
  while (!num.empty()) {
    uint32_t rem = 0;
    std::vector<uint8_t> next;
    for (uint8_t b : num) {
      uint32_t cur = rem * 256 + b;
      uint8_t q = static_cast<uint8_t>(cur / 36);
      rem = cur % 36;
      if (!next.empty() || q != 0) next.push_back(q);
    }
    digits += "0123456789abcdefghijklmnopqrstuvwxyz"[rem];
    num = std::move(next);
  }
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::string dashedIpAddress(const orvane::IpAddress& ip) {
  std::string text;
  if (ip.family == orvane::AddressFamily::IPv4) {
    utils::appendIpv4Text(text, std::span<const uint8_t, 4>(ip.bytes.data(), 4));
    for (char& c : text)
      if (c == '.') c = '-';
    return text;
  }
  utils::appendIpv6Text(text, std::span<const uint8_t, 16>(ip.bytes.data(), 16));
  for (char& c : text)
    if (c == ':') c = '-';
  if (text.starts_with('-')) text.insert(text.begin(), '0');
  if (text.ends_with('-')) text += '0';
  return text;
}

std::string jwkThumbprint(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  const std::string jwk = "{\"e\":\"" + base64UrlEncode(e) + "\",\"kty\":\"RSA\",\"n\":\"" + base64UrlEncode(n) + "\"}";
  auto d = hashes::sha256::digest(std::string_view(jwk));
  return base64UrlEncode(d.data);
}

std::string dns01KeyAuthorization(std::string_view token, const std::shared_ptr<RsaPrivateKey>& accountKey) {
  auto pub = getPublicKey(accountKey);
  const std::string ka =
      std::string(token) + "." + jwkThumbprint({pub->key.n, pub->key.nlen}, {pub->key.e, pub->key.elen});
  auto d = hashes::sha256::digest(std::string_view(ka));
  return base64UrlEncode(d.data);
}

std::string privateKeyPem(std::span<const uint8_t> der) {
  std::string b64 = utils::Base64Pad::encode(der);
  std::string out = "-----BEGIN PRIVATE KEY-----\n";
  out.reserve(out.size() + b64.size() + b64.size() / 76 + 64);  // no reallocation leaves a copy behind
  for (size_t i = 0; i < b64.size(); i += 76) {
    out.append(b64, i, 76);
    out += '\n';
  }
  out += "-----END PRIVATE KEY-----\n";
  // The key's text is a secret: the intermediate goes.
  explicit_bzero(b64.data(), b64.size());
  return out;
}

int64_t unixNanos(std::chrono::sys_seconds t) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  const int64_t s = t.time_since_epoch().count();
  if (s > INT64_MAX / kPerSecond) return INT64_MAX;
  if (s < INT64_MIN / kPerSecond) return INT64_MIN;
  return s * kPerSecond;
}

orvane::Future<bool> checkDNSRecords(orvane::IpAddress ipAddress, std::string baseDomain, std::string keyAuth,
                                     int retries, orvane::Duration retryTime, NameResolverRef nameResolver) {
  const std::string acme = "_acme-challenge." + baseDomain;
  const std::string ipName = dashedIpAddress(ipAddress) + "." + baseDomain;
  SVP_DEBUG("Waiting for DNS record to be set", topics = kUtilsTopic, ("ip", ipName), ("acme", acme));
  for (int i = 0; i <= retries; ++i) {
    if (i > 0) co_await orvane::sleepAsync(retryTime);
    std::vector<std::string> txt;
    std::vector<orvane::TransportAddress> ips;
    std::string failure;
    try {
      txt = co_await nameResolver->resolveTxt(acme);
      ips = co_await nameResolver->resolveIp(ipName, 0);
    } catch (const orvane::CancelledError&) {
      throw;
    } catch (const results::CatchableError& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      SVP_ERROR("Failed to resolve IP", topics = kUtilsTopic, ("description", failure));
      continue;
    }
    if (!txt.empty() && txt.front() == keyAuth && !ips.empty()) co_return true;
  }
  co_return false;
}

}  // namespace zeze2r
