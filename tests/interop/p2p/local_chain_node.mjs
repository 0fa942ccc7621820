// Scenario "local-chain" of p2p_peer.mjs: a consensus node of the proxy's
// local rig (local_chain.mjs). It serves the light-client objects that the
// rig's beacon REST server serves for anvil's blocks (buildLightClientData,
// electra context bytes on mainnet), over the four light-client protocols,
// together with what a connecting node asks first: status, metadata, ping
// and goodbye. A discovery v5 node on the same key answers lookups, so
// that a node bootstrapped from its record finds it.
//   node p2p_peer.mjs local-chain --anvil <url> --facts <file> [--enr-file <file>] [--lie <how>]
//        [--era fulu|pre-fulu] [--quota <n>] [--quota-window-ms <ms>] [--metadata-every-ms <ms>]
//        [--status-delay-ms <ms>]
//   --facts <file>     the rig's facts of the seeded chain (JSON), from which
//                      the objects are built anew
//   --enr-file <file>  the node record ("enr:..." and a newline) is appended
//                      to this bootstrap file
//   --lie header       the finality and optimistic updates name an execution
//                      block 1000 above the real one, with a hash of ours
//   --lie context      every object comes under the deneb digest, which is
//                      not in force at its epoch
//   --lie signature    every update (by range, finality, optimistic) carries
//                      a sync committee signature with one bit flipped
//   --era fulu         (the default) a client of the Fulu era: status v1 and
//                      v2, metadata v2 and v3, "cgc" in its record
//   --era pre-fulu     a client released before Fulu, as strict as those
//                      are: status v1 and metadata v2 only, no "cgc", its
//                      TCP and UDP ports below 256 (so that the record
//                      library writes them in two bytes), at most --quota
//                      (2) finality and --quota optimistic updates per peer
//                      in --quota-window-ms (12000) and "resource
//                      unavailable" beyond, its own status request to a
//                      peer that connects and a metadata request every
//                      --metadata-every-ms (30000), and a goodbye "Peer
//                      score is too low" (250) to a peer that fails one
//   --status-delay-ms  each status answer waits this long (a slow peer)
// First line: {"peerId","addrs","enr","trustedRoot","digest"}.
// -> {"event":"request","protocol":p,"peer":...} per light-client request served
// -> {"event":"rate-limited","protocol":p,"peer":...} per one refused for the quota
// -> {"event":"status","peer":...,"status":{...}} per status request read
// -> {"event":"asked","protocol":"status"|"metadata","peer":...,"ok":bool} per
//    request of ours
// -> {"event":"goodbye-sent","peer":...,"reason":n}
// -> {"event":"connected","peer":...} and {"event":"disconnected","peer":...}
import { multiaddr } from '@multiformats/multiaddr';
import { Discv5 } from '@chainsafe/discv5';
import { SignableENR } from '@chainsafe/enr';
import { ssz } from '@lodestar/types';
import fs from 'node:fs';
import { chunk, consensusPeerNode, firstChunk, readAll } from './reqresp.mjs';
import { createServer } from 'node:net';
import { createSocket } from 'node:dgram';
import {
  P, ids, MAINNET_GVR, MAINNET_EPOCHS, requestPayload, digester, item, respond, answerStatus, successChunk, rangeItems,
} from './lightclient.mjs';
import { buildLightClientData, FREEZE_SLOT, SLOTS } from '../local_chain.mjs';

const metadata = P + 'metadata/3/ssz_snappy';
const metadata2 = P + 'metadata/2/ssz_snappy';
const status1 = P + 'status/1/ssz_snappy';
const ping = P + 'ping/1/ssz_snappy';
const goodbye = P + 'goodbye/1/ssz_snappy';
// Mainnet's fork after electra, for the eth2 field of the record.
const NEXT_FORK = { version: '06000000', epoch: 411392n };
// Two attestation subnets, one sync-committee subnet, four custody groups.
const ATTNETS = Uint8Array.from([0x03, 0, 0, 0, 0, 0, 0, 0]);
const SYNCNETS = Uint8Array.from([0x01]);
const CUSTODY_GROUPS = 4;

