// Publish-subscribe RPC oracle for the C++ tests: protobufjs over the public
// pubsub RPC schema (with the gossipsub control entries, IDONTWANT and the
// extension fields), and the protocol's JavaScript gossipsub package for
// its own RPC codec and its message signing.
//   node pubsub_oracle.mjs <command> [args]
// Commands:
//   pbjs-encode             <- one RPC per line as JSON -> its protobufjs encoding in hex
//   pbjs-roundtrip          <- hex of an RPC -> protobufjs decode then encode, in hex
//   gs-random <seed> <n>    -> "<hex> <json>": random RPCs encoded by the gossipsub package
//   gs-sign <n>             -> "<hex>": RPCs of one message each, signed by the gossipsub package
//   gs-verify               <- hex of a Message -> "1" when the gossipsub package accepts its signature, else "0"
// JSON form: the C++ field names; bytes in hex; a field absent when the
// encoder would not write it.
import protobuf from 'protobufjs';
import { generateKeyPair } from '@libp2p/crypto/keys';
import { peerIdFromPrivateKey } from '@libp2p/peer-id';
import { RPC } from './node_modules/@libp2p/gossipsub/dist/src/message/rpc.js';
import { buildRawMessage, validateToRawMessage } from './node_modules/@libp2p/gossipsub/dist/src/utils/buildRawMessage.js';
import { getPublishConfigFromPeerId } from './node_modules/@libp2p/gossipsub/dist/src/utils/publishConfig.js';
import { readStdin } from './stdin.mjs';

const SCHEMA = `
syntax = "proto2";
message RPCMsg {
  repeated SubOpts subscriptions = 1;
  repeated Message messages = 2;
  optional ControlMessage control = 3;
  optional PartialMessageExtensionRPC partialMessageExtension = 10;
  optional TestExtensionRPC testExtension = 6492434;
  optional PingPongExtensionRPC pingpongExtension = 3145728;
  optional PreambleExtensionRPC preambleExtension = 4194304;
}
message SubOpts { optional bool subscribe = 1; optional string topic = 2; optional bool requestsPartial = 3; optional bool supportsSendingPartial = 4; }
message Message { optional bytes fromPeer = 1; optional bytes data = 2; optional bytes seqno = 3; required string topic = 4; optional bytes signature = 5; optional bytes key = 6; }
message ControlMessage { repeated ControlIHave ihave = 1; repeated ControlIWant iwant = 2; repeated ControlGraft graft = 3; repeated ControlPrune prune = 4; repeated ControlIWant idontwant = 5; optional ControlExtensions extensions = 6; }
message ControlIHave { optional string topicID = 1; repeated bytes messageIDs = 2; }
message ControlIWant { repeated bytes messageIDs = 1; }
message ControlGraft { optional string topicID = 1; }
message ControlPrune { optional string topicID = 1; repeated PeerInfoMsg peers = 2; optional uint64 backoff = 3; }
message PeerInfoMsg { optional bytes peerId = 1; optional bytes signedPeerRecord = 2; }
message ControlExtensions { optional bool partialMessageExtension = 10; optional bool testExtension = 6492434; optional bool pingpongExtension = 3145728; optional bool preambleExtension = 4194304; }
message PartialMessageExtensionRPC { optional string topicID = 1; optional bytes groupID = 2; optional bytes partialMessage = 3; optional bytes partsMetadata = 4; }
message TestExtensionRPC {}
message PingPongExtensionRPC { optional bytes ping = 1; optional bytes pong = 2; }
message PreambleExtensionRPC { repeated Preamble preamble = 1; repeated IMReceiving imreceiving = 2; }
message Preamble { optional string topicID = 1; optional bytes messageID = 2; optional uint32 messageLength = 3; }
message IMReceiving { optional bytes messageID = 1; optional uint32 messageLength = 2; }
`;
const root = protobuf.parse(SCHEMA).root.resolveAll();
const RPCType = root.lookupType('RPCMsg');

const toHex = (b) => Buffer.from(b).toString('hex') || '-';
const fromHex = (h) => Uint8Array.from(Buffer.from(h === '-' ? '' : h, 'hex'));
const inputLines = () => readStdin('utf8').split('\n').filter((l) => l.length > 0);

// JSON (hex bytes) to a protobufjs object, following the schema's types.
function toObject(type, json) {
  const out = {};
  for (const field of type.fieldsArray) {
    if (!(field.name in json)) continue;
    const conv = (v) => {
      if (field.resolvedType instanceof protobuf.Type) return toObject(field.resolvedType, v);
      if (field.type === 'bytes') return Buffer.from(v, 'hex');
      return v;
    };
    out[field.name] = field.repeated ? json[field.name].map(conv) : conv(json[field.name]);
  }
  return type.create(out);
}

function rng(seed) {
  let x = (seed >>> 0) || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
}

