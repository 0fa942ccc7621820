/*
 * Runs the discovery service. Datagrams enter through receive(), which decodes them and sends a
 * WHOAREYOU, finishes a handshake or passes the message to handleMessage(); that answers requests
 * and completes the future which waitMessage() stored for an expected answer. Requests leave
 * through sendMessage(), which queues further ones to an endpoint while its handshake is open.
 * Background loops refresh the table, revalidate nodes and follow the external address. Entries
 * that expire carry a tag, so a timer removes just the entry it was armed for. Call open() before
 * start(), and closeWait() to end.
 */
#include "eth/p2p/discoveryv5/protocol.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "eth/p2p/discoveryv5/nodes_verification.hpp"
#include "metrics/collectors.hpp"
#include "orvane/combinators.hpp"
#include "orvane/loop.hpp"
#include "orvane/on_cancel.hpp"
#include "orvane/timer.hpp"
#include "orvane/transports/ipnet.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"

namespace eth::discv5 {

namespace {

using results::err;
using results::ok;

// The counters are built on the first call and shared by all services in the process;
// initDiscoveryMetrics() makes that call early so that they exist before any traffic.
const DiscoveryCounters& dm() {
  static DiscoveryCounters m{
      metrics::newCounter("discv5_network_bytes", "discv5 traffic", {"direction"}),
      metrics::newCounter("discovery_message_requests_outgoing", "Discovery protocol outgoing message requests",
                          {"response"}),
      metrics::newCounter("discovery_message_requests_incoming", "Discovery protocol incoming message requests",
                          {"response"}),
      metrics::newCounter("discovery_unsolicited_messages", "Discovery protocol unsolicited or timed-out messages"),
      metrics::newCounter("discovery_enr_auto_update", "Amount of discovery IP:port address ENR auto updates"),
  };
  return m;
}

// One guard for the whole process, empty until setSendGuard() fills it; sendTo() treats an empty
// guard as permission to send.
SendGuard& sendGuard() {
  static SendGuard g;
  return g;
}

// Arms a one-shot timer that runs `f(protocol)` while the service exists.
template <class F>
void armTimer(const ProtocolRef& d, orvane::Duration after, F f) {
  // Held weakly so that an armed timer does not keep the service alive; if the service is gone
  // when the timer fires, nothing happens.
  std::weak_ptr<Protocol> weak = d;
  orvane::setTimer(orvane::Moment::now() + after, orvane::closure([weak, f = std::move(f)](void*) mutable {
                     if (ProtocolRef p = weak.lock()) f(*p);
                   }));
}

// The node id is part of the key, so an answer that carries the right request id but comes from
// another node matches no wait.
AwaitKey awaitKey(const NodeId& id, const RequestId& reqId) { return {toBytes(id), reqId.id}; }

orvane::TransportAddress toTransport(const Address& a) { return orvane::initTAddress(a.ip, a.port); }

// Spawns a request body of the service's own; the close ends those still
// running (a ping back may sleep for seconds first, holding the service).
void spawnRequest(const ProtocolRef& d, orvane::Future<void> body) {
  // Finished bodies are dropped on each call, which keeps the list from growing with every ping
  // back and revalidation over the life of the service.
  std::erase_if(d->spawnedRequests, [](const orvane::Future<void>& f) { return f.finished(); });
  if (d->closing) {
    // closeWait() has already walked the list, or is about to, so a body that arrives during the
    // close is cancelled here instead of being stored.
    orvane::cancelSoon(body);
  } else if (!body.finished()) {
    d->spawnedRequests.push_back(body);
  }
  orvane::asyncSpawn(std::move(body));
}

// Without a label this counts a request that was sent; with one it counts a failed outcome of a
// request, "no_response" or "invalid_response".
void countOutgoing(const char* label = nullptr) {
  if (label == nullptr) dm().requestsOutgoing->inc(1);
  else dm().requestsOutgoing->inc(1, {label});
}

// Encodes an answer and sends it to the address the request came from. An answer is not entered in
// pendingRequests, so a WHOAREYOU drawn by it finds no match in receive() and the answer is not
// sent again.
template <class M>
void sendResponse(const ProtocolRef& d, const NodeId& dstId, const Address& dstAddr, const M& message,
                  const RequestId& reqId, MessageKind kind) {
  const std::vector<uint8_t> body = encodeMessage(message, reqId);
  auto packet = encodeMessagePacket(d->rng, d->codec, dstId, dstAddr, body);
  if (!packet) {
    SVP_DEBUG("Response not sent", topics = "eth p2p discv5", ("dstId", shortLog(dstId)),
              ("address", toString(dstAddr)), ("error", errorText(packet.error())));
    return;
  }
  SVP_TRACE("Respond message packet", topics = "eth p2p discv5", ("dstId", shortLog(dstId)),
            ("address", toString(dstAddr)), ("kind", enumName(kind)));
  orvane::asyncSpawn(sendTo(d, dstAddr, std::move(packet).value().bytes));
}

// Sends a request, or queues it when a handshake with the endpoint is already under way. The
// request id is returned on each path, even when the message was dropped, so callers wait in the
// same way and a dropped request simply ends as a timeout.
template <class M>
RequestId sendMessageImpl(const ProtocolRef& d, const DiscoveryNodeRef& toNode, const M& m, MessageKind kind) {
  SVP_ASSERT(toNode->address.has_value(), "sendMessage to a node without an address");
  const Address address = *toNode->address;
  const RequestId reqId = newRequestId(d->rng);
  std::vector<uint8_t> message = encodeMessage(m, reqId);
  const HandshakeKey key{toNode->id, address};
  auto q = d->requestQueues.find(key);
  if (q != d->requestQueues.end()) {
    // At most 8 messages wait for one endpoint. They are kept as plain encoded bodies, because
    // they can be encrypted only once the handshake has produced a session; receive() then sends
    // them.
    if (q->second.messages.size() < 8) {
      q->second.messages.push_back(std::move(message));
      SVP_TRACE("Queued request during handshake", topics = "eth p2p discv5", ("dstId", shortLog(toNode->id)),
                ("address", toString(address)), ("kind", enumName(kind)));
    } else {
      SVP_TRACE("Request queue full, dropping request", topics = "eth p2p discv5", ("dstId", shortLog(toNode->id)),
                ("address", toString(address)), ("kind", enumName(kind)));
    }
    return reqId;
  }
  auto packet = encodeMessagePacket(d->rng, d->codec, toNode->id, address, message);
  if (!packet) return reqId;  // never for the requests this node sends
  // Registered by nonce before sending: a WHOAREYOU names the packet it refuses by that nonce, and
  // receive() needs the body to repeat it inside the handshake.
  registerRequest(d, toNode, message, packet->nonce);
  // Without a session this packet is expected to draw a WHOAREYOU. Creating the empty queue marks
  // the handshake as open, so the next request to this endpoint takes the queue branch above
  // instead of provoking a second challenge.
  if (!load(d->codec.sessions, toNode->id, address)) {
    const uint64_t tag = d->nextTag++;
    d->requestQueues[key] = RequestQueue{{}, tag};
    // If no WHOAREYOU comes in time, the queue goes together with its messages and the next
    // request starts afresh. Suppose the queue with tag 5 was emptied by a handshake and a new one
    // with tag 9 now stands under the same key: the timer for 5 sees 9 and leaves it.
    armTimer(d, d->responseTimeout, [key, tag](Protocol& p) {
      auto it = p.requestQueues.find(key);
      if (it != p.requestQueues.end() && it->second.tag == tag) p.requestQueues.erase(it);
    });
  }
  SVP_TRACE("Send message packet", topics = "eth p2p discv5", ("dstId", shortLog(toNode->id)),
            ("address", toString(address)), ("kind", enumName(kind)));
  send(d, *toNode, std::move(packet).value().bytes);
  countOutgoing();
  return reqId;
}

// The ports a node must listen on: privileged ports (and 0) are not added.
bool usablePort(const DiscoveryNode& n) { return n.address && n.address->port >= 1024; }

}  // namespace

const DiscoveryCounters& discoveryCounters() { return dm(); }

void initDiscoveryMetrics() {
  dm();
  codecMetrics();
  routingTableNodesGauge();
}

std::string toString(const OptAddress& a) {
  return (a.ip ? enr::ipText(*a.ip) : std::string("*")) + ":" + std::to_string(a.port);
}

void setSendGuard(SendGuard guard) { sendGuard() = std::move(guard); }

// ---- construction -------------------------------------------------------------

ProtocolRef newProtocol(NewProtocolArgs args) {
  // Custom pairs must not name keys that have arguments of their own, such as the ip and the
  // ports; otherwise one record would get two sources for one value.
  SVP_ASSERT(!enr::hasPredefinedKey(args.localEnrFields), "Predefined key in custom pairs");
  Record record;
  if (args.previousRecord) {
    // Starting from the previous record keeps its sequence number in use; the other branch starts
    // at 1, which peers holding a newer record of this node would take as old.
    record = *args.previousRecord;
    auto r =
        enr::update(record, args.privKey, args.enrIp, args.tcpPort, args.udpPort, args.quicPort, args.localEnrFields);
    SVP_ASSERT(r.isOk(), "Record within size limits and correct key");
  } else {
    auto r = enr::init(1, args.privKey, args.enrIp, args.tcpPort, args.udpPort, args.quicPort, args.localEnrFields);
    SVP_ASSERT(r.isOk(), "Record within size limits");
    record = std::move(r).value();
  }
  auto optText = [](const auto& o) {
    if (!o) return std::string("none()");
    if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, orvane::IpAddress>) return "ok(" + enr::ipText(*o) + ")";
    else return "ok(" + std::to_string(*o) + ")";
  };
  std::string fieldsText = "[";
  for (const auto& [k, v] : args.localEnrFields) {
    if (fieldsText.size() > 1) fieldsText += ", ";
    fieldsText += k + ": " + enr::toString(v);
  }
  fieldsText += "]";
  SVP_INFO("Discovery ENR initialized", topics = "eth p2p discv5", ("enrAutoUpdate", args.enrAutoUpdate),
           ("seqNum", record.seqNum), ("ip", optText(args.enrIp)), ("tcpPort", optText(args.tcpPort)),
           ("udpPort", optText(args.udpPort)), ("quicPort", optText(args.quicPort)), ("localEnrFields", fieldsText),
           ("uri", enr::toURI(record)));
  if (!args.enrIp) {
    if (args.enrAutoUpdate)
      SVP_NOTICE(
          "No external IP provided for the ENR, this node will not be discoverable until the ENR is updated with the "
          "discovered external IP address",
          topics = "eth p2p discv5");
    else SVP_WARN("No external IP provided for the ENR, this node will not be discoverable", topics = "eth p2p discv5");
  }
  SVP_ASSERT(static_cast<bool>(args.rng), "RNG initialization failed");
  auto d = std::make_shared<Protocol>();
  d->localNode = localFromRecord(record);
  d->privateKey = args.privKey;
  d->bindAddress = OptAddress{args.bindIp, args.bindPort};
  d->banNodes = args.config.banNodes;
  // The codec shares the local node object with the service, so a record changed later by update()
  // is also the one the codec sees.
  d->codec.localNode = d->localNode;
  d->codec.privKey = args.privKey;
  d->codec.sessions = Sessions(args.config.sessionCacheSize);
  d->clock = args.clock;
  init(d->routingTable, d->localNode->id, args.config.bitsPerHop, args.config.tableIpLimits, args.rng, args.clock);
  d->bootstrapRecords = std::move(args.bootstrapRecords);
  d->ipVote = initIpVote(10, args.clock);
  d->enrAutoUpdate = args.enrAutoUpdate;
  d->handshakeTimeout = args.config.handshakeTimeout;
  d->responseTimeout = args.config.responseTimeout;
  d->pingBackMax = args.config.pingBackMax;
  d->rng = args.rng;
  d->layer = std::move(args.layer);
  return d;
}

