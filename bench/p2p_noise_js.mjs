// Reference timing for bench/p2p_secure_bench: the JavaScript Noise package
// (the interop peer of the tests) running both sides of one XX handshake
// with secp256k1 identities over an in-memory connection pair, and 65536
// bytes written on one secured side and read on the other. Run from the
// repository:
//   node bench/p2p_noise_js.mjs
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../tests/interop/node_modules');
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
await import(pathToFileURL(path.join(here, '../tests/interop/promise_shims.mjs')).href);
const { noise } = await load('@libp2p/noise/dist/src/index.js');
const { generateKeyPair } = await load('@libp2p/crypto/dist/src/keys/index.js');
const { peerIdFromPrivateKey } = await load('@libp2p/peer-id/dist/src/index.js');
const { multiaddrConnectionPair, byteStream } = await load('@libp2p/utils/dist/src/index.js');
const { defaultLogger } = await load('@libp2p/logger/dist/src/index.js');

async function side() {
  const privateKey = await generateKeyPair('secp256k1');
  const peerId = peerIdFromPrivateKey(privateKey);
  const enc = noise()({
    peerId, privateKey, logger: defaultLogger(),
    upgrader: { getStreamMuxers: () => new Map() },
  });
  return { enc, peerId };
}

const a = await side(), b = await side();
async function handshake() {
  const [ca, cb] = multiaddrConnectionPair();
  const [sa, sb] = await Promise.all([
    a.enc.secureOutbound(ca, { remotePeer: b.peerId }),
    b.enc.secureInbound(cb),
  ]);
  return { sa, sb, ca, cb };
}

async function time(name, fn, minMs = 2000) {
  for (let i = 0; i < 20; i++) await fn();
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs) {
    await fn();
    n += 1;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  }
  console.log(`${name.padEnd(40)} ${((elapsed * 1e3) / n).toFixed(1).padStart(10)} us`);
}

await time('js noise handshake (both sides)', async () => {
  const { ca, cb } = await handshake();
  await Promise.all([ca.close(), cb.close()]);
});

const { sa, sb } = await handshake();
const wa = byteStream(sa.connection, { maxBufferSize: 1 << 30 });
const rb = byteStream(sb.connection, { maxBufferSize: 1 << 30 });
const msg = new Uint8Array(65536).fill(0x5a);
await time('js noise transfer 65536 bytes', async () => {
  await Promise.all([wa.write(msg), rb.read({ bytes: msg.length })]);
});
process.exit(0);
