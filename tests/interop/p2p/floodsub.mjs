// Scenario "floodsub" of p2p_peer.mjs: the protocol's own node (TCP, Noise,
// mplex, identify) with its floodsub router, signing and requiring
// signatures (StrictSign) unless started with --nosign (StrictNoSign).
//   -> {"event":"subscription","peer":...,"subscriptions":[{"topic":...,"subscribe":bool}]}
//   -> {"event":"message","topic":...,"data":"<hex>","type":"signed"|"unsigned","from":...,"seqno":"<hex>"}
// Commands on standard input, one JSON object a line:
//   {"dial": "<multiaddr>/p2p/<id>"}        -> {"event":"dialed","remotePeer":...}
//   {"subscribe": "<topic>"}                -> {"event":"subscribed","topic":...}
//   {"publish": "<topic>", "data": "<hex>"} -> {"event":"published","recipients":n}
//   {"subscribers": "<topic>"}              -> {"event":"subscribers","peers":[...]}
//   {"script": {"peer": "<id>", "rpcs": [<rpc>...]}}
//     a scripted peer: opens its own "/floodsub/1.0.0" stream to that peer
//     and writes each entry as one length-prefixed frame: {"hex": "..."}
//     as given, or {"topic", "data", "seqno" (hex), "sign": bool,
//     "badSignature": bool, "copies": n} as an RPC of one message from this
//     node, encoded with protobufjs over the public schema and signed with
//     its key over "libp2p-pubsub:" and the message's encoding.
//     -> {"event":"scripted","frames":n}
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@libp2p/noise';
import { mplex } from '@libp2p/mplex';
import { identify } from '@libp2p/identify';
import { floodsub } from '@libp2p/floodsub';
import { peerIdFromString } from '@libp2p/peer-id';
import { multiaddr } from '@multiformats/multiaddr';
import * as lp from 'it-length-prefixed';
import protobuf from 'protobufjs';
import readline from 'node:readline';

const SCHEMA = `
syntax = "proto2";
message RPC { repeated SubOpts subscriptions = 1; repeated Message publish = 2; }
message SubOpts { optional bool subscribe = 1; optional string topic = 2; }
message Message { optional bytes from = 1; optional bytes data = 2; optional bytes seqno = 3; required string topic = 4; optional bytes signature = 5; optional bytes key = 6; }
`;
const root = protobuf.parse(SCHEMA).root.resolveAll();
const RPC = root.lookupType('RPC');
const Msg = root.lookupType('Message');

const hex = (b) => Buffer.from(b).toString('hex');
const fromHex = (h) => Uint8Array.from(Buffer.from(h ?? '', 'hex'));

export async function floodsubScenario({ privateKey, peerId, deadlineMs, emit, args }) {
  const node = await createLibp2p({
    privateKey,
    nodeInfo: { userAgent: 'js-floodsub-peer/1.0' },
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: {
      identify: identify({ timeout: deadlineMs }),
      pubsub: floodsub({
        globalSignaturePolicy: args.includes('--nosign') ? 'StrictNoSign' : 'StrictSign',
        maxOutboundStreams: 2, // its own stream to a peer and the scripted one
      }),
    },
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
  const pubsub = node.services.pubsub;
  pubsub.addEventListener('subscription-change', (evt) =>
    emit({
      event: 'subscription',
      peer: evt.detail.peerId.toString(),
      subscriptions: evt.detail.subscriptions.map((s) => ({ topic: s.topic, subscribe: s.subscribe })),
    }),
  );
  pubsub.addEventListener('message', (evt) => {
    const m = evt.detail;
    emit({
      event: 'message',
      topic: m.topic,
      data: hex(m.data),
      type: m.type,
      from: m.type === 'signed' ? m.from.toString() : null,
      seqno: m.type === 'signed' ? m.sequenceNumber.toString(16).padStart(16, '0') : null,
    });
  });

  const scriptedFrame = async (e) => {
    if (e.hex !== undefined) return fromHex(e.hex);
    const msg = { from: peerId.toMultihash().bytes, data: fromHex(e.data), seqno: fromHex(e.seqno), topic: e.topic };
    if (e.sign) {
      const body = Msg.encode(Msg.create(msg)).finish();
      const prefix = new TextEncoder().encode('libp2p-pubsub:');
      const signed = new Uint8Array(prefix.length + body.length);
      signed.set(prefix);
      signed.set(body, prefix.length);
      const sig = Uint8Array.from(await privateKey.sign(signed));
      if (e.badSignature) sig[sig.length - 1] ^= 1;
      msg.signature = sig;
    }
    return RPC.encode(RPC.create({ publish: [Msg.create(msg)] })).finish();
  };

  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.dial) {
        const conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
        emit({ event: 'dialed', remotePeer: conn.remotePeer.toString() });
      } else if (cmd.subscribe) {
        pubsub.subscribe(cmd.subscribe);
        emit({ event: 'subscribed', topic: cmd.subscribe });
      } else if (cmd.publish) {
        const r = await pubsub.publish(cmd.publish, fromHex(cmd.data));
        emit({ event: 'published', recipients: r.recipients.length });
      } else if (cmd.subscribers) {
        emit({ event: 'subscribers', peers: pubsub.getSubscribers(cmd.subscribers).map((p) => p.toString()) });
      } else if (cmd.script) {
        const conn = node.getConnections(peerIdFromString(cmd.script.peer))[0];
        const stream = await conn.newStream('/floodsub/1.0.0');
        let frames = 0;
        for (const e of cmd.script.rpcs) {
          const body = await scriptedFrame(e);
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