enr::EnrResult<void> updateRecord(Protocol& d,
                                  const std::vector<std::pair<std::string, std::vector<uint8_t>>>& fields) {
  std::vector<enr::FieldPair> pairs;
  for (const auto& [k, v] : fields) pairs.emplace_back(k, enr::Field::blob(v));
  // Goes through the local node's update() rather than straight to the record, so the cached
  // address follows if the fields change it.
  return update(*d.localNode, d.privateKey, {}, {}, {}, {}, pairs);
}

// ---- sending ------------------------------------------------------------------

orvane::Future<void> sendTo(ProtocolRef d, Address a, std::vector<uint8_t> data) {
  // Taken now because the data may be moved into the layer below, after which its size is no
  // longer known.
  const size_t n = data.size();
  // A refused datagram is dropped without an error to the caller, yet its bytes count as outgoing,
  // just as those of a failed send do.
  if (sendGuard() && !sendGuard()(a)) {
    dm().networkBytes->inc(static_cast<double>(n), {"out"});
    co_return;
  }
  // With a layer set there is no datagram transport at all: open() creates none, and all traffic
  // passes through the layer.
  if (d->layer) {
    d->layer->send(a, std::move(data));
    dm().networkBytes->inc(static_cast<double>(n), {"out"});
    co_return;
  }
  std::exception_ptr failure;
  std::string message;
  try {
    if (!d->transp) throw orvane::TransportUseClosedError("Transport is already closed!");
    co_await orvane::sendTo(d->transp, toTransport(a), data);
  } catch (const orvane::CancelledError&) {
    // Passed on so that a cancelled send ends as cancelled; other failures are logged below and go
    // no further, since a lost datagram shows up as a missing answer anyway.
    throw;
  } catch (const results::CatchableError& e) {
    message = e.what();
    failure = std::current_exception();
  }
  if (failure)
    SVP_WARN("Discovery send failed", topics = "eth p2p discv5", ("msg", message),
             ("address", orvane::toString(toTransport(a))));
  dm().networkBytes->inc(static_cast<double>(n), {"out"});
}

