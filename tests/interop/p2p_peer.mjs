// The peer-to-peer peer of the C++ tests, built on the protocol's own
// JavaScript packages (its TCP transport, multistream-select,
// it-length-prefixed and its node). One process per test:
//   node p2p_peer.mjs <scenario> [--ip6] [scenario options]
// It listens on 127.0.0.1:0 (or [::1]:0) with a fresh secp256k1 identity
// and first prints one JSON line: {"peerId": ..., "addrs": [...]} (the
// addresses without a /p2p part). Every later line is one JSON event.
// The process ends by itself after its deadline (P2P_PEER_DEADLINE_MS,
// 60 s by default) and on SIGTERM or the end of its standard input.
//
// Scenarios (raw TCP connections, no security):
//   multistream --protos <id>[,<id>...]
//     Each inbound connection: the responder over the protocols; once one
//     is selected it writes one length-prefixed message "ok <id>".
//     -> {"event":"handled","protocol":...} | {"event":"error","message":...}
//     Commands on standard input, one JSON object a line:
//       {"dial": "<multiaddr>", "protos": [...]}      the initiator
//         -> {"event":"selected","protocol":...} | {"event":"error",...}
//            after a selection it reads one message and reports it:
//            {"event":"message","text":...}
//       {"dial": "<multiaddr>", "ls": true}           header, then "ls"
//         -> {"event":"ls","header":...,"answer":"<hex of the body>"}
//   lp --sizes <n>[,<n>...]
//     Each inbound connection: writes the payloads as it-length-prefixed
//     frames, reads as many bytes as those frames take and compares them
//     with its own encoding, then decodes them.
//     -> {"event":"lp","bytesEqual":bool,"decoded":[lengths],"payloadsEqual":bool}
//     Payload byte j of the payload of length n is (7*j + n) & 0xff.
//   noise [--key ed25519]
//     Each inbound connection: the multistream responder over "/noise",
//     then the Noise responder (its payload carries the stream-muxer
//     extension, a field beyond the two identity fields), then an echo of
//     every byte until the other side ends.
//     -> {"event":"secured","remotePeer":...} | {"event":"error","message":...}
//     Commands: {"dial": "<multiaddr>", "peer": "<expected peer id>", "echo": n}
//       the initiator: "/noise", the Noise initiator expecting that peer,
//       then n payload bytes out and n bytes back.
//       -> {"event":"secured","remotePeer":...},
//          {"event":"echoed","equal":bool} | {"event":"error",...}
//   mux --muxer mplex|yamux
//     Each inbound connection, and each one it dials, runs the muxer over
//     the raw connection. A stream the other side opens is echoed until its
//     end and then half-closed; one whose first bytes are "reset" is reset.
//     -> {"event":"echoed","bytes":n} per echoed stream
//     Commands on standard input:
//       {"dial": "<multiaddr>", "streams": n, "size": s}
//         opens n streams at once, writes payload(s) on each, half-closes,
//         reads each back and compares.
//         -> {"event":"streams","count":n,"equal":k} | {"event":"error",...}
//   node --muxer mplex|yamux
//     The protocol's own node with its TCP transport, Noise and the muxer:
//     every connection is upgraded (multistream, Noise, multistream, the
//     muxer). It serves "/echo/1.0.0" as the mux scenario echoes (with
//     "chunks", the sizes of the first chunks read, on each echoed event;
//     {"event":"error"} when the other side resets).
//     Commands on standard input:
//       {"dial": "<multiaddr>/p2p/<id>", "streams": n, "size": s}
//         n "/echo/1.0.0" streams at once, as in the mux scenario
//         -> {"event":"streams","count":n,"equal":k,"remotePeer":...}
//       {"ping": true}     a muxer ping on every connection (yamux)
//         -> {"event":"pinged","count":n}
//       {"hangup": true}   closes every connection (yamux: GoAway)
//         -> {"event":"closed","count":n}
//     -> {"event":"connection","status":"closed"} when a connection ends
//   identify
//     The node (agent "interop-node/1.0") with its TCP transport, Noise,
//     mplex and its identify service, which identifies every new connection and answers the other
//     side's identify. Each finished identify of a peer is reported:
//     -> {"event":"identify","peer":...,"agentVersion":...,"protocolVersion":...,
//         "protocols":[...],"listenAddrs":[...],"observedAddr":...,"signedPeerRecord":bool}
//     Commands on standard input:
//       {"dial": "<multiaddr>/p2p/<id>"}   -> {"event":"dialed","remotePeer":...}
//       {"peerStore": "<peer id>"}         the node's peer-store view of that peer
//         -> {"event":"peerStore","agentVersion":...,"protocolVersion":...,"protocols":[...],
//             "addresses":[{"addr":...,"certified":bool}],"record":{"seq":...,"addrs":[...]}|null}
//   wsnode
//     The node over its WebSocket transport instead, listening on
//     /ip4/127.0.0.1/tcp/0/ws, with Noise and mplex; "/echo/1.0.0" and the
//     dial command as in the node scenario.
//   rendezvous
//     A rendezvous client on the protocol's own node (TCP, Noise, mplex):
//     each request on its own "/rendezvous/1.0.0" stream, one
//     length-prefixed message encoded with protobufjs over the public
//     schema. Command:
//       {"dial": "<multiaddr>/p2p/<id>", "ns": "<namespace>", "others": n}
//         registers (with its signed peer record, and refused variants),
//         discovers page by page with cookies and limits (the others'
//         n registrations are already there), unregisters, and sends a
//         frame over the server's limit and a bad cookie.
//         -> {"event":"rendezvous", ...one entry per step}
//   dial [--stall-identify]
//     The node with TCP, Noise, mplex and its identify service (agent
//     "js-dial-peer/1.0"), serving "/echo/1.0.0" as the node scenario does.
//     With --stall-identify it runs no identify service and takes
//     "/ipfs/id/1.0.0" streams without ever answering.
//     -> {"event":"identified","peer":...,"agent":...,"protocols":[...]}
//        when it has identified the other side
//     Commands: {"echo": n}  an "/echo/1.0.0" stream on its connection to
//       the other side: payload(n) out and back
//       -> {"event":"roundtrip","equal":bool,"remotePeer":...} | {"event":"error",...}
//   switch
//     The node (agent "js-switch-peer/1.0") with TCP, Noise, mplex and its
//     identify service, serving "/echo/1.0.0". Each finished identify of a
//     peer is reported:
//     -> {"event":"identify","peer":...,"agentVersion":...,"protocols":[...]}
//     Commands on standard input:
//       {"dial": "<multiaddr>/p2p/<id>"}  -> {"event":"dialed","remotePeer":...}
//       {"echo": n, "peer": "<id>"}       an "/echo/1.0.0" stream to that peer
//         -> {"event":"roundtrip","equal":bool,"remotePeer":...}
//       {"connections": "<id>"}           -> {"event":"connections","count":n}
//       {"handle": "<protocol>"}           serves it too, which the node pushes
//         -> {"event":"handling","protocol":...}
//       {"addresses": "<id>"}              its peer store's addresses of that peer
//         -> {"event":"addresses","addresses":[...]}
//     It also pushes identify changes ("/ipfs/id/push/1.0.0") and reports
//     peer-store changes: -> {"event":"peerUpdate","peer":...,"addresses":[...]}
//     -> {"event":"disconnected","peer":...} when the last connection to a peer ends
//   floodsub [--nosign]
//     The node with its floodsub router: see p2p/floodsub.mjs.
//   kad, kad-raw
//     The Kademlia DHT node and a scripted DHT responder: see p2p/kad.mjs and
//     p2p/kad_raw.mjs.
//   gossipsub
//     The node with its gossipsub router: see p2p/gossipsub.mjs.
//   local-chain
//     A consensus node serving the local rig's light-client data, with
//     discovery: see p2p/local_chain_node.mjs.
//   lc-client
//     A light-client requester dialling a consensus node: see p2p/lc_client.mjs.
import { createLibp2p } from 'libp2p';
import './promise_shims.mjs';
import { tcp } from '@libp2p/tcp';
import { defaultLogger } from '@libp2p/logger';
import { generateKeyPair, privateKeyFromRaw } from '@libp2p/crypto/keys';
import { peerIdFromPrivateKey, peerIdFromString, peerIdFromPublicKey } from '@libp2p/peer-id';
import { noise } from '@libp2p/noise';
import { handle, select } from '@libp2p/multistream-select';
import { lpStream, byteStream } from '@libp2p/utils';
import * as lp from 'it-length-prefixed';
import { multiaddr } from '@multiformats/multiaddr';
import { Uint8ArrayList } from 'uint8arraylist';
import readline from 'node:readline';
import { mplex } from '@libp2p/mplex';
import { yamux } from '@chainsafe/libp2p-yamux';
import { webSockets } from '@libp2p/websockets';
import { identify, identifyPush } from '@libp2p/identify';
import { RecordEnvelope, PeerRecord } from '@libp2p/peer-record';
import protobuf from 'protobufjs';
import { floodsubScenario } from './p2p/floodsub.mjs';
import { reqrespScenario } from './p2p/reqresp.mjs';
import { lightclientScenario } from './p2p/lightclient.mjs';
import { autonatScenario } from './p2p/autonat.mjs';
import { relayScenario } from './p2p/relay.mjs';
import relayRawScenario from './p2p/relay_raw.mjs';
import { gossipsubScenario } from './p2p/gossipsub.mjs';

