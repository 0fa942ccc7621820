// Reference timing for bench/p2p_switch_bench (BM_DialUpgradeIdentify): the
// JavaScript node of the tests (TCP, Noise, mplex, identify) dialing our
// listener (p2p_switch_bench --listen) over loopback TCP until its identify
// of us has completed, then hanging up; beside it the same node dialing a
// second JavaScript node the same way. Run from the repository after the
// release bench target is built:
//   node bench/p2p_switch_js_dial.mjs [path to p2p_switch_bench]
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../tests/interop/node_modules');
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
await import(pathToFileURL(path.join(here, '../tests/interop/promise_shims.mjs')).href);
const { createLibp2p } = await load('libp2p/dist/src/index.js');
const { tcp } = await load('@libp2p/tcp/dist/src/index.js');
const { noise } = await load('@libp2p/noise/dist/src/index.js');
const { mplex } = await load('@libp2p/mplex/dist/src/index.js');
const { identify } = await load('@libp2p/identify/dist/src/index.js');
const { generateKeyPair } = await load('@libp2p/crypto/dist/src/keys/index.js');
const { multiaddr } = await load('@multiformats/multiaddr/dist/src/index.js');

const benchBinary = process.argv[2] ?? path.join(here, '../build/release/bench/p2p_switch_bench');

async function jsNode(listen) {
  return createLibp2p({
    privateKey: await generateKeyPair('secp256k1'),
    addresses: { listen: listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: { identify: identify() },
    // No rate limit on inbound connections: the dials come back to back.
    connectionManager: { inboundConnectionThreshold: 1e9, maxConnections: 1000 },
  });
}

// One dial: the connection open, then our side of identify done.
async function dialAndIdentify(node, target) {
  const started = process.hrtime.bigint();
  const identified = new Promise((resolve) => {
    const on = (e) => {
      if (e.detail.peerId.toString() === target.id) {
        node.removeEventListener('peer:identify', on);
        resolve();
      }
    };
    node.addEventListener('peer:identify', on);
  });
  const conn = await node.dial(target.addr);
  const opened = process.hrtime.bigint();
  await identified;
  const done = process.hrtime.bigint();
  await conn.close();
  return { dial: Number(opened - started) / 1e3, total: Number(done - started) / 1e3 };
}

async function time(name, node, target, minMs = 3000) {
  for (let i = 0; i < 20; i++) await dialAndIdentify(node, target); // warm-up
  const start = Date.now();
  let n = 0, dial = 0, total = 0;
  while (Date.now() - start < minMs) {
    const r = await dialAndIdentify(node, target);
    dial += r.dial;
    total += r.total;
    n++;
  }
  console.log(`${name}: dial ${(dial / n).toFixed(0)} us, dial and identify ${(total / n).toFixed(0)} us (${n} dials)`);
}

const ours = spawn(benchBinary, ['--listen'], { stdio: ['pipe', 'pipe', 'inherit'] });
const line = await new Promise((resolve, reject) => {
  readline.createInterface({ input: ours.stdout }).once('line', resolve);
  ours.once('exit', (code) => reject(new Error(`listener exited with ${code}`)));
});
const ourAddr = multiaddr(line.trim());
const dialer = await jsNode(false);
const ourTarget = { addr: ourAddr, id: line.trim().split('/p2p/')[1] };
const jsListener = await jsNode(true);
const jsAddr = jsListener.getMultiaddrs()[0];
await time('JS node -> JS listener', dialer, { addr: jsAddr, id: jsListener.peerId.toString() });
await time('JS node -> our listener', dialer, ourTarget);
await dialer.stop();
await jsListener.stop();
ours.stdin.end();
await new Promise((r) => ours.once('exit', r));