void send(const ProtocolRef& d, const DiscoveryNode& n, std::vector<uint8_t> data) {
  SVP_ASSERT(n.address.has_value(), "send to a node without an address");
  orvane::asyncSpawn(sendTo(d, *n.address, std::move(data)));
}

// ---- receiving ----------------------------------------------------------------

void receive(const ProtocolRef& d, const Address& a, std::span<const uint8_t> packet) {
  // Counted before decoding, so the figure includes noise and packets that are refused.
  dm().networkBytes->inc(static_cast<double>(packet.size()), {"in"});
  Packet p;
  auto decoded = decodePacketInto(d->codec, a, packet, p);
  if (!decoded) {
    SVP_TRACE("Packet decoding error", topics = "eth p2p discv5", ("error", errorText(decoded.error())),
              ("address", toString(a)));
    return;
  }
  switch (p.flag) {
    case Flag::OrdinaryMessage: {
      // The ban can be checked only now, because the sender's id is known once the header has been
      // decoded.
      if (d->banNodes && isBanned(d->routingTable, p.srcId)) {
        SVP_TRACE("Ignoring received OrdinaryMessage from banned node", topics = "eth p2p discv5",
                  ("nodeId", shortLog(p.srcId)));
        return;
      }
      if (p.messageOpt) {
        SVP_TRACE("Received message packet", topics = "eth p2p discv5", ("srcId", shortLog(p.srcId)),
                  ("address", toString(a)), ("kind", enumName(p.messageOpt->kind)));
        // An ordinary packet carries no record, hence the null node; a talk handler gets a node
        // only with a handshake message.
        handleMessage(d, p.srcId, a, *p.messageOpt, nullptr);
      } else {
        SVP_TRACE("Not decryptable message packet received", topics = "eth p2p discv5", ("srcId", shortLog(p.srcId)),
                  ("address", toString(a)));
        // The packet could not be opened, so there is no usable session with the sender. The
        // challenge quotes the packet's nonce, by which the sender finds the request to repeat.
        // The node may be null if the table does not know the id.
        sendWhoareyou(d, p.srcId, a, p.requestNonce, getNode(*d, p.srcId));
      }
      return;
    }
    case Flag::Whoareyou: {
      SVP_TRACE("Received whoareyou packet", topics = "eth p2p discv5", ("address", toString(a)));
      // A WHOAREYOU names no sender, so the nonce it quotes is the sole link to a request. A nonce
      // that matches nothing pending is ignored, and therefore a stranger cannot make this node
      // start a handshake.
      auto it = d->pendingRequests.find(p.whoareyou.requestNonce);
      if (it == d->pendingRequests.end()) {
        SVP_DEBUG("Timed out or unrequested whoareyou packet", topics = "eth p2p discv5", ("address", toString(a)));
        return;
      }
      // Moved out and erased before the answer is built: a repeated WHOAREYOU for the same nonce
      // then finds nothing, and one request leads to one handshake.
      const PendingRequest pr = std::move(it->second);
      d->pendingRequests.erase(it);
      const DiscoveryNodeRef toNode = pr.node;
      // The handshake goes to the address the request was sent to, not to the one this packet came
      // from.
      const Address address = *toNode->address;
      auto hs = encodeHandshakePacket(d->rng, d->codec, toNode->id, address, pr.message, p.whoareyou, toNode->pubkey);
      if (!hs) return;
      SVP_TRACE("Send handshake message packet", topics = "eth p2p discv5", ("dstId", shortLog(toNode->id)),
                ("address", toString(address)));
      send(d, *toNode, std::move(hs).value());
      auto q = d->requestQueues.find(HandshakeKey{toNode->id, address});
      if (q == d->requestQueues.end()) return;
      // The queue is taken out of the map before its messages are sent. With its entry gone, later
      // requests to this endpoint go out directly instead of joining a queue that nobody would
      // empty.
      std::vector<std::vector<uint8_t>> queued = std::move(q->second.messages);
      d->requestQueues.erase(q);
      for (auto& message : queued) {
        auto packet = encodeMessagePacket(d->rng, d->codec, toNode->id, address, message);
        if (!packet) continue;
        // Each queued message gets its own nonce and pending entry, so it can be repeated if the
        // peer challenges it again.
        registerRequest(d, toNode, message, packet->nonce);
        SVP_TRACE("Send queued message packet", topics = "eth p2p discv5", ("dstId", shortLog(toNode->id)),
                  ("address", toString(address)));
        send(d, *toNode, std::move(packet).value().bytes);
        countOutgoing();
      }
      return;
    }
    case Flag::HandshakeMessage: {
      if (d->banNodes && isBanned(d->routingTable, p.srcIdHs)) {
        SVP_TRACE("Ignoring received HandshakeMessage from banned node", topics = "eth p2p discv5",
                  ("nodeId", shortLog(p.srcIdHs)));
        return;
      }
      SVP_TRACE("Received handshake message packet", topics = "eth p2p discv5", ("srcId", shortLog(p.srcIdHs)),
                ("address", toString(a)), ("kind", enumName(p.message.kind)));
      // The node enters the table only if its record names the very address the packet came from;
      // a record that claims some other endpoint is not spread further through this node's
      // answers.
      if (p.node && p.node->address && *p.node->address == a) {
        if (addNode(*d, p.node)) {
          SVP_TRACE("Added new node to routing table after handshake", topics = "eth p2p discv5",
                    ("node", shortLog(p.node)));
          // Runs once per node that is newly added, as addNode() returns false for one already
          // present. The ping checks that the node also answers requests.
          spawnRequest(d, pingBack(d, p.node));
        }
      }
      handleMessage(d, p.srcIdHs, a, p.message, p.node);
      return;
    }
  }
}