const args = process.argv.slice(2);
const scenario = args[0];
const opt = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? undefined : args[i + 1];
};
const ip6 = args.includes('--ip6');
const deadlineMs = Number(process.env.P2P_PEER_DEADLINE_MS ?? 60000);

const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const hex = (b) => Buffer.from(b instanceof Uint8ArrayList ? b.subarray() : b).toString('hex');
const text = (b) => Buffer.from(b instanceof Uint8ArrayList ? b.subarray() : b).toString('utf8');
const bytes = (s) => new TextEncoder().encode(s);

// The hard deadline: a stuck exchange never outlives the test.
setTimeout(() => {
  emit({ event: 'deadline' });
  process.exit(3);
}, deadlineMs);
process.on('SIGTERM', () => process.exit(0));

const components = { logger: defaultLogger() };
const transport = tcp()(components);

// The transport hands each raw connection to an upgrader; this one keeps
// the raw connection for the scenario instead of securing it.
let onInbound = async () => {};
const rawUpgrader = {
  upgradeInbound: async (maConn) => {
    try {
      await onInbound(maConn);
    } catch (err) {
      emit({ event: 'error', message: err.message });
      maConn.abort(err);
    }
  },
  upgradeOutbound: async (maConn) => maConn,
  createInboundAbortSignal: () => AbortSignal.timeout(deadlineMs),
};

