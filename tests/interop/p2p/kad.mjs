// The `kad` scenario: one to three nodes of the public protocol's own
// JavaScript node (TCP, Noise, mplex, identify, ping) with its Kademlia DHT
// in server mode on "/ipfs/kad/1.0.0", keeping loopback addresses (the
// pass-through peer mapper). Options: --nodes n (1 to 10, default 1). The
// nodes dial each other in a chain (node i dials node i-1) before the
// first line, so that node 0's table can learn the others; with --isolated
// they do not, and learn of each other only through the peers they are
// given.
//   -> {"peerId": <node 0>, "addrs": [...], "nodes": [{"peerId":..., "addrs":[...]}, ...]}
// Commands on standard input, one JSON object a line ("node" defaults to 0):
//   {"dial": "<multiaddr>/p2p/<id>", "node": i}   -> {"event":"dialed","remotePeer":...}
//   {"waitTable": n, "node": i}   waits until the node's routing table holds n peers
//     -> {"event":"table","size":n}
//   {"findNode": "<peer id>", "target": "<hex key>", "node": i}
//     one FIND_NODE request on a fresh stream to that peer, with the node's own codec
//     -> {"event":"findNode","type":n,"closer":[{"id":...,"addrs":[...]}]} | {"event":"error",...}
//   {"addPeer": "<peer id>", "node": i}   into the node's routing table -> {"event":"added","size":n}
//   {"put": "<hex key>", "value": "<hex>", "node": i}   the DHT's put (keys under "/svp/")
//     -> {"event":"put"}
//   {"get": "<hex key>", "node": i}   the DHT's get -> {"event":"get","value":<hex>|null}
//   {"getValue": "<peer id>", "key": "<hex key>", "node": i}   one GET_VALUE request
//     -> {"event":"getValue","value":<hex>|null}
//   {"provide": "<text>", "node": i}   the DHT's provide of the raw CID of sha2-256(text)
//     -> {"event":"provided","key":"<hex of the multihash>"}
//   {"getProviders": "<peer id>", "key": "<hex key>", "node": i}   one GET_PROVIDERS request
//     -> {"event":"providers","providers":[{"id":...,"addrs":[...]}]}
//   {"closest": "<hex key>", "node": i}   the DHT's getClosestPeers
//     -> {"event":"closest","peers":["<peer id>", ...]}
//   {"stop": true, "node": i}   stops the node -> {"event":"stopped"}
//   {"noKey": "<peer id>", "node": i}   a FIND_NODE without key: reports whether the
//     stream ended without any reply bytes
//     -> {"event":"noKey","replyBytes":n,"ended":bool}
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@libp2p/noise';
import { mplex } from '@libp2p/mplex';
import { identify } from '@libp2p/identify';
import { ping } from '@libp2p/ping';
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht';
import { generateKeyPair } from '@libp2p/crypto/keys';
import { peerIdFromString } from '@libp2p/peer-id';
import { multiaddr } from '@multiformats/multiaddr';
import { lpStream } from '@libp2p/utils';
import { Uint8ArrayList } from 'uint8arraylist';
import readline from 'node:readline';
import { base58btc } from 'multiformats/bases/base58';
import { CID } from 'multiformats/cid';
import { sha256 } from 'multiformats/hashes/sha2';
import { KadMessage, KadProtocol, FIND_NODE } from './kad_schema.mjs';

const hexOf = (b) => Buffer.from(b instanceof Uint8ArrayList ? b.subarray() : b).toString('hex');

