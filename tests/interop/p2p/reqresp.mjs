// Scenario "reqresp" of p2p_peer.mjs: a consensus peer on the protocol's
// own node (TCP, Noise, mplex, identify with agent --agent) that serves
// the four status-sync protocols (status v1 and v2, metadata v2 and v3),
// its records encoded by @lodestar/types
// and its chunks framed here with snappyjs and a CRC-32C of its own.
//   node p2p_peer.mjs reqresp [--agent a] [--fork-digest hex] [--finalized-root hex]
//        [--finalized-epoch n] [--head-root hex] [--head-slot n] [--mode m]
// It prints its hello line itself. The status answer follows the mode:
//   good        one chunk with its status
//   code4       result byte 4 before the good chunk
//   errtext     an error chunk (3) with "Not found"
//   errnotext   an error chunk (1) without text (a zero size prefix)
//   zeroprefix  size prefix 0 before the good framing
//   oversize    size prefix 93 before the good framing
//   badcrc      a wrong checksum in the framing
//   type2       a chunk of the reserved type 0x02
//   stored65537 a stored chunk of 65537 bytes
//   stall       result byte, size prefix and stream identifier, then nothing
//   close       the stream closed without an answer
//   second      a second good chunk after the first
//   extra       three bytes after the good chunk
//   noread      the stream taken and never read nor answered
// Ping is answered with sequence number 5, metadata with its own record
// (seq 5, attnets 0x01, syncnets 0x02, custody 4); goodbye gets nothing.
// -> {"event":"request","protocol":"status","hex":...} per status read
// -> {"event":"stalled"} once a stalled answer has been written
// -> {"event":"disconnected","peer":...} when the last connection ends
// Commands on standard input:
//   {"dial": "<multiaddr>/p2p/<id>"}          -> {"event":"dialed","remotePeer":...}
//   {"mode": m}                               -> {"event":"mode","mode":m}
//   {"request": "status"|"ping"|"metadata"|"goodbye", "body": hex}
//     a request stream to the first connection's peer: the body as one
//     chunk (nothing for an empty body), the write side closed, every byte
//     of the answer read -> {"event":"answer","request":...,"hex":...,
//     "code":n|null,"payload":hex|null, "decoded":{...}|null}
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@libp2p/noise';
import { mplex } from '@libp2p/mplex';
import { identify } from '@libp2p/identify';
import { multiaddr } from '@multiformats/multiaddr';
import { ssz } from '@lodestar/types';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const SnappyJS = require('snappyjs');

const P = '/eth2/beacon_chain/req/';
const ids = {
  status: P + 'status/2/ssz_snappy',
  ping: P + 'ping/1/ssz_snappy',
  metadata: P + 'metadata/3/ssz_snappy',
  goodbye: P + 'goodbye/1/ssz_snappy',
  // The versions before Fulu, which a node of an earlier fork speaks.
  status1: P + 'status/1/ssz_snappy',
  metadata2: P + 'metadata/2/ssz_snappy',
};

const crcTable = new Uint32Array(256);
for (let i = 0; i < 256; i++) {
  let c = i;
  for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0x82f63b78 : c >>> 1;
  crcTable[i] = c >>> 0;
}
function maskedCrc(b) {
  let c = 0xffffffff;
  for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
  c = (c ^ 0xffffffff) >>> 0;
  return (((c >>> 15) | (c << 17)) + 0xa282ead8) >>> 0;
}
const le32 = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff];
const streamId = [0xff, 0x06, 0x00, 0x00, 0x73, 0x4e, 0x61, 0x50, 0x70, 0x59];
function frame(type, data) {
  return [type, data.length & 0xff, (data.length >>> 8) & 0xff, (data.length >>> 16) & 0xff, ...data];
}
function leb(n) {
  const out = [];
  do {
    let b = n % 128;
    n = Math.floor(n / 128);
    if (n > 0) b |= 0x80;
    out.push(b);
  } while (n > 0);
  return out;
}
// The framing of a payload: one compressed chunk per 64 KiB piece.
export function framed(payload) {
  const out = [...streamId];
  for (let off = 0; off < payload.length; off += 65536) {
    const piece = payload.subarray(off, Math.min(off + 65536, payload.length));
    const packed = new Uint8Array(SnappyJS.compress(piece));
    out.push(...frame(0x00, [...le32(maskedCrc(piece)), ...packed]));
  }
  return out;
}
export function chunk(code, payload) {
  return Uint8Array.from([...(code === null ? [] : [code]), ...leb(payload.length), ...framed(payload)]);
}
const fromHex = (h) => Uint8Array.from(Buffer.from(h ?? '', 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');
const u64 = (v) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(v), true);
  return b;
};