const listener = transport.createListener({ upgrader: rawUpgrader });
await listener.listen(multiaddr(ip6 ? '/ip6/::1/tcp/0' : '/ip4/127.0.0.1/tcp/0'));
// --key-hex: a raw secp256k1 key, shared with a discovery peer of the same test.
const privateKey = opt('--key-hex')
  ? privateKeyFromRaw(Buffer.from(opt('--key-hex'), 'hex'))
  : await generateKeyPair(opt('--key') === 'ed25519' ? 'Ed25519' : 'secp256k1');
const peerId = peerIdFromPrivateKey(privateKey);

const dialRaw = (address) =>
  transport.dial(multiaddr(address), { upgrader: rawUpgrader, signal: AbortSignal.timeout(deadlineMs) });

const payload = (n) => {
  const p = new Uint8Array(n);
  for (let j = 0; j < n; j++) p[j] = (7 * j + n) & 0xff;
  return p;
};
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

async function lpScenario() {
  const sizes = (opt('--sizes') ?? '').split(',').filter((s) => s !== '').map(Number);
  const payloads = sizes.map(payload);
  const expected = new Uint8ArrayList(...payloads.map((p) => lp.encode.single(p))).subarray();
  onInbound = async (maConn) => {
    const bs = byteStream(maConn, { maxBufferSize: 1 << 30 });
    await bs.write(new Uint8ArrayList(...payloads.map((p) => lp.encode.single(p))));
    const got = expected.length > 0 ? (await bs.read({ bytes: expected.length })).subarray() : new Uint8Array();
    const decoded = [];
    for await (const m of lp.decode([got], { maxDataLength: 1 << 30 })) decoded.push(m.subarray());
    emit({
      event: 'lp',
      bytesEqual: equal(got, expected),
      decoded: decoded.map((m) => m.length),
      payloadsEqual: decoded.length === payloads.length && decoded.every((m, i) => equal(m, payloads[i])),
    });
    await maConn.close();
  };
}

