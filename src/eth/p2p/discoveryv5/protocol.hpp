#pragma once
// The discovery v5 service: one object holding the UDP transport, the local
// node and its record, the packet codec with its sessions, the routing
// table, the requests under way and the maintenance loops.
//
// Everything runs on the event loop thread. Datagrams leave through detached
// send tasks; a received datagram is handled completely before the next is
// read. Bad datagrams and records are dropped with a log line and a counter:
// they cost their sender at most its session or its table entry.
//
// Lifecycle: newProtocol, open, start, and at the end closeWait.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "eth/p2p/discoveryv5/encoding.hpp"
#include "eth/p2p/discoveryv5/ip_vote.hpp"
#include "eth/p2p/discoveryv5/messages.hpp"
#include "eth/p2p/discoveryv5/node.hpp"
#include "eth/p2p/discoveryv5/routing_table.hpp"
#include "orvane/futures.hpp"
#include "orvane/loop.hpp"
#include "orvane/streams/hmacdrbg.hpp"
#include "orvane/transports/datagram.hpp"

namespace eth::discv5 {

inline const orvane::Duration NodeBanDurationInvalidResponse = orvane::minutes(15);
// The most NODES messages one FINDNODE answer is waited for, whatever
// total the responder names: enough for the BUCKET_SIZE records that
// verification reads even at one record per message, so that a responder
// naming a huge total cannot hold the request (and the lookup waiting on
// it) open for good.
inline constexpr uint32_t NodesMessagesLimit = BUCKET_SIZE;
inline const orvane::Duration ipMajorityInterval = orvane::minutes(5);
inline const orvane::Duration refreshInterval = orvane::minutes(5);

// The most WHOAREYOU challenges pending at once, in all and for one source
// IP. Anyone can ask for a challenge under a made-up node id and a forged
// address; beyond these, undecryptable packets get none and are dropped
// until challenges are answered or expire (after handshakeTimeout).
inline constexpr size_t MaxPendingChallenges = 1024;
inline constexpr size_t MaxPendingChallengesPerIp = 8;

struct DiscoveryConfig {
  TableIpLimits tableIpLimits{10, 2};
  int bitsPerHop = 5;
  orvane::Duration handshakeTimeout = orvane::seconds(2);
  orvane::Duration responseTimeout = orvane::seconds(4);
  int64_t sessionCacheSize = 256;
  bool banNodes = false;
  int64_t pingBackMax = 5000;
};
inline const DiscoveryConfig defaultDiscoveryConfig{};
// What the proxy's consensus node runs with: the defaults, with bans
// enforced, so a node that answers with the wrong kind of message stays out
// of the table for NodeBanDurationInvalidResponse.
inline const DiscoveryConfig proxyDiscoveryConfig{
    TableIpLimits{10, 2}, 5, orvane::seconds(2), orvane::seconds(4), 256, true, 5000};

struct OptAddress {
  std::optional<orvane::IpAddress> ip;
  uint16_t port = 0;
};
std::string toString(const OptAddress& a);  // "ip:port" or "*:port"

struct PendingRequest {
  DiscoveryNodeRef node;
  std::vector<uint8_t> message;
  uint64_t tag = 0;  // the timer armed with it
};

struct Protocol;
using ProtocolRef = std::shared_ptr<Protocol>;

using TalkProtocolHandler = std::function<std::vector<uint8_t>(std::span<const uint8_t> request, const NodeId& from,
                                                               const Address& fromAddr, const DiscoveryNodeRef& node)>;
struct TalkProtocol {
  TalkProtocolHandler protocolHandler;
};

// Where datagrams go instead of a UDP socket: an in-process network for
// tests of many nodes. The service hands each datagram over and forgets it.
class DatagramLayer {
 public:
  virtual ~DatagramLayer() = default;
  virtual void send(const Address& to, std::vector<uint8_t> data) = 0;
};

using AwaitKey = std::pair<std::array<uint8_t, 32>, RequestIdBytes>;
struct AwaitedMessage {
  orvane::Future<std::optional<Message>> future;
  uint64_t tag = 0;
};
struct RequestQueue {
  std::vector<std::vector<uint8_t>> messages;
  uint64_t tag = 0;
};

// Live services are counted under this tracker name.
inline constexpr const char* protocolTracker = "discv5.protocol";
struct ProtocolTracker {
  ProtocolTracker() { orvane::trackCounter(protocolTracker); }
  ~ProtocolTracker() { orvane::untrackCounter(protocolTracker); }
  ProtocolTracker(const ProtocolTracker&) = delete;
  ProtocolTracker& operator=(const ProtocolTracker&) = delete;
};

struct Protocol {
  orvane::DatagramTransportRef transp;
  LocalDiscoveryNodeRef localNode;
  enr::PrivateKey privateKey;
  OptAddress bindAddress;
  std::map<AESGCMNonce, PendingRequest> pendingRequests;
  RoutingTable routingTable;
  bool banNodes = false;
  Codec codec;
  std::map<AwaitKey, AwaitedMessage> awaitedMessages;
  orvane::Future<void> refreshLoop, revalidateLoop, ipMajorityLoop;
  // Ping-backs and revalidations spawned on their own, ended by the close;
  // once it has begun, no request is sent and no answer is waited for.
  std::vector<orvane::Future<void>> spawnedRequests;
  bool closing = false;
  orvane::Moment lastLookup;
  std::vector<Record> bootstrapRecords;
  IpVote ipVote;
  bool enrAutoUpdate = false;
  std::map<std::vector<uint8_t>, TalkProtocol> talkProtocols;
  orvane::Duration handshakeTimeout;
  orvane::Duration responseTimeout;
  int64_t pingBackMax = 5000;
  orvane::HmacDrbgContext rng;
  std::unordered_map<HandshakeKey, RequestQueue, HandshakeKeyHash> requestQueues;

