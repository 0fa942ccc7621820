#include "zeze2r/autotls/broker.hpp"

#include "strelko/log.hpp"

namespace zeze2r {

using json_serialization::JsonNode;
using orvane::Future;

namespace {
constexpr const char* kTopic = "zeze2r autotls broker";
}  // namespace

AutotlsBrokerRef AutotlsBroker::create(std::string brokerURL, RngRef rng, orvane::HttpSessionSettings settings) {
  auto b = std::make_shared<AutotlsBroker>();
  b->brokerURL = std::move(brokerURL);
  b->peerIdAuthClient = PeerIDAuthClient::create(std::move(rng), std::move(settings));
  return b;
}

Future<void> AutotlsBroker::sendChallenge(std::string keyAuth, std::vector<MultiAddress> addrs, PeerInfoRef peerInfo) {
  auto self = shared_from_this();
  if (addrs.empty()) throw AutoTLSError("Unable to authenticate with broker: no addresses");
  JsonNode addresses = JsonNode::newArray();
  for (const auto& a : addrs) addresses.push(JsonNode::of(toString(a)));
  JsonNode body = JsonNode::newObject();
  body.add("value", JsonNode::of(keyAuth));
  body.add("addresses", std::move(addresses));
  const orvane::Uri url = orvane::parseUri("https://" + brokerURL + "/v1/_acme-challenge");
  if (bearer && bearer->expires && *bearer->expires <= peerIdAuthClient->now()) bearer.reset();

  SVP_TRACE("Sending challenge to AutoTLS broker", topics = kTopic, ("brokerURL", brokerURL));
  auto [token, resp] = co_await peerIdAuthClient->send(url, peerInfo, std::move(body), bearer);
  // A token the broker turned down is not presented again: the next call
  // runs the whole handshake.
  if (resp.status == 200) {
    bearer = std::move(token);
  } else {
    bearer.reset();
    throw AutoTLSError("Failed to authenticate with AutoTLS broker " + brokerURL + " (status " +
                       std::to_string(resp.status) + "): " + std::string(resp.body.begin(), resp.body.end()));
  }
}

Future<void> AutotlsBroker::close() {
  auto self = shared_from_this();
  co_await peerIdAuthClient->close();
}

}  // namespace zeze2r