async function multistreamScenario() {
  const protos = (opt('--protos') ?? '').split(',').filter((s) => s !== '');
  onInbound = async (maConn) => {
    const protocol = await handle(maConn, protos, { signal: AbortSignal.timeout(deadlineMs) });
    emit({ event: 'handled', protocol });
    await lpStream(maConn).write(bytes(`ok ${protocol}`));
    await maConn.close();
  };
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    let maConn;
    try {
      const cmd = JSON.parse(line);
      maConn = await dialRaw(cmd.dial);
      if (cmd.ls) {
        const s = lpStream(maConn, { maxDataLength: 4096 });
        await s.writeV([bytes('/multistream/1.0.0\n'), bytes('ls\n')]);
        const header = text(await s.read());
        const answer = hex(await s.read());
        emit({ event: 'ls', header, answer });
      } else {
        const protocol = await select(maConn, cmd.protos, { signal: AbortSignal.timeout(deadlineMs) });
        emit({ event: 'selected', protocol });
        const msg = await lpStream(maConn).read();
        emit({ event: 'message', text: text(msg) });
      }
      await maConn.close();
    } catch (err) {
      emit({ event: 'error', message: err.message });
      maConn?.abort(err);
    }
  });
  lines.on('close', () => process.exit(0));
}

async function noiseScenario() {
  const encrypter = noise()({
    peerId,
    privateKey,
    logger: components.logger,
    upgrader: { getStreamMuxers: () => new Map([['/yamux/1.0.0', {}]]) },
  });
  const signal = () => AbortSignal.timeout(deadlineMs);
  onInbound = async (maConn) => {
    await handle(maConn, ['/noise'], { signal: signal() });
    const secured = await encrypter.secureInbound(maConn, { signal: signal() });
    emit({ event: 'secured', remotePeer: secured.remotePeer.toString() });
    const bs = byteStream(secured.connection, { maxBufferSize: 1 << 30 });
    try {
      for (;;) {
        const chunk = await bs.read({ signal: signal() });
        if (chunk == null) break;
        await bs.write(chunk);
      }
    } catch (err) {
      // the other side ended the connection
    }
    await maConn.close().catch(() => {});
  };
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    let maConn;
    try {
      const cmd = JSON.parse(line);
      maConn = await dialRaw(cmd.dial);
      await select(maConn, ['/noise'], { signal: signal() });
      const remotePeer = cmd.peer ? peerIdFromString(cmd.peer) : undefined;
      const secured = await encrypter.secureOutbound(maConn, { remotePeer, signal: signal() });
      emit({ event: 'secured', remotePeer: secured.remotePeer.toString() });
      const bs = byteStream(secured.connection, { maxBufferSize: 1 << 30 });
      const p = payload(cmd.echo ?? 0);
      const [, back] = await Promise.all([
        bs.write(p),
        p.length > 0 ? bs.read({ bytes: p.length, signal: signal() }) : Promise.resolve(new Uint8ArrayList()),
      ]);
      emit({ event: 'echoed', equal: equal(back.subarray(), p) });
      await maConn.close();
    } catch (err) {
      emit({ event: 'error', message: err.message });
      maConn?.abort(err);
    }
  });
  lines.on('close', () => process.exit(0));
}

const chunkBytes = (c) => (c instanceof Uint8ArrayList ? c.subarray() : c);

// Echoes a stream the other side opened, or resets it when asked to.
async function echoStream(stream, withChunks = false) {
  let n = 0;
  const chunks = [];
  try {
    for await (const chunk of stream) {
      const b = chunkBytes(chunk);
      if (n === 0 && text(b).startsWith('reset')) {
        stream.abort(new Error('reset asked'));
        return;
      }
      n += b.length;
      if (chunks.length < 4) chunks.push(b.length);
      if (!stream.send(b)) await stream.onDrain();
    }
    await stream.close();
    emit(withChunks ? { event: 'echoed', bytes: n, chunks } : { event: 'echoed', bytes: n });
  } catch (err) {
    emit({ event: 'error', message: err.message });
  }
}

async function roundTrip(muxer, size) {
  return roundTripOn(await muxer.createStream(), size);
}

