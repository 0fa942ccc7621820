// Circuit-relay scenario: JavaScript nodes with the circuit-relay v2
// transport (and, with --hop, a relay server), TCP, Noise, mplex and
// identify on loopback. Commands on standard input, one JSON event a line:
//   {"reserve": "<relay address with /p2p/>"}  node A listens through the
//       relay (reserves there); emits {"event":"reserved","addrs":[...]}
//   {"echo": "<circuit address>", "size": n, "chunk": c, "from": "a"|"b"}  that node
//       (B by default) dials it and
//       echoes n bytes on "/echo/1.0.0" in chunks; emits {"event":"echo",...}
// Both nodes serve "/echo/1.0.0", also on limited (relayed) connections.
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@libp2p/noise';
import { mplex } from '@libp2p/mplex';
import { identify } from '@libp2p/identify';
import { circuitRelayTransport, circuitRelayServer } from '@libp2p/circuit-relay-v2';
import { multiaddr } from '@multiformats/multiaddr';
import { generateKeyPair } from '@libp2p/crypto/keys';
import readline from 'node:readline';

const payload = (n) => {
  const p = new Uint8Array(n);
  for (let j = 0; j < n; j++) p[j] = (7 * j + n) & 0xff;
  return p;
};

async function echoHandler(stream) {
  // Echo each chunk as it comes, until the remote end finishes.
  for await (const chunk of stream) {
    const bytes = chunk.subarray ? chunk.subarray() : chunk;
    if (!stream.send(bytes)) await stream.onDrain?.();
  }
  await stream.close();
}

async function makeNode({ listen = [], hop = false }) {
  const services = { identify: identify() };
  if (hop) services.relay = circuitRelayServer({ reservations: { applyDefaultLimit: false } });
  const node = await createLibp2p({
    privateKey: await generateKeyPair('secp256k1'),
    addresses: { listen },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services,
  });
  await node.handle('/echo/1.0.0', echoHandler, { runOnLimitedConnection: true });
  return node;
}

async function echoThrough(node, address, size, chunk) {
  const stream = await node.dialProtocol(multiaddr(address), '/echo/1.0.0', { runOnLimitedConnection: true });
  const data = payload(size);
  const got = [];
  let received = 0;
  const reader = (async () => {
    for await (const c of stream) {
      const b = c.subarray ? c.subarray() : c;
      got.push(Buffer.from(b));
      received += b.length;
      if (received >= size) break;
    }
  })();
  for (let off = 0; off < size; off += chunk) {
    if (!stream.send(data.subarray(off, Math.min(size, off + chunk)))) await stream.onDrain?.();
  }
  try {
    await reader;
  } catch (err) {
    return { equal: false, received, error: err.message };
  }
  const all = Buffer.concat(got);
  await stream.close().catch(() => {});
  return { equal: all.length === size && Buffer.compare(all.subarray(0, size), Buffer.from(data)) === 0, received };
}

export async function relayScenario({ emit, opt, args }) {
  const hop = args.includes('--hop');
  const b = await makeNode({ listen: ['/ip4/127.0.0.1/tcp/0'], hop });
  let a = null;
  emit({
    event: 'ready',
    peerId: b.peerId.toString(),
    addrs: b.getMultiaddrs().map((m) => m.toString()),
  });
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.reserve) {
        a = await makeNode({ listen: ['/ip4/127.0.0.1/tcp/0', `${cmd.reserve}/p2p-circuit`] });
        const circuit = () => a.getMultiaddrs().filter((m) => m.toString().includes('/p2p-circuit'));
        for (let i = 0; i < 200 && circuit().length === 0; i++) await new Promise((r) => setTimeout(r, 50));
        emit({ event: 'reserved', peerId: a.peerId.toString(), addrs: circuit().map((m) => m.toString()) });
      } else if (cmd.echo) {
        const r = await echoThrough(cmd.from === 'a' ? a : b, cmd.echo, cmd.size, cmd.chunk ?? 16384);
        emit({ event: 'echo', ...r });
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => Promise.all([b.stop(), a?.stop()]).finally(() => process.exit(0)));
  return b;
}
