// Reference timing for BM_GossipRelay of bench/pubsub_bench: the protocol's
// JavaScript gossipsub relaying the same messages (1 KiB of incompressible
// data in one snappy block, no signature, the consensus message id written
// with @noble/hashes and snappyjs) from one sender through one relay node
// to 8 mesh peers. All ten nodes run in this process over loopback TCP
// (Noise, mplex), so the figure is the whole path per message: the sender's
// publish, the relay's intake, id, validation and forwarding, and the eight
// receptions.
// Run from the repository:
//   node bench/pubsub_gossip_js.mjs [messages]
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
const { identify } = await load('@libp2p/identify/dist/src/index.js');
const { gossipsub } = await load('@libp2p/gossipsub/dist/src/index.js');
const { sha256 } = await load('@noble/hashes/sha2.js');
const SnappyJS = (await load('snappyjs/index.js')).default;

const kMessages = Number(process.argv[2] ?? 2000);
const kPeers = 8;
const kTopic = '/eth2/b5303f2a/beacon_block/ssz_snappy';
const kDomain = Uint8Array.of(1, 0, 0, 0);

// Phase0 topic: the domain and the decompressed data.
function msgIdFn(msg) {
  const data = SnappyJS.uncompress(msg.data, 10485760);
  const input = new Uint8Array(kDomain.length + data.length);
  input.set(kDomain);
  input.set(data, kDomain.length);
  return sha256(input).subarray(0, 20);
}

function noise1k(seed) {
  const out = new Uint8Array(1024);
  let x = (seed * 2654435761 + 1) >>> 0;
  for (let i = 0; i < out.length; ++i) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

const node = () =>
  createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: {
      identify: identify(),
      pubsub: gossipsub({
        globalSignaturePolicy: 'StrictNoSign',
        msgIdFn,
        D: 8, Dlo: 6, Dhi: 12,
        heartbeatInterval: 200,
        allowPublishToZeroTopicPeers: true,
        emitSelf: false,
      }),
    },
    // Nine dials from one address within a second.
    connectionManager: { inboundConnectionThreshold: 100, maxIncomingPendingConnections: 100 },
  });

const relay = await node();
const sender = await node();
const receivers = [];
for (let i = 0; i < kPeers; ++i) receivers.push(await node());
const all = [relay, sender, ...receivers];
for (const n of all) n.services.pubsub.subscribe(kTopic);
for (const n of [sender, ...receivers]) await n.dial(relay.getMultiaddrs()[0]);

const deadline = Date.now() + 20000;
while (relay.services.pubsub.getMeshPeers(kTopic).length < kPeers + 1) {
  if (Date.now() > deadline) throw new Error('the relay mesh did not form');
  await new Promise((r) => setTimeout(r, 100));
}

const payloads = [];
for (let i = 0; i < kMessages; ++i) payloads.push(SnappyJS.compress(noise1k(i + 1)));

let delivered = 0;
let finish;
const done = new Promise((r) => { finish = r; });
for (const r of receivers)
  r.services.pubsub.addEventListener('message', () => {
    if (++delivered === kMessages * kPeers) finish();
  });

const start = process.hrtime.bigint();
for (const p of payloads) await sender.services.pubsub.publish(kTopic, p);
await done;
const elapsedUs = Number(process.hrtime.bigint() - start) / 1000;
console.log(`js gossipsub relay/${kPeers}  ${(elapsedUs / kMessages).toFixed(1)} us per message ` +
            `(${kMessages} messages of 1 KiB, ${delivered} deliveries)`);
await Promise.all(all.map((n) => n.stop()));
process.exit(0);