async function roundTripOn(stream, size) {
  const data = payload(size);
  const reading = (async () => {
    const parts = [];
    for await (const chunk of stream) parts.push(chunkBytes(chunk));
    return Buffer.concat(parts);
  })();
  for (let off = 0; off < data.length; off += 65536) {
    if (!stream.send(data.subarray(off, Math.min(off + 65536, data.length)))) await stream.onDrain();
  }
  await stream.close();
  const got = await reading;
  return equal(got, data);
}

async function muxScenario() {
  const kind = opt('--muxer') ?? 'mplex';
  // Many streams at once: above the mplex package's default rate of new streams.
  const factory = kind === 'yamux' ? yamux()() : mplex({ disconnectThreshold: 1000 })();
  const start = (maConn) => {
    const muxer = factory.createStreamMuxer(maConn);
    muxer.addEventListener('stream', (evt) => echoStream(evt.detail));
    return muxer;
  };
  onInbound = async (maConn) => {
    start(maConn);
  };
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      const maConn = await dialRaw(cmd.dial);
      const muxer = start(maConn);
      const results = await Promise.all(Array.from({ length: cmd.streams }, () => roundTrip(muxer, cmd.size)));
      emit({ event: 'streams', count: cmd.streams, equal: results.filter((x) => x).length });
      await muxer.close();
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => process.exit(0));
}

async function nodeScenario() {
  const kind = opt('--muxer') ?? 'mplex';
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: [ip6 ? '/ip6/::1/tcp/0' : '/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [kind === 'yamux' ? yamux() : mplex({ disconnectThreshold: 1000 })],
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
  const limits = { maxInboundStreams: 256, maxOutboundStreams: 256 };
  await node.handle('/echo/1.0.0', (stream) => echoStream(stream, true), limits);
  node.addEventListener('connection:close', () => emit({ event: 'connection', status: 'closed' }));
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.dial) {
        const ma = multiaddr(cmd.dial);
        const conn = await node.dial(ma, { signal: AbortSignal.timeout(deadlineMs) });
        const results = await Promise.all(
          Array.from({ length: cmd.streams }, async () =>
            roundTripOn(await conn.newStream('/echo/1.0.0', limits), cmd.size),
          ),
        );
        emit({
          event: 'streams',
          count: cmd.streams,
          equal: results.filter((x) => x).length,
          remotePeer: conn.remotePeer.toString(),
        });
      } else if (cmd.ping) {
        const conns = node.getConnections();
        for (const c of conns) await c.muxer.ping({ signal: AbortSignal.timeout(deadlineMs) });
        emit({ event: 'pinged', count: conns.length });
      } else if (cmd.hangup) {
        const conns = node.getConnections();
        await Promise.all(conns.map((c) => c.close()));
        emit({ event: 'closed', count: conns.length });
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  return node;
}

async function wsNodeScenario() {
  // Node 20 has no global WebSocket, which the transport's dialer uses;
  // npm `ws` offers the same interface.
  if (globalThis.WebSocket === undefined) globalThis.WebSocket = (await import('ws')).WebSocket;
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0/ws'] },
    transports: [webSockets()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex({ disconnectThreshold: 1000 })],
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
  const limits = { maxInboundStreams: 256, maxOutboundStreams: 256 };
  await node.handle('/echo/1.0.0', (stream) => echoStream(stream, true), limits);
  node.addEventListener('connection:close', () => emit({ event: 'connection', status: 'closed' }));
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      const conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
      const results = await Promise.all(
        Array.from({ length: cmd.streams }, async () =>
          roundTripOn(await conn.newStream('/echo/1.0.0', limits), cmd.size),
        ),
      );
      emit({ event: 'streams', count: cmd.streams, equal: results.filter((x) => x).length,
             remotePeer: conn.remotePeer.toString() });
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  return node;
}

async function identifyScenario() {
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: [ip6 ? '/ip6/::1/tcp/0' : '/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex({ disconnectThreshold: 1000 })],
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
    services: { identify: identify({ timeout: deadlineMs }) },
    nodeInfo: { userAgent: 'interop-node/1.0' },
  });
  node.addEventListener('peer:identify', (evt) => {
    const r = evt.detail;
    emit({
      event: 'identify',
      peer: r.peerId.toString(),
      agentVersion: r.agentVersion ?? null,
      protocolVersion: r.protocolVersion ?? null,
      protocols: r.protocols,
      listenAddrs: r.listenAddrs.map((a) => a.toString()),
      observedAddr: r.observedAddr?.toString() ?? null,
      signedPeerRecord: r.signedPeerRecord != null,
    });
  });
  const meta = (peer, key) => {
    const v = peer.metadata.get(key);
    return v == null ? null : text(v);
  };
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.dial) {
        const conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
        emit({ event: 'dialed', remotePeer: conn.remotePeer.toString() });
      } else if (cmd.peerStore) {
        const peer = await node.peerStore.get(peerIdFromString(cmd.peerStore));
        let record = null;
        if (peer.peerRecordEnvelope != null) {
          const env = await RecordEnvelope.openAndCertify(peer.peerRecordEnvelope, PeerRecord.DOMAIN);
          const rec = PeerRecord.createFromProtobuf(env.payload);
          record = { seq: rec.seqNumber.toString(), addrs: rec.multiaddrs.map((a) => a.toString()) };
        }
        emit({
          event: 'peerStore',
          agentVersion: meta(peer, 'AgentVersion'),
          protocolVersion: meta(peer, 'ProtocolVersion'),
          protocols: peer.protocols,
          addresses: peer.addresses.map((a) => ({ addr: a.multiaddr.toString(), certified: a.isCertified })),
          record,
        });
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  return node;
}