// Answers requests and matches everything else to a waiting future. The kind of an answer is not
// compared with the request here: ping() and waitNodes() do that, and ban the sender if it does
// not fit.
void handleMessage(const ProtocolRef& d, const NodeId& srcId, const Address& fromAddr, const Message& message,
                   const DiscoveryNodeRef& node) {
  switch (message.kind) {
    case MessageKind::ping:
      dm().requestsIncoming->inc(1);
      handlePing(d, srcId, fromAddr, message.ping, message.reqId);
      return;
    case MessageKind::findNode:
      dm().requestsIncoming->inc(1);
      handleFindNode(d, srcId, fromAddr, message.findNode, message.reqId);
      return;
    case MessageKind::talkReq:
      dm().requestsIncoming->inc(1);
      handleTalkReq(d, srcId, fromAddr, message.talkReq, message.reqId, node);
      return;
    case MessageKind::regTopic:
    case MessageKind::topicQuery:
      dm().requestsIncoming->inc(1);
      // Topic requests get no reply; they are counted once as incoming and once more under the
      // "no_response" label.
      dm().requestsIncoming->inc(1, {"no_response"});
      SVP_TRACE("Received unimplemented message kind", topics = "eth p2p discv5", ("kind", enumName(message.kind)),
                ("origin", toString(fromAddr)));
      return;
    default: break;
  }
  auto it = d->awaitedMessages.find(awaitKey(srcId, message.reqId));
  if (it == d->awaitedMessages.end()) {
    dm().unsolicited->inc(1);
    SVP_TRACE("Timed out or unrequested message", topics = "eth p2p discv5", ("kind", enumName(message.kind)),
              ("origin", toString(fromAddr)));
    return;
  }
  orvane::Future<std::optional<Message>> f = it->second.future;
  // Erased before the future is completed, because the resumed waiter may register its next wait
  // under the same key, as waitNodes() does for a split answer. Erasing afterwards could remove
  // that new entry.
  d->awaitedMessages.erase(it);
  // The future may have been cancelled in the meantime, and it must not be completed twice.
  if (!f.finished()) orvane::complete(f, std::optional<Message>(message));
}

// ---- handlers -------------------------------------------------------------------

void handlePing(const ProtocolRef& d, const NodeId& fromId, const Address& fromAddr, const PingMessage&,
                const RequestId& reqId) {
  // The pong reports the sender's address as seen from here; peers use it as a vote on their own
  // external address, as revalidateNode() does with the pongs this node gets.
  const PongMessage pong{d->localNode->record.seqNum, fromAddr.ip, fromAddr.port};
  sendResponse(d, fromId, fromAddr, pong, reqId, MessageKind::pong);
}

void handleFindNode(const ProtocolRef& d, const NodeId& fromId, const Address& fromAddr, const FindNodeMessage& fn,
                    const RequestId& reqId) {
  const auto& ds = fn.distances;
  if (ds.empty()) return sendNodes(d, fromId, fromAddr, reqId, {});
  // Distance 0 means this node itself. If it is among the distances, the answer is the local
  // record alone and the others are ignored: {0, 255} yields one record.
  if (std::find(ds.begin(), ds.end(), 0) != ds.end())
    return sendNodes(d, fromId, fromAddr, reqId, {toNode(*d->localNode)});
  // Ids have 256 bits, so no distance exceeds 256; one value out of range voids the whole request,
  // which still gets an empty answer.
  if (std::any_of(ds.begin(), ds.end(), [](uint16_t x) { return x > 256; }))
    return sendNodes(d, fromId, fromAddr, reqId, {});
  // Repeated distances are dropped in their original order, so that no bucket is read twice for
  // one request.
  std::vector<uint16_t> unique;
  for (uint16_t x : ds)
    if (std::find(unique.begin(), unique.end(), x) == unique.end()) unique.push_back(x);
  sendNodes(d, fromId, fromAddr, reqId, neighboursAtDistances(d->routingTable, unique, BUCKET_SIZE, true));
}

// A protocol without a registered handler is answered with an empty response, so the asking side
// need not wait for its timeout.
void handleTalkReq(const ProtocolRef& d, const NodeId& fromId, const Address& fromAddr, const TalkReqMessage& tr,
                   const RequestId& reqId, const DiscoveryNodeRef& node) {
  TalkRespMessage resp;
  auto it = d->talkProtocols.find(tr.protocol);
  if (it != d->talkProtocols.end() && it->second.protocolHandler)
    resp.response = it->second.protocolHandler(tr.request, fromId, fromAddr, node);
  sendResponse(d, fromId, fromAddr, resp, reqId, MessageKind::talkResp);
}

void sendNodes(const ProtocolRef& d, const NodeId& toId, const Address& toAddr, const RequestId& reqId,
               const std::vector<DiscoveryNodeRef>& nodes) {
  // A record is at most 300 bytes by the ENR standard, so three take up to 900 and leave room for
  // the headers within the 1280-byte packet limit.
  constexpr size_t perMessage = 3;
  // An empty result still sends one message with a total of 1; silence would look like a dead node
  // to the peer.
  if (nodes.empty()) return sendResponse(d, toId, toAddr, NodesMessage{1, {}}, reqId, MessageKind::nodes);
  NodesMessage m;
  // Rounded up, since each message must announce the full count: 16 nodes give (16 + 2) / 3 = 6
  // messages, five with three records and one with the last.
  m.total = static_cast<uint32_t>((nodes.size() + perMessage - 1) / perMessage);
  for (const auto& n : nodes) {
    m.enrs.push_back(n->record);
    if (m.enrs.size() == perMessage) {
      sendResponse(d, toId, toAddr, m, reqId, MessageKind::nodes);
      m.enrs.clear();
    }
  }
  if (!m.enrs.empty()) sendResponse(d, toId, toAddr, m, reqId, MessageKind::nodes);
}

// ---- outgoing requests -----------------------------------------------------------

RequestId sendMessage(const ProtocolRef& d, const DiscoveryNodeRef& toNode, const PingMessage& m) {
  return sendMessageImpl(d, toNode, m, MessageKind::ping);
}

RequestId sendMessage(const ProtocolRef& d, const DiscoveryNodeRef& toNode, const FindNodeMessage& m) {
  return sendMessageImpl(d, toNode, m, MessageKind::findNode);
}

// Keeps the encoded body so that receive() can repeat it in a handshake. The entry lives for
// responseTimeout at most; a WHOAREYOU that comes later is ignored.
void registerRequest(const ProtocolRef& d, const DiscoveryNodeRef& n, std::vector<uint8_t> message,
                     const AESGCMNonce& nonce) {
  const uint64_t tag = d->nextTag++;
  d->pendingRequests[nonce] = PendingRequest{n, std::move(message), tag};
  armTimer(d, d->responseTimeout, [nonce, tag](Protocol& p) {
    auto it = p.pendingRequests.find(nonce);
    if (it != p.pendingRequests.end() && it->second.tag == tag) p.pendingRequests.erase(it);
  });
}

