/*
 * Exchanges status and goodbye messages with peers and decides from a peer's status whether to
 * keep it. A new connection sends our status and passes the answer to handleStatusV2, where the
 * handlers for incoming statuses end up too; it either stores the status and admits a connecting
 * peer, or disconnects. Version 1 messages are converted on the way in and out, so the checks and
 * the stored state know only version 2. The network state supplies the clock, the fork digests and
 * the genesis root, while each peer's own state keeps its last accepted status. The remote agent,
 * read from the switch's agent book, selects the wording of goodbye reasons and labels their
 * metric.
 */
#include "beacon_chain/networking/peer_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "beacon_chain/networking/peer_events.hpp"
#include "beacon_chain/spec/beacon_time.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/switch/switch.hpp"

namespace beacon_chain {

// peerSyncState(Peer&) reads this object back as PeerSyncPeerState, so the type made here and the
// type named there must stay the same.
ProtocolState createPeerState(Peer&) { return std::make_shared<PeerSyncPeerState>(); }

StatusMsgV2 getCurrentStatus(const PeerSyncNetworkState& state) {
  const Slot wallSlot = slotOrZero(state.getBeaconTime(), state.cfg.timeParams);
  StatusMsgV2 s;
  // The digest follows the wall clock's epoch, not a block, so it changes by itself when the clock
  // enters a new fork.
  s.forkDigest = forkDigestAtEpoch(state.cfg, *state.forkDigests, epochOf(wallSlot));
  s.headRoot = state.genesisBlockRoot;
  return s;
}

std::string_view enumName(StatusCheckError e) noexcept {
  switch (e) {
    case StatusCheckError::FinalizedAfterWallClock: return "FinalizedAfterWallClock";
    case StatusCheckError::FinalizedAfterHead: return "FinalizedAfterHead";
    case StatusCheckError::HeadAfterWallClock: return "HeadAfterWallClock";
    case StatusCheckError::ForkDigestMismatch: return "ForkDigestMismatch";
    case StatusCheckError::DifferentFinality: return "DifferentFinality";
  }
  // Reached only by a value outside the enum. Without a default case, a compiler can warn when a
  // new enumerator is left out above.
  return {};
}

std::string_view errorText(StatusCheckError e) noexcept {
  switch (e) {
    case StatusCheckError::FinalizedAfterWallClock: return "finalized epoch more recent than wall clock";
    case StatusCheckError::FinalizedAfterHead: return "finalized epoch newer than head";
    case StatusCheckError::HeadAfterWallClock: return "head more recent than wall clock";
    case StatusCheckError::ForkDigestMismatch: return "fork digests differ";
    case StatusCheckError::DifferentFinality: return "peer following different finality";
  }
  return {};
}

// Runs the checks in order and reports the first that fails, so a status with several faults
// yields one error. It only reads the state; acting on the result is left to handleStatusV2.
results::Result<void, StatusCheckError> checkStatusMsg(const PeerSyncNetworkState& state, const StatusMsgV2& status) {
  using results::err;
  // This bound leaves room for clock disparity, so a peer whose clock runs slightly ahead of ours
  // is not rejected for it.
  const Slot wallSlot = maxSlotWithClockDisparity(state.cfg, state.getBeaconTime());
  const Epoch wallEpoch = epochOf(wallSlot);
  if (status.finalizedEpoch > wallEpoch) return err(StatusCheckError::FinalizedAfterWallClock);
  // With 32 slots per epoch, head slot 100 lies in epoch 3, so a finalized epoch of 5 is refused.
  // Equal roots are let through: when slots are empty, a checkpoint's block can be older than the
  // epoch it stands for, and it may also be the head.
  if (status.finalizedEpoch > epochOf(status.headSlot) && status.finalizedRoot != status.headRoot)
    return err(StatusCheckError::FinalizedAfterHead);
  if (status.headSlot > wallSlot) return err(StatusCheckError::HeadAfterWallClock);
  if (status.forkDigest != forkDigestAtEpoch(state.cfg, *state.forkDigests, wallEpoch))
    return err(StatusCheckError::ForkDigestMismatch);
  // Finality is compared only for epoch 0, where the root must be our genesis block or the default
  // digest. A later finalized root is not compared with anything of ours.
  if (status.finalizedEpoch == 0 && status.finalizedRoot != state.genesisBlockRoot &&
      status.finalizedRoot != Eth2Digest{})
    return err(StatusCheckError::DifferentFinality);
  return results::ok();
}

// Block roots are cut to their first 4 bytes, 8 hex digits, to keep log lines short; the fork
// digest is printed whole.
std::string shortLog(const StatusMsgV2& s) {
  auto root = [](const Eth2Digest& d) { return utils::toHex(std::span(d.data).first(4)); };
  return "(forkDigest: " + utils::toHex(s.forkDigest.data) + ", finalizedRoot: " + root(s.finalizedRoot) +
         ", finalizedEpoch: " + std::to_string(s.finalizedEpoch) + ", headRoot: " + root(s.headRoot) +
         ", headSlot: " + std::to_string(s.headSlot) +
         ", earliestAvailableSlot: " + std::to_string(s.earliestAvailableSlot) + ")";
}

// An empty string means the agent is not known yet and gives Pending, which goodbyeUserHandler
// takes as a cue to look again. Text that matches no known client gives Unknown.
Eth2Agent agentFromString(std::string_view agent) {
  if (agent.empty()) return Eth2Agent::Pending;
  std::string lower(agent);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char from a peer's text can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The words are searched for anywhere in the text and the first hit in table order wins: a
  // string with both "teku" and "lighthouse" counts as Lighthouse, wherever each word stands.
  static constexpr std::pair<std::string_view, Eth2Agent> order[] = {
      {"sorvel", Eth2Agent::Sorvel},     {"lighthouse", Eth2Agent::Lighthouse}, {"teku", Eth2Agent::Teku},
      {"lodestar", Eth2Agent::Lodestar}, {"prysm", Eth2Agent::Prysm},           {"grandine", Eth2Agent::Grandine}};
  for (const auto& [word, a] : order)
    if (lower.find(word) != std::string::npos) return a;
  return Eth2Agent::Unknown;
}

// These names are also label values of the disconnect metric, so changing one starts a new series.
std::string_view logName(Eth2Agent agent) {
  switch (agent) {
    case Eth2Agent::Pending: return "pending";
    case Eth2Agent::Unknown: return "unrecognized";
    case Eth2Agent::Sorvel: return "sorvel";
    case Eth2Agent::Lighthouse: return "lighthouse";
    case Eth2Agent::Prysm: return "prysm";
    case Eth2Agent::Teku: return "teku";
    case Eth2Agent::Lodestar: return "lodestar";
    case Eth2Agent::Grandine: return "grandine";
  }
  return "";
}

namespace {
// The client-specific reason texts (codes 128 and above), by family.
std::string_view familyText(Eth2Agent agent, uint64_t code) {
  using A = Eth2Agent;
  // A peer not yet identified gets a text for each code listed here except 238. A known client
  // gets only its own family's meanings: 130 reads "Too many requests from the peer" for Teku and
  // "Disconnected" for Prysm.
  const bool unknown = agent == A::Pending || agent == A::Unknown;
  const bool lh = agent == A::Lighthouse, pr = agent == A::Prysm, tk = agent == A::Teku, ls = agent == A::Lodestar,
             gr = agent == A::Grandine, sv = agent == A::Sorvel;
  switch (code) {
    case 128:
      if (unknown || lh || pr || tk || ls || gr) return "Unable to verify network";
      break;
    case 129:
      if (unknown || lh || pr || tk || ls || gr) return "The node has too many connected peers";
      break;
    case 130:
      if (unknown || tk) return "Too many requests from the peer";
      break;
    case 237:
      if (unknown || sv) return "Peer score is too low";
      break;
    case 238:
      if (sv) return "Communication timeout (peer too slow)";
      break;
    case 250:
      if (unknown || lh || pr || ls || gr) return "Peer score is too low";
      break;
    case 251:
      if (unknown || lh || pr || ls || gr) return "The peer is banned";
      break;
    case 252:
      if (unknown || lh || gr) return "The IP address the peer is using is banned";
      break;
    default: break;
  }
  return "Disconnected";
}
}  // namespace

// Codes 0 to 3 have fixed texts that already contain the number, 4 to 127 are generic, and from
// 128 on the client family decides. So 42 gives "Disconnected (42)", and 250 from Prysm gives
// "Peer score is too low (250)".
std::string goodbyeReasonText(Eth2Agent agent, uint64_t code) {
  static constexpr std::string_view fixed[] = {"Unknown error (0)", "Client shutdown (1)", "Irrelevant network (2)",
                                               "Fault or error (3)"};
  if (code < 4) return std::string(fixed[code]);
  if (code < 128) return "Disconnected (" + std::to_string(code) + ")";
  return std::string(familyText(agent, code)) + " (" + std::to_string(code) + ")";
}

// ---- the exchanges ----

PeerSyncNetworkState& peerSyncState(Eth2Node& node) {
  return networkStateAs<PeerSyncNetworkState>(node, peerSyncProtocol());
}

PeerSyncPeerState& peerSyncState(Peer& peer) { return peerStateAs<PeerSyncPeerState>(peer, peerSyncProtocol()); }

Future<NetRes<StatusMsgV2>> statusV2(PeerRef peer, StatusMsgV2 status) {
  return makeEth2Request<StatusMsgV2>(std::move(peer), std::string(statusV2ProtocolId),
                                      ssz_serialization::encode(status), orvane::seconds(10));
}

// Unlike statusV2 this has to be a coroutine, since the answer must be converted after it arrives.
// Callers get a version 2 status either way.
Future<NetRes<StatusMsgV2>> statusV1(PeerRef peer, StatusMsgV2 status) {
  NetRes<StatusMsg> res = co_await makeEth2Request<StatusMsg>(
      std::move(peer), std::string(statusV1ProtocolId), ssz_serialization::encode(toV1(status)), orvane::seconds(10));
  SVP_CO_TRY(res);
  co_return results::ok(fromV1(res.value()));
}

// Picks the protocol by the fork in force at the time of the call. `peer` is read for the check
// before it is moved into the request.
Future<NetRes<StatusMsgV2>> statusOfFork(PeerRef peer, StatusMsgV2 status) {
  if (fuluInForce(*peer->network)) return statusV2(std::move(peer), status);
  return statusV1(std::move(peer), status);
}

// Sends our status whichever side dialed; `incoming` is only logged.
Future<void> PeerSyncPeerConnected(PeerRef peer, bool incoming) {
  SVP_DEBUG("Peer connected", topics = "peer_proto", ("peer", zeze2r::shortLog(peer->peerId)),
            ("peerId", zeze2r::shortLog(peer->peerId)), ("incoming", incoming));
  const StatusMsgV2 ourStatus = getCurrentStatus(peerSyncState(*peer->network));
  NetRes<StatusMsgV2> theirStatus = co_await statusOfFork(peer, ourStatus);
  if (theirStatus) {
    // The returned bool is not needed: by then handleStatusV2 has already dealt with the peer,
    // including the disconnect after a bad status.
    co_await handleStatusV2(peer, theirStatus.value());
    refreshRemoteAgent(*peer);
  } else {
    SVP_DEBUG("Status response not received in time", topics = "peer_proto", ("peer", zeze2r::shortLog(peer->peerId)),
              ("errorKind", toString(theirStatus.error().kind)));
    // Every kind of request error ends here, not just a timeout, since without a status the peer
    // cannot be judged.
    co_await disconnect(peer, DisconnectionReason::FaultOrError);
  }
}

// Gives false when the status was refused and the disconnect has been carried out. True means only
// that the status was accepted and stored; it does not tell whether handlePeer kept the peer.
Future<bool> handleStatusV2(PeerRef peer, StatusMsgV2 theirStatus) {
  const results::Result<void, StatusCheckError> check = checkStatusMsg(peerSyncState(*peer->network), theirStatus);
  if (!check) {
    SVP_DEBUG("Irrelevant peer", topics = "peer_proto", ("peer", zeze2r::shortLog(peer->peerId)),
              ("theirStatus", shortLog(theirStatus)), ("err", errorText(check.error())));
    co_await disconnect(peer, DisconnectionReason::IrrelevantNetwork);
    co_return false;
  }
  // Stored before handlePeer runs, so the status is already in the peer's state during admission.
  setStatusV2Msg(*peer, theirStatus);
  // Only a peer still connecting goes through admission. A status from one already connected just
  // refreshes the stored message and its time.
  if (peer->connectionState == ConnectionState::Connecting) co_await handlePeer(peer);
  co_return true;
}

void setStatusV2Msg(Peer& peer, const StatusMsgV2& statusMsg) {
  SVP_DEBUG("Peer statusV2", topics = "peer_proto", ("peer", zeze2r::shortLog(peer.peerId)),
            ("statusMsg", shortLog(statusMsg)));
  PeerSyncPeerState& st = peerSyncState(peer);
  // The message and its time are set together, so statusLastTime tells the age of the stored
  // status. A refused status does not get here and leaves both as they were.
  st.statusMsg = statusMsg;
  st.statusLastTime = orvane::Moment::now();
}

Future<void> statusV2UserHandler(PeerRef peer, StatusMsgV2 theirStatus, SingleChunkResponse<StatusMsgV2> response) {
  const StatusMsgV2 ourStatus = getCurrentStatus(peerSyncState(*peer->network));
  SVP_TRACE("Sending status (v2)", topics = "peer_proto", ("peer", zeze2r::shortLog(peer->peerId)),
            ("status", shortLog(ourStatus)));
  // The answer goes out before the peer's own status is judged. In the other order, a refused peer
  // would be disconnected before it received our status.
  co_await sendSingleChunk(response, ourStatus);
  co_await handleStatusV2(peer, theirStatus);
}

Future<void> statusV1UserHandler(PeerRef peer, StatusMsg theirStatus, SingleChunkResponse<StatusMsg> response) {
  const StatusMsg ourStatus = toV1(getCurrentStatus(peerSyncState(*peer->network)));
  SVP_TRACE("Sending status (v1)", topics = "peer_proto", ("peer", zeze2r::shortLog(peer->peerId)),
            ("status", shortLog(fromV1(ourStatus))));
  co_await sendSingleChunk(response, ourStatus);
  // Widened to version 2 here, so both protocol versions share the same checks and admission.
  co_await handleStatusV2(peer, fromV1(theirStatus));
}

// Only counts and logs the goodbye; it does not close the connection or change the peer's
// connection state.
Future<void> goodbyeUserHandler(PeerRef peer, uint64_t reason) {
  // The agent is looked up before it is used for the metric label and the reason text, both of
  // which depend on it.
  if (peer->remoteAgent == Eth2Agent::Pending) refreshRemoteAgent(*peer);
  // Every defined reason is below 256; larger ones share one label, so a
  // peer cannot add a metric series with each goodbye.
  const std::string label = reason < 256 ? std::to_string(reason) : "other";
  networkingMetrics().disconnectsCount->inc(1, {std::string(logName(peer->remoteAgent)), label});
  SVP_DEBUG("Received Goodbye message", topics = "peer_proto", ("reason", goodbyeReasonText(peer->remoteAgent, reason)),
            ("remote_agent", logName(peer->remoteAgent)), ("peer", zeze2r::shortLog(peer->peerId)));
  // Nothing in the body awaits, so this statement is what makes the function a coroutine and gives
  // the caller a finished future.
  co_return;
}

// Without a network or a switch the text stays empty and the agent becomes Pending. Each call
// overwrites the earlier value.
void refreshRemoteAgent(Peer& peer) {
  std::string agent;
  if (peer.network && peer.network->switchRef()) {
    auto& book = peer.network->switchRef()->peerStore()->book<zeze2r::AgentBook>();
    agent = book[peer.peerId];
  }
  peer.remoteAgent = agentFromString(agent);
}

// Each mounter ties one protocol id to the message kind its requests are dispatched as; a wrong
// pairing would hand them to another message's handler.
void statusV1Mounter(Eth2Node& node) { mountIncoming(node, statusV1ProtocolId, IncomingMsg::StatusV1); }
void statusV2Mounter(Eth2Node& node) { mountIncoming(node, statusV2ProtocolId, IncomingMsg::StatusV2); }
void pingMounter(Eth2Node& node) { mountIncoming(node, pingProtocolId, IncomingMsg::Ping); }
void getMetadataMounter(Eth2Node& node) { mountIncoming(node, metadataV1ProtocolId, IncomingMsg::MetadataV1); }
void getMetadata_v2Mounter(Eth2Node& node) { mountIncoming(node, metadataV2ProtocolId, IncomingMsg::MetadataV2); }
// The v3 id goes with the kind that has no version suffix, just as the unsuffixed MetaData is the
// type getMetadata_v3 requests.
void getMetadata_v3Mounter(Eth2Node& node) { mountIncoming(node, metadataV3ProtocolId, IncomingMsg::Metadata); }
void goodbyeMounter(Eth2Node& node) { mountIncoming(node, goodbyeProtocolId, IncomingMsg::Goodbye); }

}  // namespace beacon_chain