// The public rendezvous schema (proto2; every field optional).
const rendezvousTypes = () => {
  const root = protobuf.parse(`
    syntax = "proto2";
    message Message {
      enum MessageType { REGISTER = 0; REGISTER_RESPONSE = 1; UNREGISTER = 2; DISCOVER = 3; DISCOVER_RESPONSE = 4; }
      enum ResponseStatus { OK = 0; E_INVALID_NAMESPACE = 100; E_INVALID_SIGNED_PEER_RECORD = 101; E_INVALID_TTL = 102;
        E_INVALID_COOKIE = 103; E_NOT_AUTHORIZED = 200; E_INTERNAL_ERROR = 300; E_UNAVAILABLE = 400; }
      message Register { optional string ns = 1; optional bytes signedPeerRecord = 2; optional uint64 ttl = 3; }
      message RegisterResponse { optional ResponseStatus status = 1; optional string statusText = 2; optional uint64 ttl = 3; }
      message Unregister { optional string ns = 1; }
      message Discover { optional string ns = 1; optional uint64 limit = 2; optional bytes cookie = 3; }
      message DiscoverResponse { repeated Register registrations = 1; optional bytes cookie = 2;
        optional ResponseStatus status = 3; optional string statusText = 4; }
      optional MessageType type = 1;
      optional Register register = 2;
      optional RegisterResponse registerResponse = 3;
      optional Unregister unregister = 4;
      optional Discover discover = 5;
      optional DiscoverResponse discoverResponse = 6;
    }`).root;
  return {
    Message: root.lookupType('Message'),
    T: root.lookupEnum('Message.MessageType').values,
    S: root.lookupEnum('Message.ResponseStatus').values,
  };
};