// Returns a future that ends with the matching message, or with none after responseTimeout.
// Callers register it right after sending without suspending in between; a co_await placed there
// could let the answer arrive before there is an entry to take it.
orvane::Future<std::optional<Message>> waitMessage(const ProtocolRef& d, const DiscoveryNodeRef& fromNode,
                                                   const RequestId& reqId) {
  auto f = orvane::newFuture<std::optional<Message>>(ORVANE_SRCLOC("discv5.waitMessage", "protocol"));
  if (d->closing) {
    // No answer is taken any more: a timer would hold the waiter past the close.
    orvane::complete(f, std::optional<Message>());
    return f;
  }
  const AwaitKey key = awaitKey(fromNode->id, reqId);
  const uint64_t tag = d->nextTag++;
  // Each wait's timer ends only its own wait: an earlier wait of the same
  // request (a FINDNODE answered in several NODES messages) must not take
  // away the entry of the wait registered after it.
  std::weak_ptr<Protocol> weak = d;
  orvane::setTimer(orvane::Moment::now() + d->responseTimeout, orvane::closure([weak, key, tag, f](void*) {
                     if (ProtocolRef p = weak.lock()) {
                       auto it = p->awaitedMessages.find(key);
                       if (it != p->awaitedMessages.end() && it->second.tag == tag) p->awaitedMessages.erase(it);
                     }
                     if (!f.finished()) orvane::complete(f, std::optional<Message>());
                   }));
  // Replaces any earlier entry under the same key, so one message completes one wait and each
  // further message of a split answer needs a new call.
  d->awaitedMessages[key] = AwaitedMessage{f, tag};
  return f;
}

// Challenges a sender whose packet could not be opened, with at most one open challenge per id and
// address. The challenge is kept for handshakeTimeout, within which the sender's handshake must
// arrive.
void sendWhoareyou(const ProtocolRef& d, const NodeId& toId, const Address& a, const AESGCMNonce& requestNonce,
                   const DiscoveryNodeRef& node) {
  const HandshakeKey key{toId, a};
  auto existing = d->codec.handshakes.find(key);
  if (existing != d->codec.handshakes.end()) {
    SVP_TRACE("Resending whoareyou", topics = "eth p2p discv5", ("dstId", shortLog(toId)), ("address", toString(a)));
    // The stored packet is sent again unchanged. A fresh challenge would invalidate the handshake
    // that the peer may already be sending in answer to the first one.
    orvane::asyncSpawn(sendTo(d, a, existing->second.packet));
    return;
  }
  // Each challenge takes memory before the sender has proved anything, so both the total and the
  // number per IP are capped; beyond either cap the packet is dropped silently.
  if (d->codec.handshakes.size() >= MaxPendingChallenges || challengesTo(d->codec, a.ip) >= MaxPendingChallengesPerIp) {
    SVP_TRACE("Too many pending whoareyou challenges, dropping packet", topics = "eth p2p discv5",
              ("dstId", shortLog(toId)), ("address", toString(a)));
    return;
  }
  // Sequence number 0 tells the peer that its record is unknown here, so it includes the record in
  // its handshake. A known node's number lets the peer leave out a record that has not changed.
  const uint64_t recordSeq = node ? node->record.seqNum : 0;
  std::optional<secp256k1::SkPublicKey> pubkey;
  if (node) pubkey = node->pubkey;
  auto packet = encodeWhoareyouPacket(d->rng, d->codec, toId, a, requestNonce, recordSeq, pubkey);
  if (!packet) return;
  const uint64_t tag = d->nextTag++;
  // Only the tag is set here; it ties the challenge to the timer armed below.
  d->codec.handshakes[key].tag = tag;
  armTimer(d, d->handshakeTimeout, [key, tag](Protocol& p) {
    auto it = p.codec.handshakes.find(key);
    if (it != p.codec.handshakes.end() && it->second.tag == tag) removeChallenge(p.codec, it);
  });
  SVP_TRACE("Send whoareyou", topics = "eth p2p discv5", ("dstId", shortLog(toId)), ("address", toString(a)));
  orvane::asyncSpawn(sendTo(d, a, std::move(packet).value()));
}

// ---- client requests -----------------------------------------------------------

const char* enumName(RequestError e) noexcept {
  switch (e) {
    case RequestError::Banned: return "Banned";
    case RequestError::PongTimeout: return "PongTimeout";
    case RequestError::InvalidPong: return "InvalidPong";
    case RequestError::NodesTimeout: return "NodesTimeout";
    case RequestError::InvalidNodes: return "InvalidNodes";
  }
  return "";
}

const char* errorText(RequestError e) noexcept {
  switch (e) {
    case RequestError::Banned: return "toNode is banned";
    case RequestError::PongTimeout: return "Pong message not received in time";
    case RequestError::InvalidPong: return "Invalid response to ping message";
    case RequestError::NodesTimeout: return "Nodes message not received in time";
    case RequestError::InvalidNodes: return "Invalid response to find node message";
  }
  return "";
}

// Sends a ping and waits for its pong. Silence makes the node a candidate for replacement, a wrong
// kind of answer gets it banned, and a pong marks it as just seen. The caller must pass a node
// with an address, as sendMessage() asserts it.
orvane::Future<DiscResult<PongMessage>> ping(ProtocolRef d, DiscoveryNodeRef toNode) {
  if (d->banNodes && isBanned(d->routingTable, toNode->id)) co_return err(RequestError::Banned);
  // During the close no answer would be taken, so the request is reported as timed out without
  // being sent.
  if (d->closing) co_return err(RequestError::PongTimeout);
  const RequestId reqId = sendMessage(d, toNode, PingMessage{d->localNode->record.seqNum});
  auto wait = waitMessage(d, toNode, reqId);
  std::optional<Message> resp = co_await wait;
  if (!resp) {
    replaceNode(*d, toNode);
    countOutgoing("no_response");
    co_return err(RequestError::PongTimeout);
  }
  if (resp->kind != MessageKind::pong) {
    banNode(*d, toNode, NodeBanDurationInvalidResponse);
    countOutgoing("invalid_response");
    co_return err(RequestError::InvalidPong);
  }
  setJustSeen(d->routingTable, toNode);
  co_return ok(resp->pong);
}

// Collects the messages of one findNode answer. A missing or wrong first message is an error that
// counts against the node, while a failure later on just ends the collection and keeps what has
// arrived.
orvane::Future<DiscResult<std::vector<Record>>> waitNodes(ProtocolRef d, DiscoveryNodeRef fromNode, RequestId reqId) {
  auto first = waitMessage(d, fromNode, reqId);
  std::optional<Message> resp = co_await first;
  if (!resp) {
    replaceNode(*d, fromNode);
    countOutgoing("no_response");
    co_return err(RequestError::NodesTimeout);
  }
  if (resp->kind != MessageKind::nodes) {
    banNode(*d, fromNode, NodeBanDurationInvalidResponse);
    countOutgoing("invalid_response");
    co_return err(RequestError::InvalidNodes);
  }
  std::vector<Record> records = std::move(resp->nodes.enrs);
  // Verification reads no more than BUCKET_SIZE records: once they are in
  // hand, later messages are not waited for.
  const uint32_t total = std::min(resp->nodes.total, NodesMessagesLimit);
  // Starts at 1 because the first message is in hand; a total of 0 or 1 means no further wait.
  // Each pass gets a full responseTimeout of its own.
  for (uint32_t i = 1; i < total && records.size() < BUCKET_SIZE; ++i) {
    auto next = waitMessage(d, fromNode, reqId);
    std::optional<Message> more = co_await next;
    if (!more || more->kind != MessageKind::nodes) break;
    for (auto& r : more->nodes.enrs) records.push_back(std::move(r));
  }
  co_return ok(std::move(records));
}