// The rig's objects in their SSZ form, with the slot that picks their
// context bytes; with `lie` "header", the two updates of the latest header
// altered; with "signature", the signature of every update.
async function localChainData(anvilUrl, facts, lie) {
  const lc = await buildLightClientData(anvilUrl, facts);
  const enc = (kind, typeName, env, alter = (v) => v) => {
    const t = ssz[env.version][typeName];
    return item(kind, env.version, t.serialize(alter(t.fromJson(env.data))));
  };
  const badSignature = (v) => {
    if (lie !== 'signature') return v;
    v.syncAggregate.syncCommitteeSignature[5] ^= 0x01;
    return v;
  };
  const aheadOfChain = (v) => {
    if (lie !== 'header') return badSignature(v);
    v.attestedHeader.execution.blockNumber += 1000;
    v.attestedHeader.execution.blockHash = new Uint8Array(32).fill(0xab);
    return v;
  };
  return {
    trustedRoot: lc.trustedRoot,
    bootstrap: enc('bootstrap', 'LightClientBootstrap', lc.bootstrap),
    updates: lc.updates.map((u) => enc('update', 'LightClientUpdate', u, badSignature)),
    finality: enc('finality', 'LightClientFinalityUpdate', lc.finality, aheadOfChain),
    optimistic: enc('optimistic', 'LightClientOptimisticUpdate', lc.optimistic, aheadOfChain),
  };
}

// A loopback port below 256 that TCP (or UDP) can bind now.
async function lowPort(kind) {
  for (let tries = 0; tries < 200; tries++) {
    const port = 100 + Math.floor(Math.random() * 156);
    const free = await new Promise((resolve) => {
      if (kind === 'udp') {
        const s = createSocket('udp4');
        s.once('error', () => resolve(false));
        s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)));
      } else {
        const s = createServer();
        s.once('error', () => resolve(false));
        s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
      }
    });
    if (free) return port;
  }
  throw new Error(`no free ${kind} port below 256`);
}

// A request of ours to a connected peer: the body as one chunk (none when
// empty), the write side closed, the whole answer read; its first chunk.
async function ask(node, peer, protocol, body, deadlineMs) {
  const stream = await node.dialProtocol(peer, protocol, { signal: AbortSignal.timeout(deadlineMs) });
  const reading = readAll(stream);
  if (body.length > 0) stream.send(chunk(null, body));
  await stream.close();
  return firstChunk(await reading);
}