async function makeNode(privateKey, deadlineMs) {
  return createLibp2p({
    privateKey,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: {
      identify: identify({ timeout: deadlineMs }),
      ping: ping(),
      dht: kadDHT({
        protocol: KadProtocol,
        clientMode: false,
        peerInfoMapper: passthroughMapper,
        allowQueryWithZeroPeers: true,
        // Test records under "/svp/": any value, the first one found.
        validators: { svp: async () => {} },
        selectors: { svp: () => 0 },
      }),
    },
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
}

const describePeers = (list) =>
  (list ?? []).map((p) => ({
    id: peerIdFromMultihashBytes(p.id),
    addrs: (p.addrs ?? []).map((a) => multiaddr(a).toString()),
  }));

function peerIdFromMultihashBytes(bytes) {
  // The peer id's text form is the base58btc of its multihash bytes.
  return base58btc.baseEncode(bytes);
}

async function request(node, peer, msg, deadlineMs) {
  const stream = await node.dialProtocol(peerIdFromString(peer), KadProtocol, {
    signal: AbortSignal.timeout(deadlineMs),
  });
  const lp = lpStream(stream, { maxDataLength: 4 << 20 });
  await lp.write(KadMessage.encode(KadMessage.create(msg)).finish());
  return { stream, lp };
}

export default async function kadScenario({ args, emit, deadlineMs, privateKey }) {
  // Listening first: the caller's standard input already flows.
  const lines = readline.createInterface({ input: process.stdin });
  const queued = [];
  let onLine = (line) => queued.push(line);
  lines.on('line', (line) => onLine(line));
  const i = args.indexOf('--nodes');
  const count = Math.min(10, Math.max(1, i < 0 ? 1 : Number(args[i + 1])));
  const nodes = [await makeNode(privateKey, deadlineMs)];
  for (let n = 1; n < count; n++) nodes.push(await makeNode(await generateKeyPair('secp256k1'), deadlineMs));
  if (!args.includes('--isolated')) {
    for (let n = 1; n < count; n++) await nodes[n].dial(nodes[n - 1].getMultiaddrs()[0]);
  }
  const info = (node) => ({
    peerId: node.peerId.toString(),
    addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()),
  });
  emit({ ...info(nodes[0]), nodes: nodes.map(info) });

  onLine = async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      const node = nodes[cmd.node ?? 0];
      if (cmd.dial) {
        const conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
        emit({ event: 'dialed', remotePeer: conn.remotePeer.toString() });
      } else if (cmd.waitTable !== undefined) {
        const table = node.services.dht.routingTable;
        while (table.size < cmd.waitTable) await new Promise((r) => setTimeout(r, 20));
        emit({ event: 'table', size: table.size });
      } else if (cmd.findNode) {
        const { stream, lp } = await request(
          node,
          cmd.findNode,
          { type: FIND_NODE, key: Buffer.from(cmd.target, 'hex') },
          deadlineMs,
        );
        const reply = KadMessage.decode((await lp.read()).subarray());
        await stream.close();
        emit({ event: 'findNode', type: reply.type, closer: describePeers(reply.closerPeers) });
      } else if (cmd.addPeer) {
        // Into the table without the table's own entry check, which pings
        // with a protocol the other side need not serve.
        // A check the node started on connecting (and that failed) may still
        // be pending: the add that joins it fails too, so it is repeated.
        const table = node.services.dht.routingTable;
        table.pingContact = async () => true;
        const peer = peerIdFromString(cmd.addPeer);
        for (let tries = 0; tries < 100 && (await table.find(peer)) == null; tries++) {
          if (tries > 0) await new Promise((r) => setTimeout(r, 20));
          await table.add(peer);
        }
        emit({ event: 'added', size: node.services.dht.routingTable.size });
      } else if (cmd.put) {
        for await (const e of node.services.dht.put(Buffer.from(cmd.put, 'hex'), Buffer.from(cmd.value, 'hex'), {
          signal: AbortSignal.timeout(deadlineMs),
        })) void e;
        emit({ event: 'put' });
      } else if (cmd.get) {
        let value = null;
        for await (const e of node.services.dht.get(Buffer.from(cmd.get, 'hex'), {
          signal: AbortSignal.timeout(deadlineMs),
        })) {
          if (e.name === 'VALUE' && value === null) value = hexOf(e.value);
        }
        emit({ event: 'get', value });
      } else if (cmd.getValue) {
        const { stream, lp } = await request(node, cmd.getValue, { type: 1, key: Buffer.from(cmd.key, 'hex') }, deadlineMs);
        const reply = KadMessage.decode((await lp.read()).subarray());
        await stream.close();
        emit({ event: 'getValue', value: reply.record?.value ? hexOf(reply.record.value) : null });
      } else if (cmd.provide) {
        const cid = CID.createV1(0x55, await sha256.digest(Buffer.from(cmd.provide, 'utf8')));
        for await (const e of node.services.dht.provide(cid, { signal: AbortSignal.timeout(deadlineMs) })) void e;
        emit({ event: 'provided', key: hexOf(cid.multihash.bytes) });
      } else if (cmd.getProviders) {
        const { stream, lp } = await request(node, cmd.getProviders, { type: 3, key: Buffer.from(cmd.key, 'hex') }, deadlineMs);
        const reply = KadMessage.decode((await lp.read()).subarray());
        await stream.close();
        emit({ event: 'providers', providers: describePeers(reply.providerPeers) });
      } else if (cmd.closest) {
        const peers = [];
        for await (const e of node.services.dht.getClosestPeers(Buffer.from(cmd.closest, 'hex'), {
          signal: AbortSignal.timeout(deadlineMs),
        })) {
          if (e.name === 'FINAL_PEER') peers.push(e.peer.id.toString());
        }
        emit({ event: 'closest', peers });
      } else if (cmd.stop) {
        await node.stop();
        emit({ event: 'stopped' });
      } else if (cmd.noKey) {
        const { stream } = await request(node, cmd.noKey, { type: FIND_NODE }, deadlineMs);
        let replyBytes = 0;
        let ended = false;
        try {
          for await (const chunk of stream) replyBytes += chunk.length ?? chunk.byteLength;
          ended = true;
        } catch {
          ended = true;
        }
        emit({ event: 'noKey', replyBytes, ended });
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  };
  queued.forEach((line) => onLine(line));
  lines.on('close', () => Promise.allSettled(nodes.map((n) => n.stop())).finally(() => process.exit(0)));
  // The first line is this scenario's own; the caller's never comes.
  await new Promise(() => {});
}