async function rendezvousScenario() {
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
  });
  const { Message, T, S } = rendezvousTypes();
  const statusName = (v) => Object.keys(S).find((k) => S[k] === v) ?? String(v);
  const signedRecord = async (key, id) =>
    (await RecordEnvelope.seal(new PeerRecord({ peerId: id, multiaddrs: node.getMultiaddrs().map((a) =>
      a.decapsulateCode(421)), seqNumber: BigInt(Date.now()) }), key)).marshal();

  // One request on its own stream: the decoded answer, or null when the
  // server closed the stream without one.
  let conn;
  const exchange = async (frameBytes) => {
    const stream = await conn.newStream('/rendezvous/1.0.0', { signal: AbortSignal.timeout(deadlineMs) });
    const s = lpStream(stream, { maxDataLength: 1 << 20 });
    await s.write(frameBytes);
    let answer = null;
    try {
      answer = Message.toObject(Message.decode((await s.read({ signal: AbortSignal.timeout(deadlineMs) })).subarray()),
        { longs: String, bytes: Array });
    } catch {
      answer = null;
    }
    await stream.close().catch(() => {});
    return answer;
  };
  const request = (msg) => exchange(Message.encode(Message.fromObject(msg)).finish());
  const registerAnswer = async (ns, spr, ttl) => {
    const r = { ns, signedPeerRecord: spr };
    if (ttl !== undefined) r.ttl = ttl;
    const a = await request({ type: T.REGISTER, register: r });
    if (!a) return 'none';
    const rr = a.registerResponse ?? {};
    return [statusName(rr.status ?? 0), rr.statusText ?? '', rr.ttl ?? ''].join('|');
  };
  const discover = async (ns, limit, cookie) => {
    const d = {};
    if (ns !== undefined) d.ns = ns;
    if (limit !== undefined) d.limit = limit;
    if (cookie !== undefined) d.cookie = cookie;
    const a = await request({ type: T.DISCOVER, discover: d });
    const dr = a?.discoverResponse ?? {};
    const peers = [];
    for (const r of dr.registrations ?? []) {
      // Every record returned is a peer record its own peer signed.
      const env = await RecordEnvelope.openAndCertify(Uint8Array.from(r.signedPeerRecord), PeerRecord.DOMAIN);
      const rec = PeerRecord.createFromProtobuf(env.payload);
      if (!rec.peerId.equals(peerIdFromPublicKey(env.publicKey))) throw new Error('record of another peer');
      peers.push(rec.peerId.toString());
    }
    return { status: statusName(dr.status ?? 0), peers, cookie: dr.cookie ? Uint8Array.from(dr.cookie) : undefined,
      ttls: (dr.registrations ?? []).map((r) => r.ttl) };
  };

  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
      const ns = cmd.ns;
      const own = await signedRecord(privateKey, peerId);
      const otherKey = await generateKeyPair('secp256k1');
      const foreign = await signedRecord(otherKey, peerIdFromPrivateKey(otherKey));
      const broken = Uint8Array.from(own);
      broken[broken.length - 3] ^= 1;
      const out = { event: 'rendezvous' };
      out.refused = [
        await registerAnswer('', own, 200),
        await registerAnswer('n'.repeat(256), own, 200),
        await registerAnswer(ns, own, 5),
        await registerAnswer(ns, foreign, 200),
        await registerAnswer(ns, broken, 200),
        await registerAnswer(ns, new Uint8Array(), 200),
      ];
      out.registered = [await registerAnswer(ns, own, 200), await registerAnswer(ns, own), await registerAnswer(ns, own, 300)];
      // Pages of two, then what is left, then nothing.
      const pages = [];
      let cookie;
      for (let i = 0; i < 4; i++) {
        const p = await discover(ns, 2, cookie);
        pages.push({ status: p.status, peers: p.peers, ttls: p.ttls });
        cookie = p.cookie;
      }
      out.pages = pages;
      out.all = (await discover(undefined, 5000)).peers.length;
      out.unknown = (await discover('never-registered')).status;
      out.badCookie = (await discover(ns, undefined, Uint8Array.from([0xff]))).status;
      // A frame over the limit gets no answer, and the store keeps its state.
      out.oversize = (await exchange(lp.encode.single(new Uint8Array(4097)).subarray())) === null ? 'closed' : 'answered';
      await request({ type: T.UNREGISTER, unregister: { ns } });
      out.afterUnregister = (await discover(ns)).peers;
      emit(out);
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  return node;
}