// The payload of the chunk whose size prefix starts at `pos`: the prefix,
// the stream identifier, then snappy frames (snappyjs blocks, stored
// chunks) up to the announced size. Returns it with the position after it.
export function unframedAt(bytes, pos) {
  let len = 0, mul = 1;
  for (;;) {
    const b = bytes[pos++];
    len += (b & 0x7f) * mul;
    mul *= 128;
    if ((b & 0x80) === 0 || pos >= bytes.length) break;
  }
  pos += 10;
  const parts = [];
  let got = 0;
  while (got < len && pos + 4 <= bytes.length) {
    const type = bytes[pos];
    const n = bytes[pos + 1] | (bytes[pos + 2] << 8) | (bytes[pos + 3] << 16);
    const data = bytes.subarray(pos + 8, pos + 4 + n);
    const piece = type === 0 ? new Uint8Array(SnappyJS.uncompress(data)) : data;
    parts.push(piece);
    got += piece.length;
    pos += 4 + n;
  }
  return { payload: Uint8Array.from(Buffer.concat(parts)), pos };
}

// The result byte and payload of the first chunk of an answer, for the
// test to compare.
export function firstChunk(bytes) {
  if (bytes.length === 0) return { code: null, payload: null };
  return { code: bytes[0], payload: hex(unframedAt(bytes, 1).payload) };
}