  // Not part of the wire behaviour: the datagram layer when no socket is
  // used, the clock of bans and votes, and the tags that tie each timer to
  // the one entry it was armed for.
  std::shared_ptr<DatagramLayer> layer;
  Clock clock;
  uint64_t nextTag = 1;
  ProtocolTracker tracker;
};

struct NewProtocolArgs {
  enr::PrivateKey privKey;
  enr::OptIp enrIp;
  enr::OptPort tcpPort, udpPort, quicPort;
  std::vector<enr::FieldPair> localEnrFields;
  std::vector<Record> bootstrapRecords;
  std::optional<Record> previousRecord;
  uint16_t bindPort = 0;
  std::optional<orvane::IpAddress> bindIp;
  bool enrAutoUpdate = false;
  DiscoveryConfig config = defaultDiscoveryConfig;
  orvane::HmacDrbgContext rng;
  // Tests only: the datagram layer and the clock of bans and votes.
  std::shared_ptr<DatagramLayer> layer;
  Clock clock;
};

ProtocolRef newProtocol(NewProtocolArgs args);
enr::EnrResult<void> updateRecord(Protocol& d, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& fields);

// Send: never fails; errors are logged. Datagrams are handed over in call order.
orvane::Future<void> sendTo(ProtocolRef d, Address a, std::vector<uint8_t> data);
void send(const ProtocolRef& d, const DiscoveryNode& n, std::vector<uint8_t> data);

// Tests install a guard that sees every datagram before it is sent; a
// datagram the guard refuses is dropped (and the test fails in the guard).
using SendGuard = std::function<bool(const Address&)>;
void setSendGuard(SendGuard guard);

// Receive path.
void receive(const ProtocolRef& d, const Address& a, std::span<const uint8_t> packet);
void handleMessage(const ProtocolRef& d, const NodeId& srcId, const Address& fromAddr, const Message& message,
                   const DiscoveryNodeRef& node);

// Handlers.
void handlePing(const ProtocolRef& d, const NodeId& fromId, const Address& fromAddr, const PingMessage& ping,
                const RequestId& reqId);
void handleFindNode(const ProtocolRef& d, const NodeId& fromId, const Address& fromAddr, const FindNodeMessage& fn,
                    const RequestId& reqId);
void handleTalkReq(const ProtocolRef& d, const NodeId& fromId, const Address& fromAddr, const TalkReqMessage& tr,
                   const RequestId& reqId, const DiscoveryNodeRef& node);
void sendNodes(const ProtocolRef& d, const NodeId& toId, const Address& toAddr, const RequestId& reqId,
               const std::vector<DiscoveryNodeRef>& nodes);

// Outgoing requests.
RequestId sendMessage(const ProtocolRef& d, const DiscoveryNodeRef& toNode, const PingMessage& m);
RequestId sendMessage(const ProtocolRef& d, const DiscoveryNodeRef& toNode, const FindNodeMessage& m);
void registerRequest(const ProtocolRef& d, const DiscoveryNodeRef& n, std::vector<uint8_t> message,
                     const AESGCMNonce& nonce);
orvane::Future<std::optional<Message>> waitMessage(const ProtocolRef& d, const DiscoveryNodeRef& fromNode,
                                                   const RequestId& reqId);
void sendWhoareyou(const ProtocolRef& d, const NodeId& toId, const Address& a, const AESGCMNonce& requestNonce,
                   const DiscoveryNodeRef& node);

// Why a request to a node gave no answer.
enum class RequestError : uint8_t {
  Banned,        // the node is banned here; nothing was sent
  PongTimeout,   // no pong in time (or the service is closing)
  InvalidPong,   // the node answered a ping with another kind (it is banned)
  NodesTimeout,  // no nodes message in time (or the service is closing)
  InvalidNodes,  // the node answered a find-node with another kind (it is banned)
};
// The enumerator's name.
const char* enumName(RequestError e) noexcept;
// The text logs show ("Pong message not received in time", ...).
const char* errorText(RequestError e) noexcept;

// Client requests: results hold the value or why none came; they fail only
// by cancellation.
template <class T>
using DiscResult = results::Result<T, RequestError>;
orvane::Future<DiscResult<PongMessage>> ping(ProtocolRef d, DiscoveryNodeRef toNode);
orvane::Future<DiscResult<std::vector<DiscoveryNodeRef>>> findNode(ProtocolRef d, DiscoveryNodeRef toNode,
                                                                   std::vector<uint16_t> distances);
orvane::Future<DiscResult<std::vector<Record>>> waitNodes(ProtocolRef d, DiscoveryNodeRef fromNode, RequestId reqId);
orvane::Future<void> pingBack(ProtocolRef d, DiscoveryNodeRef node);
DiscoveryNodeRef getNode(const Protocol& d, const NodeId& id);

// Table membership.
bool addNode(Protocol& d, const DiscoveryNodeRef& node);
bool addNode(Protocol& d, const Record& r);
void replaceNode(Protocol& d, const DiscoveryNodeRef& n);
void banNode(Protocol& d, const DiscoveryNodeRef& n, orvane::Duration period);
void seedTable(Protocol& d);

// Liveness and the address vote.
orvane::Future<void> revalidateNode(ProtocolRef d, DiscoveryNodeRef n);
orvane::Future<void> revalidateLoopBody(ProtocolRef d);
// One majority computation and its record update; true when the record changed.
bool ipMajorityRound(Protocol& d);
orvane::Future<void> ipMajorityLoopBody(ProtocolRef d);
bool updateExternalIp(Protocol& d, const orvane::IpAddress& extIp, std::optional<uint16_t> udpPort);

// Lookups.
std::vector<uint16_t> lookupDistances(const NodeId& target, const NodeId& dest);
orvane::Future<std::vector<DiscoveryNodeRef>> lookupWorker(ProtocolRef d, DiscoveryNodeRef destNode, NodeId target);
orvane::Future<std::vector<DiscoveryNodeRef>> query(ProtocolRef d, NodeId target, size_t k = BUCKET_SIZE);
orvane::Future<std::vector<DiscoveryNodeRef>> queryRandom(ProtocolRef d);
orvane::Future<void> populateTable(ProtocolRef d);
orvane::Future<void> refreshLoopBody(ProtocolRef d);

// Lifecycle. open raises TransportOsError when the socket cannot be bound.
void open(const ProtocolRef& d);
void start(const ProtocolRef& d);
orvane::Future<void> closeWait(ProtocolRef d);

// All metrics of discovery, declared together (at program start).
void initDiscoveryMetrics();
struct DiscoveryCounters {
  std::shared_ptr<metrics::Counter> networkBytes, requestsOutgoing, requestsIncoming, unsolicited, enrAutoUpdate;
};
const DiscoveryCounters& discoveryCounters();

}  // namespace eth::discv5