async function dialScenario() {
  const stall = args.includes('--stall-identify');
  const node = await createLibp2p({
    privateKey,
    nodeInfo: { userAgent: 'js-dial-peer/1.0' },
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: stall ? {} : { identify: identify() },
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
  await node.handle('/echo/1.0.0', (stream) => echoStream(stream));
  if (stall) await node.handle('/ipfs/id/1.0.0', () => {});
  node.addEventListener('peer:identify', (evt) =>
    emit({
      event: 'identified',
      peer: evt.detail.peerId.toString(),
      agent: evt.detail.agentVersion,
      protocols: evt.detail.protocols,
    }),
  );
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      const conn = node.getConnections()[0];
      const equal = await roundTripOn(await conn.newStream('/echo/1.0.0'), cmd.echo);
      emit({ event: 'roundtrip', equal, remotePeer: conn.remotePeer.toString() });
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  return node;
}

async function switchScenario() {
  const node = await createLibp2p({
    privateKey,
    nodeInfo: { userAgent: 'js-switch-peer/1.0' },
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: {
      identify: identify({ timeout: deadlineMs }),
      identifyPush: identifyPush({ timeout: deadlineMs }),
    },
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
  await node.handle('/echo/1.0.0', (stream) => echoStream(stream));
  node.addEventListener('peer:update', (evt) => {
    const p = evt.detail.peer;
    emit({ event: 'peerUpdate', peer: p.id.toString(), addresses: p.addresses.map((a) => a.multiaddr.toString()) });
  });
  node.addEventListener('peer:identify', (evt) =>
    emit({
      event: 'identify',
      peer: evt.detail.peerId.toString(),
      agentVersion: evt.detail.agentVersion ?? null,
      protocols: evt.detail.protocols,
    }),
  );
  node.addEventListener('peer:disconnect', (evt) => emit({ event: 'disconnected', peer: evt.detail.toString() }));
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.dial) {
        const conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
        emit({ event: 'dialed', remotePeer: conn.remotePeer.toString() });
      } else if (cmd.echo) {
        const conn = node.getConnections(peerIdFromString(cmd.peer))[0];
        const equal = await roundTripOn(await conn.newStream('/echo/1.0.0'), cmd.echo);
        emit({ event: 'roundtrip', equal, remotePeer: conn.remotePeer.toString() });
      } else if (cmd.connections) {
        emit({ event: 'connections', count: node.getConnections(peerIdFromString(cmd.connections)).length });
      } else if (cmd.handle) {
        await node.handle(cmd.handle, (stream) => echoStream(stream));
        emit({ event: 'handling', protocol: cmd.handle });
      } else if (cmd.addresses) {
        const peer = await node.peerStore.get(peerIdFromString(cmd.addresses));
        emit({ event: 'addresses', addresses: peer.addresses.map((a) => a.multiaddr.toString()) });
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  return node;
}

const scenarios = {
  identify: identifyScenario,
  lp: lpScenario,
  multistream: multistreamScenario,
  noise: noiseScenario,
  mux: muxScenario,
  node: nodeScenario,
  wsnode: wsNodeScenario,
  rendezvous: rendezvousScenario,
  dial: dialScenario,
  switch: switchScenario,
  floodsub: () => floodsubScenario({ privateKey, peerId, deadlineMs, emit, args }),
  reqresp: () => reqrespScenario({ privateKey, peerId, opt, emit, deadlineMs }),
  lightclient: () => lightclientScenario({ privateKey, peerId, opt, emit, deadlineMs }),
  'lc-client': async () => (await import('./p2p/lc_client.mjs')).lcClientScenario({ privateKey, peerId, opt, emit, deadlineMs }),
  // The rig's chain and its keys load on demand too.
  'local-chain': async () => (await import('./p2p/local_chain_node.mjs')).localChainScenario({ privateKey, peerId, opt, emit, deadlineMs }),
  autonat1: () => autonatScenario({ version: 1, privateKey, opt, emit, deadlineMs }),
  autonat2: () => autonatScenario({ version: 2, privateKey, opt, emit, deadlineMs }),
  relay: () => relayScenario({ emit, opt, args }),
  'relay-raw': () => relayRawScenario({ emit, deadlineMs }),
  // Loaded on demand: the DHT package weighs on every other scenario's start.
  kad: async () => (await import('./p2p/kad.mjs')).default({ args, emit, deadlineMs, privateKey }),
  'kad-raw': async () => (await import('./p2p/kad_raw.mjs')).default({ args, emit, deadlineMs, privateKey }),
  gossipsub: () => gossipsubScenario({ privateKey, deadlineMs, emit, args }),
};
if (!['multistream', 'noise', 'mux', 'node', 'identify', 'wsnode', 'rendezvous', 'dial', 'switch', 'floodsub', 'gossipsub'].includes(scenario)) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
if (!(scenario in scenarios)) {
  emit({ event: 'error', message: `unknown scenario ${scenario}` });
  process.exit(2);
}
const started = await scenarios[scenario]();
emit({
  peerId: peerId.toString(),
  addrs: (scenario.startsWith('autonat') || scenario === 'node' || scenario === 'identify' || scenario === 'wsnode' || scenario === 'rendezvous' || scenario === 'dial' || scenario === 'switch' || scenario === 'floodsub' || scenario === 'gossipsub' ? started.getMultiaddrs().map((a) => a.decapsulateCode(421)) : listener.getAddrs()).map(
    (a) => a.toString(),
  ),
});
