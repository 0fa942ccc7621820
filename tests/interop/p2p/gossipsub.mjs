// Scenario "gossipsub" of p2p_peer.mjs: the protocol's own node (TCP, Noise,
// mplex, identify) with its gossipsub router, unsigned messages only
// (StrictNoSign), a 200 ms heartbeat so that meshes form quickly.
// Options:
//   --consensus=<phase0 prefix>  message ids as the consensus network
//                                computes them (snappy block, SHA-256)
//   --nomesh                     D, Dlo, Dhi, Dscore and Dout all 0: the
//                                node grafts nobody and prunes every GRAFT
//   --protocols=<p>,<p>...       the gossipsub protocols it speaks
//   -> {"event":"message","topic":...,"data":"<hex>","id":"<hex>","from":...}
// Commands on standard input, one JSON object a line:
//   {"subscribe": "<topic>"}                -> {"event":"subscribed","topic":...}
//   {"publish": "<topic>", "data": "<hex>"} -> {"event":"published","recipients":n}
//   {"mesh": "<topic>"}                     -> {"event":"mesh","peers":[...]}
//   {"idontwants": "<peer id>"}             -> {"event":"idontwants","ids":["<hex>"...]}
//     the ids that peer told the node it does not want
//   {"script": {"peer": "<id>", "protocol": "/meshsub/1.1.0", "rpcs": [<rpc>...]}}
//     a scripted peer: opens its own stream to that peer and writes each
//     entry as one length-prefixed frame, "copies" times (default 1): an
//     RPC encoded with protobufjs over the public schema from
//     {"graft": [topic...], "ihave": [{"topic", "ids": [hex...]}],
//     "iwant": [hex...], "publish": [{"topic", "data": hex}]}
//     -> {"event":"scripted","frames":n}
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@libp2p/noise';
import { mplex } from '@libp2p/mplex';
import { identify } from '@libp2p/identify';
import { gossipsub } from '@libp2p/gossipsub';
import { peerIdFromString } from '@libp2p/peer-id';
import { sha256 } from '@noble/hashes/sha2.js';
import * as lp from 'it-length-prefixed';
import protobuf from 'protobufjs';
import SnappyJS from 'snappyjs';
import readline from 'node:readline';

const hex = (b) => Buffer.from(b).toString('hex');
const fromHex = (h) => Uint8Array.from(Buffer.from(h ?? '', 'hex'));

const SCHEMA = `
syntax = "proto2";
message RPC { repeated SubOpts subscriptions = 1; repeated Message publish = 2; optional ControlMessage control = 3; }
message SubOpts { optional bool subscribe = 1; optional string topic = 2; }
message Message { optional bytes from = 1; optional bytes data = 2; optional bytes seqno = 3; required string topic = 4; optional bytes signature = 5; optional bytes key = 6; }
message ControlMessage { repeated ControlIHave ihave = 1; repeated ControlIWant iwant = 2; repeated ControlGraft graft = 3; }
message ControlIHave { optional string topicID = 1; repeated bytes messageIDs = 2; }
message ControlIWant { repeated bytes messageIDs = 1; }
message ControlGraft { optional string topicID = 1; }
`;
const RPC = protobuf.parse(SCHEMA).root.resolveAll().lookupType('RPC');

// The consensus network's message id: SHA-256 over a domain, for topics
// after phase0 the topic's length (uint64 little-endian) and bytes, and the
// decompressed data (the raw data under the invalid-snappy domain), cut to
// 20 bytes.
function consensusId(prefix, topic, data) {
  let domain = Uint8Array.of(1, 0, 0, 0);
  let body;
  try {
    body = SnappyJS.uncompress(data, 10485760);
  } catch {
    domain = Uint8Array.of(0, 0, 0, 0);
    body = data;
  }
  const parts = [domain];
  if (!topic.startsWith(prefix)) {
    const t = new TextEncoder().encode(topic);
    const len = new Uint8Array(8);
    new DataView(len.buffer).setBigUint64(0, BigInt(t.length), true);
    parts.push(len, t);
  }
  parts.push(body);
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return sha256(all).slice(0, 20);
}

function scriptedRpc(e) {
  const control = {
    graft: (e.graft ?? []).map((topicID) => ({ topicID })),
    ihave: (e.ihave ?? []).map((h) => ({ topicID: h.topic, messageIDs: h.ids.map(fromHex) })),
    iwant: e.iwant ? [{ messageIDs: e.iwant.map(fromHex) }] : [],
  };
  const publish = (e.publish ?? []).map((m) => ({ topic: m.topic, data: fromHex(m.data) }));
  return RPC.encode(RPC.create({ publish, control })).finish();
}

export async function gossipsubScenario({ privateKey, deadlineMs, emit, args = [] }) {
  const option = (name) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
  const prefix = option('consensus');
  const protocols = option('protocols')?.split(',');
  const noMesh = args.includes('--nomesh') ? { D: 0, Dlo: 0, Dhi: 0, Dscore: 0, Dout: 0 } : {};
  const node = await createLibp2p({
    privateKey,
    nodeInfo: { userAgent: 'js-gossipsub-peer/1.0' },
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: {
      identify: identify({ timeout: deadlineMs }),
      pubsub: gossipsub({
        globalSignaturePolicy: 'StrictNoSign',
        heartbeatInterval: 200,
        allowPublishToZeroTopicPeers: true,
        emitSelf: false,
        ...noMesh,
        ...(prefix !== undefined ? { msgIdFn: (m) => consensusId(prefix, m.topic, m.data) } : {}),
      }),
    },
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
    start: false,
  });
  const pubsub = node.services.pubsub;
  // The release's router takes no protocol option: its list is set before
  // it registers its handlers at start.
  if (protocols) pubsub.protocols = protocols;
  await node.start();
  pubsub.addEventListener('gossipsub:message', (evt) => {
    emit({
      event: 'message',
      topic: evt.detail.msg.topic,
      data: hex(evt.detail.msg.data),
      id: Buffer.from(evt.detail.msgId, 'base64').toString('hex'),
      from: evt.detail.propagationSource.toString(),
    });
  });
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.subscribe) {
        pubsub.subscribe(cmd.subscribe);
        emit({ event: 'subscribed', topic: cmd.subscribe });
      } else if (cmd.publish) {
        const r = await pubsub.publish(cmd.publish, fromHex(cmd.data));
        emit({ event: 'published', recipients: r.recipients.length });
      } else if (cmd.mesh) {
        emit({ event: 'mesh', peers: pubsub.getMeshPeers(cmd.mesh).map((p) => p.toString()) });
      } else if (cmd.idontwants) {
        const ids = [...(pubsub.idontwants.get(cmd.idontwants)?.keys() ?? [])];
        emit({ event: 'idontwants', ids: ids.map((k) => Buffer.from(k, 'base64').toString('hex')) });
      } else if (cmd.script) {
        const conn = node.getConnections(peerIdFromString(cmd.script.peer))[0];
        const stream = await conn.newStream(cmd.script.protocol ?? '/meshsub/1.1.0');
        let frames = 0;
        for (const e of cmd.script.rpcs) {
          const body = scriptedRpc(e);
          for (let i = 0; i < (e.copies ?? 1); i++) {
            if (!stream.send(lp.encode.single(body).subarray())) await stream.onDrain();
            frames++;
          }
        }
        emit({ event: 'scripted', frames });
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  return node;
}