export async function localChainScenario({ privateKey, peerId, opt, emit, deadlineMs }) {
  const facts = JSON.parse(fs.readFileSync(opt('--facts'), 'utf8'));
  const lie = opt('--lie');
  const preFulu = opt('--era') === 'pre-fulu';
  const quota = Number(opt('--quota') ?? (preFulu ? 2 : Infinity));
  const quotaWindowMs = Number(opt('--quota-window-ms') ?? 12000);
  const metadataEveryMs = Number(opt('--metadata-every-ms') ?? 30000);
  const data = await localChainData(opt('--anvil'), facts, lie);
  const { digest, forkAt } = digester(MAINNET_GVR, MAINNET_EPOCHS);
  // The fork in force on the rig's clock, which stands at FREEZE_SLOT.
  const wallDigest = digest(forkAt(Math.floor(FREEZE_SLOT / 32)));

  const tcpPort = preFulu ? await lowPort('tcp') : 0;
  const udpPort = preFulu ? await lowPort('udp') : 0;
  const node = await consensusPeerNode({
    privateKey, deadlineMs, tcpPort, nodeInfo: { userAgent: preFulu ? 'js-pre-fulu-node/1.0' : 'js-local-chain-node/1.0' },
  });
  const answer = (name, reply) => respond(node, name, reply, emit);

  // The head of the light-client data as this node's head; nothing final.
  const ourStatus = { forkDigest: wallDigest, headSlot: SLOTS.latest, earliestAvailableSlot: SLOTS.bootstrap };
  await answerStatus(node, ourStatus, emit,
    (theirs, connection) => emit({ event: 'status', peer: connection.remotePeer.toString(), status: theirs }),
    preFulu ? [1] : [1, 2], Number(opt('--status-delay-ms') ?? 0));
  const ourMetadata = {
    seqNumber: 1n,
    attnets: ssz.fulu.Metadata.fields.attnets.deserialize(ATTNETS),
    syncnets: ssz.fulu.Metadata.fields.syncnets.deserialize(SYNCNETS),
    custodyGroupCount: CUSTODY_GROUPS,
  };
  if (!preFulu) await answer(metadata, () => [chunk(0, ssz.fulu.Metadata.serialize(ourMetadata))]);
  await answer(metadata2, () => [chunk(0, ssz.altair.Metadata.serialize(ourMetadata))]);
  await answer(ping, () => [chunk(0, ssz.phase0.Ping.serialize(1n))]);
  await answer(goodbye, () => []);

  // The quota of the two update kinds, per peer: the times of the answers
  // given within the window.
  const given = new Map();
  const withinQuota = (name, peer) => {
    if (name !== 'finality' && name !== 'optimistic') return true;
    const key = `${name} ${peer}`;
    const now = Date.now();
    const recent = (given.get(key) ?? []).filter((t) => now - t < quotaWindowMs);
    if (recent.length >= quota) {
      given.set(key, recent);
      return false;
    }
    recent.push(now);
    given.set(key, recent);
    return true;
  };
  const success = (it) =>
    successChunk(it.ssz, digest(lie === 'context' ? 'deneb' : forkAt(Math.floor(it.slot / 32))));
  const serve = (name, pick) =>
    answer(ids[name], (req, connection) => {
      const peer = connection.remotePeer.toString();
      if (!withinQuota(name, peer)) {
        emit({ event: 'rate-limited', protocol: name, peer });
        return [chunk(3, new TextEncoder().encode('rate limited'))];
      }
      emit({ event: 'request', protocol: name, peer });
      return pick(requestPayload(req)).map(success);
    });
  await serve('bootstrap', (root) =>
    Buffer.from(root).toString('hex') === data.trustedRoot.slice(2) ? [data.bootstrap] : []);
  await serve('range', (body) => rangeItems(data.updates, body));
  await serve('finality', () => [data.finality]);
  await serve('optimistic', () => [data.optimistic]);
  // A stricter, older client asks its peers too: their status when they
  // connect, their metadata now and then; a request that fails ends with
  // a goodbye for a low score.
  const farewell = async (peer, what) => {
    emit({ event: 'goodbye-sent', peer: peer.toString(), reason: 250, after: what });
    try {
      await ask(node, peer, goodbye, ssz.phase0.Goodbye.serialize(250n), deadlineMs);
    } catch {
      // The peer may be gone already.
    }
    await node.hangUp(peer).catch(() => {});
  };
  const askPeer = async (peer, protocol, body, type) => {
    let ok = false;
    try {
      const a = await ask(node, peer, protocol, body, 10000);
      ok = a.code === 0 && a.payload !== null && (type.deserialize(Buffer.from(a.payload, 'hex')), true);
    } catch {
      ok = false;
    }
    emit({ event: 'asked', protocol: protocol === status1 ? 'status' : 'metadata', peer: peer.toString(), ok });
    if (!ok) await farewell(peer, protocol);
    return ok;
  };
  const timers = new Map();
  node.addEventListener('peer:connect', (evt) => {
    const peer = evt.detail;
    emit({ event: 'connected', peer: peer.toString() });
    if (!preFulu) return;
    setTimeout(() => askPeer(peer, status1, ssz.phase0.Status.serialize({ ...ourStatus,
      finalizedRoot: new Uint8Array(32), finalizedEpoch: 0, headRoot: new Uint8Array(32) }), ssz.phase0.Status), 200);
    timers.set(peer.toString(), setInterval(() => askPeer(peer, metadata2, new Uint8Array(0), ssz.altair.Metadata),
      metadataEveryMs));
  });
  node.addEventListener('peer:disconnect', (evt) => {
    emit({ event: 'disconnected', peer: evt.detail.toString() });
    clearInterval(timers.get(evt.detail.toString()));
    timers.delete(evt.detail.toString());
  });

  const boundTcp = Number(node.getMultiaddrs()[0].getComponents().find((c) => c.name === 'tcp').value);
  const enr = SignableENR.createFromPrivateKey(privateKey);
  const discovery = Discv5.create({
    enr,
    privateKey,
    bindAddrs: { ip4: multiaddr(`/ip4/127.0.0.1/udp/${udpPort}`) },
    // The address is set below; votes of loopback peers must not move it.
    config: { enrUpdate: false },
  });
  await discovery.start();
  const forkId = new Uint8Array(16);
  forkId.set(wallDigest, 0);
  forkId.set(Buffer.from(NEXT_FORK.version, 'hex'), 4);
  new DataView(forkId.buffer).setBigUint64(8, NEXT_FORK.epoch, true);
  discovery.enr.ip = '127.0.0.1';
  discovery.enr.udp = discovery.sessionService.transport.ip4.socket.address().port;
  discovery.enr.tcp = boundTcp;
  discovery.enr.set('eth2', forkId);
  // The subnets and, from Fulu, the custody group count of the metadata: a
  // node looks for peers on the subnets it lacks and for the columns it
  // custodies.
  discovery.enr.set('attnets', ATTNETS);
  discovery.enr.set('syncnets', SYNCNETS);
  if (!preFulu) discovery.enr.set('cgc', Uint8Array.from([CUSTODY_GROUPS]));
  const text = discovery.enr.encodeTxt();
  if (opt('--enr-file')) fs.appendFileSync(opt('--enr-file'), text + '\n');

  emit({
    peerId: peerId.toString(),
    addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()),
    enr: text,
    trustedRoot: data.trustedRoot,
    digest: Buffer.from(wallDigest).toString('hex'),
  });
  const end = () => {
    for (const t of timers.values()) clearInterval(t);
    return Promise.allSettled([discovery.stop(), node.stop()]).finally(() => process.exit(0));
  };
  process.stdin.on('end', end);
  process.removeAllListeners('SIGTERM');
  process.on('SIGTERM', end);
  await new Promise(() => {});
}