const cmd = process.argv[2];
if (cmd === 'pbjs-encode') {
  for (const line of inputLines()) {
    const obj = toObject(RPCType, JSON.parse(line));
    const err = RPCType.verify(obj);
    if (err) { console.log('ERR ' + err); continue; }
    console.log(toHex(RPCType.encode(obj).finish()));
  }
} else if (cmd === 'pbjs-roundtrip') {
  for (const line of inputLines()) console.log(toHex(RPCType.encode(RPCType.decode(fromHex(line))).finish()));
} else if (cmd === 'gs-random') {
  const next = rng(Number(process.argv[3]));
  const count = Number(process.argv[4]);
  const pick = (n) => next() % n;
  const bytes = (max) => Uint8Array.from({ length: pick(max + 1) }, () => pick(256));
  const topic = () => ['', 't', 'eth2-topic', 'ü-topic'][pick(4)];
  // The package writes an empty control topic but leaves out an empty
  // message topic: control entries get a topic, so that our re-encoding
  // (which leaves out empty texts) can be compared byte for byte.
  const controlTopic = () => ['t', 'eth2-topic', 'ü-topic'][pick(3)];
  const peers = [];
  for (let i = 0; i < 3; i++) peers.push(peerIdFromPrivateKey(await generateKeyPair('secp256k1')).toMultihash().bytes);
  const hex = (b) => Buffer.from(b).toString('hex');
  for (let i = 0; i < count; i++) {
    const rpc = { subscriptions: [], messages: [] };
    const json = {};
    const maybe = () => pick(2) === 0;
    for (let k = pick(3); k > 0; k--) {
      const s = {}; const j = {};
      if (maybe()) { s.subscribe = maybe(); j.subscribe = s.subscribe; }
      s.topic = topic(); j.topic = s.topic;
      rpc.subscriptions.push(s); (json.subscriptions ??= []).push(j);
    }
    for (let k = pick(3); k > 0; k--) {
      const m = { topic: topic() }; const j = {};
      const from = peers[pick(3)];
      if (maybe()) { m.from = from; j.fromPeer = hex(from); }
      const fields = { data: 'data', seqno: 'seqno', signature: 'signature', key: 'key' };
      for (const [js, cc] of Object.entries(fields)) {
        const b = bytes(40);
        if (b.length > 0 && maybe()) { m[js] = b; j[cc] = hex(b); }
      }
      const ordered = {};
      for (const k2 of ['fromPeer', 'data', 'seqno']) if (k2 in j) ordered[k2] = j[k2];
      ordered.topic = m.topic;
      for (const k2 of ['signature', 'key']) if (k2 in j) ordered[k2] = j[k2];
      rpc.messages.push(m); (json.messages ??= []).push(ordered);
    }
    if (maybe()) {
      const c = { ihave: [], iwant: [], graft: [], prune: [], idontwant: [] };
      const jc = {};
      const ids = () => Array.from({ length: pick(3) }, () => bytes(20));
      for (let k = pick(3); k > 0; k--) {
        const t = controlTopic(); const m = ids();
        c.ihave.push({ topicID: t, messageIDs: m });
        const e = {}; if (t !== '') e.topicID = t; if (m.length) e.messageIDs = m.map(hex);
        (jc.ihave ??= []).push(e);
      }
      for (const name of ['iwant', 'idontwant']) {
        for (let k = pick(3); k > 0; k--) {
          const m = ids();
          c[name].push({ messageIDs: m });
          const e = {}; if (m.length) e.messageIDs = m.map(hex);
          (jc[name] ??= []).push(e);
        }
      }
      for (let k = pick(3); k > 0; k--) {
        const t = controlTopic(); c.graft.push({ topicID: t });
        const e = {}; if (t !== '') e.topicID = t; (jc.graft ??= []).push(e);
      }
      for (let k = pick(3); k > 0; k--) {
        const t = controlTopic(); const backoff = pick(3) === 0 ? 0 : pick(100000);
        const p = { topicID: t, peers: [] }; const e = {};
        if (t !== '') e.topicID = t;
        for (let q = pick(3); q > 0; q--) {
          const pi = {}; const je = {};
          if (maybe()) { pi.peerID = peers[pick(3)]; je.peerId = hex(pi.peerID); }
          if (maybe()) { pi.signedPeerRecord = bytes(30); je.signedPeerRecord = hex(pi.signedPeerRecord); }
          p.peers.push(pi); (e.peers ??= []).push(je);
        }
        if (backoff !== 0) { p.backoff = backoff; e.backoff = backoff; }
        c.prune.push(p); (jc.prune ??= []).push(e);
      }
      rpc.control = c;
      const ordered = {};
      for (const k2 of ['ihave', 'iwant', 'graft', 'prune', 'idontwant']) if (k2 in jc) ordered[k2] = jc[k2];
      json.control = ordered;
    }
    const ordered = {};
    for (const k2 of ['subscriptions', 'messages', 'control']) if (k2 in json) ordered[k2] = json[k2];
    console.log(toHex(RPC.encode(rpc)) + ' ' + JSON.stringify(ordered));
  }
} else if (cmd === 'gs-sign') {
  const count = Number(process.argv[3]);
  for (let i = 0; i < count; i++) {
    const key = await generateKeyPair('secp256k1');
    const config = getPublishConfigFromPeerId('StrictSign', peerIdFromPrivateKey(key), key);
    const data = Uint8Array.from({ length: 1 + i * 7 }, (_, j) => (j * 13 + i) & 255);
    const { raw } = await buildRawMessage(config, `topic-${i}`, data, data);
    console.log(toHex(RPC.encode({ subscriptions: [], messages: [raw] })));
  }
} else if (cmd === 'gs-verify') {
  for (const line of inputLines()) {
    const msg = RPC.Message.decode(fromHex(line));
    const r = await validateToRawMessage('StrictSign', msg);
    console.log(r.valid ? '1' : '0');
  }
} else {
  console.error('unknown command ' + cmd);
  process.exit(2);
}