orvane::Future<DiscResult<std::vector<DiscoveryNodeRef>>> findNode(ProtocolRef d, DiscoveryNodeRef toNode,
                                                                   std::vector<uint16_t> distances) {
  if (d->banNodes && isBanned(d->routingTable, toNode->id)) co_return err(RequestError::Banned);
  if (d->closing) co_return err(RequestError::NodesTimeout);
  // The distances are copied into the message, as they are needed again below to check the answer.
  const RequestId reqId = sendMessage(d, toNode, FindNodeMessage{distances});
  auto gathering = waitNodes(d, toNode, reqId);
  DiscResult<std::vector<Record>> records = co_await gathering;
  SVP_CO_TRY(records);
  std::vector<DiscoveryNodeRef> nodes = verifyNodesRecords(*records, *toNode, BUCKET_SIZE, distances);
  // The node did answer, so it counts as alive even if none of its records passed the checks.
  setJustSeen(d->routingTable, toNode);
  // Checked after the wait, so bans made while the answer was on its way also apply.
  if (d->banNodes) std::erase_if(nodes, [&](const DiscoveryNodeRef& n) { return isBanned(d->routingTable, n->id); });
  co_return ok(std::move(nodes));
}

orvane::Future<void> pingBack(ProtocolRef d, DiscoveryNodeRef node) {
  SVP_ASSERT(d->pingBackMax >= 0, "pingBackMax must not be negative");
  // The bound is inclusive: a maximum of 200 draws from 0 to 200 milliseconds. A negative maximum
  // would wrap in the cast, which the assertion above prevents.
  const uint64_t delay = d->pingBackMax == 0 ? 0 : randomBelow(d->rng, static_cast<uint64_t>(d->pingBackMax) + 1);
  try {
    co_await orvane::sleepAsync(orvane::milliseconds(static_cast<int64_t>(delay)));
    auto pinging = ping(d, node);
    DiscResult<PongMessage> r = co_await pinging;
    if (!r)
      SVP_TRACE("Ping back failed", topics = "eth p2p discv5", ("node", shortLog(node)), ("err", errorText(r.error())));
  } catch (const orvane::CancelledError&) {
    // Spawned: a cancellation must not end the process.
  }
}

DiscoveryNodeRef getNode(const Protocol& d, const NodeId& id) { return eth::discv5::getNode(d.routingTable, id); }

// ---- table membership ---------------------------------------------------------------

namespace {
// Compares the encoded records byte for byte, so a bootstrap node that has since published a newer
// record is treated like any other node.
bool isBootstrap(const Protocol& d, const Record& r) {
  return std::any_of(d.bootstrapRecords.begin(), d.bootstrapRecords.end(),
                     [&](const Record& b) { return b.raw == r.raw; });
}
}  // namespace

bool addNode(Protocol& d, const DiscoveryNodeRef& node) {
  const NodeStatus s = eth::discv5::addNode(d.routingTable, node);
  if (s == NodeStatus::Banned)
    SVP_DEBUG("Banned node not added to routing table", topics = "eth p2p discv5", ("nodeId", shortLog(node->id)));
  // False covers a banned node as well as one that is present already or found no place; callers
  // learn only whether the node is new in the table.
  return s == NodeStatus::Added;
}

bool addNode(Protocol& d, const Record& r) { return addNode(d, fromRecord(r)); }

void replaceNode(Protocol& d, const DiscoveryNodeRef& n) {
  // Bootstrap nodes stay in the table after a failure. A spell without network would otherwise
  // remove the very nodes from which the table can be filled again.
  if (isBootstrap(d, n->record)) {
    SVP_DEBUG("Message request to bootstrap node failed", topics = "eth p2p discv5", ("enr", enr::toURI(n->record)));
    return;
  }
  eth::discv5::replaceNode(d.routingTable, n);
}

void banNode(Protocol& d, const DiscoveryNodeRef& n, orvane::Duration period) {
  if (isBootstrap(d, n->record)) {
    SVP_DEBUG("Message request to bootstrap node failed", topics = "eth p2p discv5", ("enr", enr::toURI(n->record)));
    return;
  }
  // With bans turned off a misbehaving node is still pushed out of its place, but may come back
  // later.
  if (!d.banNodes) return eth::discv5::replaceNode(d.routingTable, n);
  eth::discv5::banNode(d.routingTable, n->id, period);
}

void seedTable(Protocol& d) {
  for (const Record& r : d.bootstrapRecords) {
    if (addNode(d, r)) SVP_DEBUG("Added bootstrap node", topics = "eth p2p discv5", ("uri", enr::toURI(r)));
    else SVP_DEBUG("Bootstrap node could not be added", topics = "eth p2p discv5", ("uri", enr::toURI(r)));
  }
}

// ---- liveness and the address vote -------------------------------------------------

orvane::Future<void> revalidateNode(ProtocolRef d, DiscoveryNodeRef n) {
  try {
    auto pinging = ping(d, n);
    DiscResult<PongMessage> pong = co_await pinging;
    // ping() has already replaced or banned the node, so nothing is left to do for a failure.
    if (!pong) co_return;
    if (pong->enrSeq > n->record.seqNum) {
      // Asks for distance 0, the node's own record. verifyNodesRecords() drops records at other
      // distances and duplicates, so the front is the one record that can be there.
      auto asking = findNode(d, n, {0});
      auto nodes = co_await asking;
      if (nodes && !nodes->empty() && usablePort(*nodes->front())) addNode(*d, nodes->front());
    }
    // The pong tells where the node sees this one. The vote is stored under the node's id and also
    // counts when fetching the newer record failed.
    insert(d->ipVote, n->id, Address{pong->ip, pong->port});
  } catch (const orvane::CancelledError&) {
  }
}

orvane::Future<void> revalidateLoopBody(ProtocolRef d) {
  try {
    for (;;) {
      // Draws from 0 to 10000 milliseconds, so a node is checked about every five seconds on
      // average, at times that do not fall into a fixed rhythm.
      const uint64_t delay = randomBelow(d->rng, 10001);
      co_await orvane::sleepAsync(orvane::milliseconds(static_cast<int64_t>(delay)));
      // Spawned, not awaited: a silent node takes up to responseTimeout and must not hold up the
      // next check.
      if (DiscoveryNodeRef n = nodeToRevalidate(d->routingTable)) spawnRequest(d, revalidateNode(d, n));
    }
  } catch (const orvane::CancelledError&) {
    SVP_TRACE("revalidateLoop canceled", topics = "eth p2p discv5");
  }
}

