// Reference timing for bench/p2p_mux_bench: the JavaScript packages of the
// interop peer moving the same bytes the same way over loopback TCP.
//   js noise transfer        4 MiB in 64 KiB writes on one Noise connection
//   js <muxer> streams=N     4 MiB split over N concurrent streams of two
//                            nodes (TCP, Noise, the muxer), 64 KiB writes;
//                            a stream is done when the receiver has read
//                            its end and closed in turn
//   js <muxer> busy latency  one 64-byte echo while 16 other streams keep
//                            the connection busy with 64 KiB writes
// Run from the repository:
//   node bench/p2p_mux_js.mjs
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../tests/interop/node_modules');
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
await import(pathToFileURL(path.join(here, '../tests/interop/promise_shims.mjs')).href);
const { createLibp2p } = await load('libp2p/dist/src/index.js');
const { tcp } = await load('@libp2p/tcp/dist/src/index.js');
const { noise } = await load('@libp2p/noise/dist/src/index.js');
const { mplex } = await load('@libp2p/mplex/dist/src/index.js');
const { yamux } = await load('@chainsafe/libp2p-yamux/dist/src/index.js');
const { generateKeyPair } = await load('@libp2p/crypto/dist/src/keys/index.js');
const { peerIdFromPrivateKey } = await load('@libp2p/peer-id/dist/src/index.js');
const { byteStream } = await load('@libp2p/utils/dist/src/index.js');
const { defaultLogger } = await load('@libp2p/logger/dist/src/index.js');
const { multiaddr } = await load('@multiformats/multiaddr/dist/src/index.js');

const kTotal = 4 << 20;
const kWrite = 64 * 1024;
const data = new Uint8Array(kTotal).map((_, i) => (i * 7) & 0xff);

async function time(name, fn, minMs = 2000) {
  for (let i = 0; i < 3; i++) await fn();
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs) {
    await fn();
    n += 1;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  }
  const us = (elapsed * 1e3) / n;
  console.log(`${name.padEnd(32)} ${us.toFixed(0).padStart(10)} us  ${(kTotal / us).toFixed(1).padStart(7)} MB/s`);
}

// One Noise connection over the TCP transport alone.
async function noiseTransfer() {
  const logger = defaultLogger();
  const transport = tcp()({ logger });
  const key = async () => {
    const privateKey = await generateKeyPair('secp256k1');
    const peerId = peerIdFromPrivateKey(privateKey);
    const enc = noise()({ peerId, privateKey, logger, upgrader: { getStreamMuxers: () => new Map() } });
    return { peerId, enc };
  };
  const a = await key(), b = await key();
  let inbound;
  const accepted = new Promise((resolve) => (inbound = resolve));
  const upgrader = {
    upgradeInbound: async (maConn) => inbound(maConn),
    upgradeOutbound: async (maConn) => maConn,
    createInboundAbortSignal: () => AbortSignal.timeout(60000),
  };
  const listener = transport.createListener({ upgrader });
  await listener.listen(multiaddr('/ip4/127.0.0.1/tcp/0'));
  const out = await transport.dial(listener.getAddrs()[0], { upgrader, signal: AbortSignal.timeout(60000) });
  const [sa, sb] = await Promise.all([
    a.enc.secureOutbound(out, { remotePeer: b.peerId }),
    accepted.then((c) => b.enc.secureInbound(c)),
  ]);
  const w = byteStream(sa.connection, { maxBufferSize: 1 << 30 });
  const r = byteStream(sb.connection, { maxBufferSize: 1 << 30 });
  await time('js noise transfer', async () => {
    const reading = r.read({ bytes: kTotal });
    for (let off = 0; off < kTotal; off += kWrite) await w.write(data.subarray(off, off + kWrite));
    await reading;
  });
  await out.close();
  await listener.close();
}

const node = (muxer) =>
  createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [muxer === 'yamux' ? yamux() : mplex({ disconnectThreshold: 100000 })],
  });

// Reads to the end, then closes; echoes a stream whose first byte is 1.
async function sink(stream) {
  let first = true, echo = false;
  try {
    for await (const chunk of stream) {
      const b = chunk.subarray();
      if (first) echo = b[0] === 1;
      first = false;
      if (echo && !stream.send(b)) await stream.onDrain();
    }
    await stream.close();
  } catch {
    // the benchmark ended
  }
}

async function sendOn(conn, n) {
  const s = await conn.newStream('/sink/1.0.0', { maxOutboundStreams: 1024 });
  for (let off = 0; off < n; off += kWrite) {
    if (!s.send(data.subarray(off, Math.min(off + kWrite, n)))) await s.onDrain();
  }
  await s.close();
  for await (const _ of s) {
    // nothing comes back
  }
}

async function muxBench(muxer) {
  const a = await node(muxer), b = await node(muxer);
  const limits = { maxInboundStreams: 1024, maxOutboundStreams: 1024 };
  await b.handle('/sink/1.0.0', sink, limits);
  const conn = await a.dial(b.getMultiaddrs()[0]);
  for (const streams of [1, 16, 200]) {
    const per = Math.floor(kTotal / streams);
    await time(`js ${muxer} streams=${streams}`, async () => {
      await Promise.all(Array.from({ length: streams }, () => sendOn(conn, per)));
    });
  }
  // The latency probe on a busy connection.
  let stop = false;
  const chunk = data.slice(0, kWrite);
  chunk[0] = 0;
  const busy = Array.from({ length: 16 }, async () => {
    const s = await conn.newStream('/sink/1.0.0', limits);
    while (!stop) {
      if (!s.send(chunk)) await s.onDrain();
      else await new Promise((resolve) => setImmediate(resolve));  // let the connection drain
    }
    await s.close();
  });
  const probe = await conn.newStream('/sink/1.0.0', limits);
  const reader = byteStream(probe);
  const msg = new Uint8Array(64).fill(9);
  msg[0] = 1;
  for (let i = 0; i < 20; i++) await Promise.all([reader.write(msg), reader.read({ bytes: 64 })]);
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 2000) {
    await Promise.all([reader.write(msg), reader.read({ bytes: 64 })]);
    n += 1;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  }
  console.log(`${`js ${muxer} busy latency`.padEnd(32)} ${((elapsed * 1e3) / n).toFixed(0).padStart(10)} us`);
  stop = true;
  await Promise.allSettled(busy);
  await a.stop();
  await b.stop();
}

await noiseTransfer();
await muxBench('mplex');
await muxBench('yamux');
process.exit(0);
