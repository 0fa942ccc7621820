#pragma once
// The local operations of a publishing node, which the product does not
// have (it subscribes to nothing and publishes nothing): subscribing with a
// handler, registering a validator, and publishing through a flooding
// router, as the tests need them.
#include <memory>
#include <string>

#include "orvane/sync.hpp"
#include "zeze2r/protocols/pubsub/floodsub.hpp"

namespace pubsubtest {

using zeze2r::pubsub::Bytes;

// Adds the handler; a new topic is announced to every peer with a send
// stream.
inline void subscribe(zeze2r::pubsub::PubSub& p, const std::string& topic, zeze2r::pubsub::TopicHandler handler) {
  auto& td = p.topics[topic];
  const bool fresh = !td;
  if (fresh) td = std::make_shared<zeze2r::pubsub::TopicData>();
  td->handlers.push_back(std::move(handler));
  if (!fresh) return;
  for (const auto& [id, peer] : p.peers)
    if (peer->connected()) p.sendSubs(peer, {topic}, true);
}

inline void addValidator(zeze2r::pubsub::PubSub& p, const std::string& topic, zeze2r::pubsub::ValidatorHandler v) {
  p.validators[topic].push_back(std::move(v));
}

// A validator that reads the message it was given only once `go` fires,
// as one that checks the message off the loop would: it stores the sizes
// of its data and topic in `read`. The reference is the validator's
// interface; the router keeps the message alive for it.
inline orvane::Future<zeze2r::pubsub::ValidationResult> readsLater(orvane::Ref<orvane::AsyncEvent> go,
                                                                   const zeze2r::pubsub::Message& m,
                                                                   std::shared_ptr<size_t> read) {
  co_await go->wait();
  *read = m.data.size() + m.topic.size();
  co_return zeze2r::pubsub::ValidationResult::Accept;
}

// A message of this node: sender, next sequence number (big-endian) and
// signature unless anonymous or unsigned.
inline zeze2r::pubsub::Message ownMessage(zeze2r::pubsub::PubSub& p, const std::string& topic, Bytes data) {
  zeze2r::pubsub::Message m;
  m.topic = topic;
  m.data = std::move(data);
  if (p.anonymize) return m;
  m.fromPeer = p.peerInfo->peerId;
  const uint64_t seq = ++p.msgSeqno;
  for (int i = 7; i >= 0; --i) m.seqno.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  if (p.sign) m.signature = zeze2r::sign(p.peerInfo->privateKey, zeze2r::pubsub::signedBytes(m)).value().data;
  return m;
}

// Floods the message to the topic's recorded subscribers (entered in the
// seen cache first, so that echoes are dropped); the number of recipients.
inline size_t publish(zeze2r::pubsub::FloodSub& f, const std::string& topic, Bytes data) {
  auto m = ownMessage(f, topic, std::move(data));
  auto id = f.msgIdProvider(m);
  if (id) f.seen.put(f.saltedId(id.value()), orvane::Moment::now());
  if (f.triggerSelf) (void)f.handleData(topic, m.data);
  zeze2r::pubsub::PubSubPeerSet to;
  if (auto it = f.floodsub.find(topic); it != f.floodsub.end()) to = it->second;
  f.broadcast(to, zeze2r::pubsub::withMessages(m), zeze2r::pubsub::MessagePriority::Low);
  return to.size();
}

}  // namespace pubsubtest