// Writes a new external address into the signed local record. Returns true only if the record was
// changed; a disabled auto update and a failed update both give a warning and false.
bool updateExternalIp(Protocol& d, const orvane::IpAddress& extIp, std::optional<uint16_t> udpPort) {
  // A copy, because update() overwrites the node's address and the log line at the end shows the
  // old one.
  const std::optional<Address> previous = d.localNode->address;
  const std::string portText = udpPort ? "ok(" + std::to_string(*udpPort) + ")" : "none()";
  if (!d.enrAutoUpdate) {
    SVP_WARN("Not updating ENR with newly discovered external address, ENR auto update is off",
             topics = "eth p2p discv5", ("current", toString(previous)), ("newExtIp", enr::ipText(extIp)),
             ("newUdpPort", portText));
    return false;
  }
  auto r = update(*d.localNode, d.privateKey, extIp, {}, udpPort, {});
  if (!r) {
    SVP_WARN("Failed updating ENR with newly discovered external address", topics = "eth p2p discv5",
             ("current", toString(previous)), ("newExtIp", enr::ipText(extIp)), ("newUdpPort", portText),
             ("error", enr::errorText(r.error())));
    return false;
  }
  SVP_INFO("Updated ENR with newly discovered external address", topics = "eth p2p discv5",
           ("previous", toString(previous)), ("newExtIp", enr::ipText(extIp)), ("newUdpPort", portText),
           ("uri", enr::toURI(d.localNode->record)));
  return true;
}

// Compares the address most peers report with the one in the record and updates on a difference.
// Nothing happens until the vote yields an ip.
bool ipMajorityRound(Protocol& d) {
  const auto [ip, port] = majority(d.ipVote);
  if (!ip) return false;
  const std::optional<Address>& current = d.localNode->address;
  bool updated = false;
  if (port) {
    if (current && current->ip == *ip && current->port == *port)
      SVP_DEBUG("Discovered external address matches current address", topics = "eth p2p discv5",
                ("current", toString(current)));
    else updated = updateExternalIp(d, *ip, port);
  } else {
    // The peers agree on the ip but not on a port, so only the ip is compared and no port is
    // handed to the update.
    if (current && current->ip == *ip)
      SVP_DEBUG("Discovered external IP matches current IP", topics = "eth p2p discv5", ("current", toString(current)));
    else updated = updateExternalIp(d, *ip, std::nullopt);
  }
  if (updated) dm().enrAutoUpdate->inc(1);
  return updated;
}

orvane::Future<void> ipMajorityLoopBody(ProtocolRef d) {
  try {
    for (;;) {
      ipMajorityRound(*d);
      co_await orvane::sleepAsync(ipMajorityInterval);
    }
  } catch (const orvane::CancelledError&) {
    SVP_TRACE("ipMajorityLoop canceled", topics = "eth p2p discv5");
  }
}

// ---- lookups ------------------------------------------------------------------------

std::vector<uint16_t> lookupDistances(const NodeId& target, const NodeId& dest) {
  // Gives three distinct distances, the exact one first and then its nearest neighbours. For 250
  // the result is {250, 251, 249}; for 256 nothing larger exists, so it is {256, 255, 254}.
  const uint16_t td = logDistance(target, dest);
  std::vector<uint16_t> out{td};
  for (uint16_t i = 1; out.size() < 3; ++i) {
    if (td + i <= 256) out.push_back(static_cast<uint16_t>(td + i));
    // Strictly greater, so stepping down stops at 1 and never yields 0, which would ask for the
    // node's own record: for 1 the result is {1, 2, 3}.
    if (out.size() < 3 && td > i) out.push_back(static_cast<uint16_t>(td - i));
  }
  return out;
}

// One step of a lookup: asks a node for the neighbourhood of the target. A failed request gives an
// empty list, so query() needs no error path of its own.
orvane::Future<std::vector<DiscoveryNodeRef>> lookupWorker(ProtocolRef d, DiscoveryNodeRef destNode, NodeId target) {
  auto asking = findNode(d, destNode, lookupDistances(target, destNode->id));
  DiscResult<std::vector<DiscoveryNodeRef>> r = co_await asking;
  if (!r) co_return std::vector<DiscoveryNodeRef>{};
  // The port test decides only about the table; nodes with privileged ports are still returned to
  // the caller.
  for (const auto& n : *r)
    if (usablePort(*n)) addNode(*d, n);
  co_return std::move(r).value();
}

// Asks up to k nodes, three at a time, and returns all nodes found, including those asked. The
// buffer starts with the closest nodes in the table and is not sorted again, so the result may
// hold more than k nodes in no strict order.
orvane::Future<std::vector<DiscoveryNodeRef>> query(ProtocolRef d, NodeId target, size_t k) {
  std::vector<DiscoveryNodeRef> buffer = neighbours(d->routingTable, target, k, false);
  // Both sets start with the local id, so this node neither asks itself nor returns itself when a
  // peer reports it.
  std::set<NodeId> asked{d->localNode->id};
  std::set<NodeId> seen{d->localNode->id};
  for (const auto& n : buffer) seen.insert(n->id);
  std::vector<orvane::Future<std::vector<DiscoveryNodeRef>>> pending;
  for (;;) {
    // Only the first k positions are asked. If the table gave 5 nodes and k is 16, the first 11
    // new ones found fill the remaining positions; with a full start, new finds are just returned.
    for (size_t i = 0; i < buffer.size() && i < k && pending.size() < 3; ++i) {
      if (asked.insert(buffer[i]->id).second) pending.push_back(lookupWorker(d, buffer[i], target));
    }
    SVP_TRACE("discv5 pending queries", topics = "eth p2p discv5", ("total", pending.size()));
    if (pending.empty()) break;
    auto racing = orvane::race(pending);
    orvane::Future<std::vector<DiscoveryNodeRef>> done;
    SVP_ON_CANCEL(done = co_await racing, {
      // The lookups still out would otherwise wait for their answers (and
      // hold the service) after the query is gone, past a stop that no
      // longer runs their timers.
      std::vector<orvane::AnyFuture> out(pending.begin(), pending.end());
      auto ending = orvane::noCancel(orvane::cancelAndWait(out));
      co_await ending;
    });
    SVP_TRACE("Got discv5 lookup query response", topics = "eth p2p discv5");
    // The finished lookup is replaced by the last one and popped; the order of the pending ones
    // does not matter.
    auto it = std::find(pending.begin(), pending.end(), done);
    if (it == pending.end()) {
      SVP_ERROR("Resulting query should have been in the pending queries", topics = "eth p2p discv5");
    } else {
      *it = pending.back();
      pending.pop_back();
    }
    std::vector<DiscoveryNodeRef> found = done.read();
    for (auto& n : found)
      if (seen.insert(n->id).second) buffer.push_back(std::move(n));
  }
  // The refresh loop reads this time, so any lookup, whoever started it, puts off the next random
  // one.
  d->lastLookup = orvane::Moment::now();
  co_return buffer;
}