// The protocol's own node as the consensus peers here run it: TCP, Noise,
// mplex (fault modes leave streams that the other side resets), identify.
export const streamLimits = { maxInboundStreams: 64, maxOutboundStreams: 64 };
export function consensusPeerNode({ privateKey, deadlineMs, nodeInfo, tcpPort = 0 }) {
  return createLibp2p({
    privateKey,
    ...(nodeInfo ? { nodeInfo } : {}),
    addresses: { listen: [`/ip4/127.0.0.1/tcp/${tcpPort}`] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex({ disconnectThreshold: 1000 })],
    services: { identify: identify({ timeout: deadlineMs }) },
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
}

export async function readAll(stream) {
  const parts = [];
  for await (const c of stream) parts.push(c.subarray ? c.subarray() : c);
  return Buffer.concat(parts);
}

export async function reqrespScenario({ privateKey, peerId, opt, emit, deadlineMs }) {
  let mode = opt('--mode') ?? 'good';
  const status = {
    forkDigest: fromHex(opt('--fork-digest') ?? '00000000'),
    finalizedRoot: fromHex(opt('--finalized-root') ?? '00'.repeat(32)),
    finalizedEpoch: Number(opt('--finalized-epoch') ?? 0),
    headRoot: fromHex(opt('--head-root') ?? '00'.repeat(32)),
    headSlot: Number(opt('--head-slot') ?? 0),
    earliestAvailableSlot: 0,
  };
  const metadata = {
    seqNumber: 5n,
    attnets: ssz.fulu.Metadata.fields.attnets.fromJson('0x0100000000000000'),
    syncnets: ssz.fulu.Metadata.fields.syncnets.fromJson('0x02'),
    custodyGroupCount: 4,
  };
  const node = await consensusPeerNode({
    privateKey,
    deadlineMs,
    nodeInfo: { userAgent: opt('--agent') ?? 'js-reqresp-peer/1.0' },
  });
  const limits = streamLimits;
  // The answer of status v2 (Fulu's record) or v1 (phase 0's, without the
  // earliest available slot), `size` its SSZ length.
  const statusAnswer = (version) => {
    const good = chunk(0, version === 1 ? ssz.phase0.Status.serialize(status) : ssz.fulu.Status.serialize(status));
    const size = version === 1 ? 84 : 92;
    const frames = good.subarray(2);
    switch (mode) {
      case 'code4': return Uint8Array.from([4, ...good]);
      case 'errtext': return chunk(3, new TextEncoder().encode('Not found'));
      case 'errnotext': return Uint8Array.from([1, 0x00]);
      case 'zeroprefix': return Uint8Array.from([0, 0x00, ...frames]);
      case 'oversize': return Uint8Array.from([0, size + 1, ...frames]);
      case 'badcrc': {
        const b = Uint8Array.from(good);
        b[2 + 10 + 4] ^= 0x01;
        return b;
      }
      case 'type2': return Uint8Array.from([0, size, ...streamId, ...frame(0x02, new Array(8).fill(0))]);
      case 'stored65537': {
        const big = new Uint8Array(65537).fill(7);
        return Uint8Array.from([0, size, ...streamId, ...frame(0x01, [...le32(maskedCrc(big)), ...big])]);
      }
      case 'second': return Uint8Array.from([...good, ...good]);
      case 'extra': return Uint8Array.from([...good, 1, 2, 3]);
      default: return good;
    }
  };
  const statusHandler = (version) => async (stream) => {
    try {
      if (mode === 'noread') return;
      const req = await readAll(stream);
      emit({ event: 'request', protocol: 'status', version, hex: hex(req) });
      if (mode === 'close') {
        await stream.close();
        return;
      }
      if (mode === 'stall') {
        stream.send(Uint8Array.from([0, version === 1 ? 84 : 92, ...streamId]));
        emit({ event: 'stalled' });
        return;
      }
      stream.send(statusAnswer(version));
      await stream.close();
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  };
  await node.handle(ids.status, statusHandler(2), limits);
  await node.handle(ids.status1, statusHandler(1), limits);
  const answerWith = (bytes) => async (stream) => {
    try {
      await readAll(stream);
      if (bytes) stream.send(bytes);
      await stream.close();
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  };
  await node.handle(ids.ping, answerWith(chunk(0, u64(5))), limits);
  await node.handle(ids.metadata, answerWith(chunk(0, ssz.fulu.Metadata.serialize(metadata))), limits);
  await node.handle(ids.metadata2, answerWith(chunk(0, ssz.altair.Metadata.serialize(metadata))), limits);
  await node.handle(ids.goodbye, answerWith(null), limits);
  node.addEventListener('peer:disconnect', (evt) => emit({ event: 'disconnected', peer: evt.detail.toString() }));

  const decode = (request, payload) => {
    if (payload === null) return null;
    const b = fromHex(payload);
    try {
      if (request === 'status') return ssz.fulu.Status.toJson(ssz.fulu.Status.deserialize(b));
      if (request === 'metadata') return ssz.fulu.Metadata.toJson(ssz.fulu.Metadata.deserialize(b));
      if (request === 'ping') return { seq: ssz.phase0.Ping.deserialize(b).toString() };
    } catch (err) {
      return { error: err.message };
    }
    return null;
  };
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.dial) {
        const conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
        emit({ event: 'dialed', remotePeer: conn.remotePeer.toString() });
      } else if (cmd.mode) {
        mode = cmd.mode;
        emit({ event: 'mode', mode });
      } else if (cmd.request) {
        const conn = node.getConnections()[0];
        const stream = await conn.newStream(ids[cmd.request], { ...limits, negotiateFully: true });
        const body = fromHex(cmd.body);
        // Read from the start: an answer may come before the request ends.
        const reading = readAll(stream);
        if (body.length > 0) stream.send(chunk(null, body));
        await stream.close();
        const got = await reading;
        const first = firstChunk(got);
        emit({ event: 'answer', request: cmd.request, hex: hex(got), ...first, decoded: decode(cmd.request, first.payload) });
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  emit({
    peerId: peerId.toString(),
    addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()),
  });
  // The process ends with its standard input or its deadline.
  await new Promise(() => {});
}