// Not a coroutine itself: it returns the future of query(), so cancelling it reaches the lookup
// directly.
orvane::Future<std::vector<DiscoveryNodeRef>> queryRandom(ProtocolRef d) {
  std::array<uint8_t, 32> b;
  fillRandom(d->rng, b);
  return query(std::move(d), nodeIdFromBytes(b), BUCKET_SIZE);
}

// The lookup for the own id finds close neighbours, and the random one reaches other parts of the
// id space. They run one after the other, so the second starts from a table the first has filled.
orvane::Future<void> populateTable(ProtocolRef d) {
  auto self = query(d, d->localNode->id, BUCKET_SIZE);
  std::vector<DiscoveryNodeRef> a = co_await self;
  SVP_TRACE("Discovered nodes in self target query", topics = "eth p2p discv5", ("nodes", a.size()));
  auto random = queryRandom(d);
  std::vector<DiscoveryNodeRef> b = co_await random;
  SVP_TRACE("Discovered nodes in random target query", topics = "eth p2p discv5", ("nodes", b.size()));
  SVP_DEBUG("Total nodes in routing table after populate", topics = "eth p2p discv5", ("total", len(d->routingTable)));
}

orvane::Future<void> refreshLoopBody(ProtocolRef d) {
  try {
    auto populating = populateTable(d);
    co_await populating;
    for (;;) {
      // Skipped if some lookup ended within the last interval; the ban cleanup below runs in each
      // round regardless.
      if (orvane::Moment::now() > d->lastLookup + refreshInterval) {
        auto random = queryRandom(d);
        std::vector<DiscoveryNodeRef> found = co_await random;
        SVP_TRACE("Discovered nodes in random target query", topics = "eth p2p discv5", ("nodes", found.size()));
        SVP_DEBUG("Total nodes in discv5 routing table", topics = "eth p2p discv5", ("total", len(d->routingTable)));
      }
      cleanupExpiredBans(d->routingTable);
      co_await orvane::sleepAsync(refreshInterval);
    }
  } catch (const orvane::CancelledError&) {
    SVP_TRACE("refreshLoop canceled", topics = "eth p2p discv5");
  }
}

// ---- lifecycle ------------------------------------------------------------------------

namespace {
// Runs for each datagram the transport reports. The service is held only while this body runs, and
// a transport error costs one datagram, not the listener.
orvane::Future<void> processClient(std::weak_ptr<Protocol> weak, orvane::DatagramTransportRef transp,
                                   orvane::TransportAddress source) {
  ProtocolRef d = weak.lock();
  if (!d) co_return;
  std::vector<uint8_t> bytes;
  try {
    bytes = orvane::getMessage(transp);
  } catch (const orvane::TransportError& e) {
    SVP_WARN("Transport getMessage", topics = "eth p2p discv5", ("exception", e.name()), ("msg", e.what()));
    co_return;
  }
  receive(d, Address{orvane::toIpAddress(source), source.port}, bytes);
}
}  // namespace

void open(const ProtocolRef& d) {
  SVP_INFO("Starting discovery node", topics = "eth p2p discv5", ("node", shortLog(d->localNode.get())),
           ("bindAddress", toString(d->bindAddress)));
  // With a layer set, no socket is opened and the owner of the layer has to feed receive().
  if (!d->layer) {
    orvane::TransportAddress local;
    if (d->bindAddress.ip) {
      local = toTransport(Address{*d->bindAddress.ip, d->bindAddress.port});
    } else if (orvane::isAvailable(orvane::Domain::IPv6)) {
      // Without a bind address the unspecified one is used, which listens on all interfaces; IPv6
      // is preferred where the system has it.
      local = orvane::TransportAddress::ipv6({}, d->bindAddress.port);
    } else {
      local = orvane::TransportAddress::ipv4({}, d->bindAddress.port);
    }
    // The service owns the transport and the transport owns this callback, so a strong reference
    // here would form a cycle and neither would be freed.
    std::weak_ptr<Protocol> weak = d;
    d->transp = orvane::newDatagramTransport(
        [weak](orvane::DatagramTransportRef t, orvane::TransportAddress from) {
          return processClient(weak, std::move(t), from);
        },
        local);
  }
  seedTable(*d);
}

// Starts the three background loops. open() must come first: the initial lookups ask the nodes
// that seedTable() placed in the table, and with an empty table they end at once without finding
// anything.
void start(const ProtocolRef& d) {
  d->refreshLoop = refreshLoopBody(d);
  d->revalidateLoop = revalidateLoopBody(d);
  d->ipMajorityLoop = ipMajorityLoopBody(d);
}

orvane::Future<void> closeWait(ProtocolRef d) {
  // The service must have been opened; when it uses its own transport, a second close fails here.
  SVP_ASSERT(d->layer || (d->transp && !orvane::closed(d->transp)), "Transport must be open");
  SVP_DEBUG("Closing discovery node", topics = "eth p2p discv5", ("node", shortLog(d->localNode.get())));
  // Set before anything is cancelled: from now on ping() and findNode() refuse, waitMessage()
  // gives finished futures and spawnRequest() cancels what it receives, so no new wait appears
  // while the old ones end.
  d->closing = true;
  std::vector<orvane::AnyFuture> loops;
  for (auto* f : {&d->revalidateLoop, &d->refreshLoop, &d->ipMajorityLoop})
    if (*f) loops.push_back(*f);
  for (const auto& f : d->spawnedRequests)
    if (!f.finished()) loops.push_back(f);
  d->spawnedRequests.clear();
  if (!loops.empty()) {
    // Shielded from cancellation, so that a caller who gives up on the close does not leave loops
    // running on a half-closed service.
    auto stopping = orvane::noCancel(orvane::cancelAndWait(loops));
    co_await stopping;
  }
  d->refreshLoop = {};
  d->revalidateLoop = {};
  d->ipMajorityLoop = {};
  // Waits for answers still pending (a lookup's request to a silent node)
  // end here: the bodies waiting on them hold the protocol, and would
  // otherwise outlive it until their timers fire.
  std::vector<orvane::Future<std::optional<Message>>> pending;
  // The futures are copied and the map is cleared before the first cancellation, so a waiter that
  // resumes cannot change the map while it is being walked.
  for (auto& [key, awaited] : d->awaitedMessages) pending.push_back(awaited.future);
  d->awaitedMessages.clear();
  for (const auto& f : pending)
    if (!f.finished()) orvane::cancelSoon(f);
  if (d->transp) {
    auto closing = orvane::noCancel(orvane::closeWait(d->transp));
    co_await closing;
  }
}

}  // namespace eth::discv5
