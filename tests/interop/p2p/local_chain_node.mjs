// Scenario "local-chain" of p2p_peer.mjs: a consensus node of the proxy's
// local rig (local_chain.mjs). It serves the light-client objects that the
// rig's beacon REST server serves for anvil's blocks (buildLightClientData,
// electra context bytes on mainnet), over the four light-client protocols,
// together with what a connecting node asks first: status, metadata, ping
// and goodbye. A discovery v5 node on the same key answers lookups, so
// that a node bootstrapped from its record finds it.
//   node p2p_peer.mjs local-chain (--anvil <url> --facts <file> | --beacon <url> --network <dir>)
//        [--enr-file <file>] [--lie <how>] [--era fulu|pre-fulu] [--rate-limit-multiplier <m>]
//        [--quota <n>] [--quota-window-ms <ms>]
//        [--metadata-every-ms <ms>] [--ping-every-ms <ms>] [--status-delay-ms <ms>]
//   --facts <file>     the rig's facts of the seeded chain (JSON), from which
//                      the objects are built anew
//   --beacon <url>     a live chain instead (local_chain.mjs startLiveChain):
//                      every answer carries the objects its beacon server
//                      serves at that moment, so the node's updates advance
//                      with the chain; --network is the chain's network
//                      directory (config.yaml, genesis.ssz), from which the
//                      fork digests (and the record's next fork) come, the
//                      digest of the wall clock's epoch in the status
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
//   Either era serves every protocol under the request quotas of a stock
//   node of a widely used TypeScript client (rate_limit.mjs), per peer,
//   and answers a request over its quota with code 2 (ServerError) and
//   "REQUEST_ERROR_RATE_LIMITED", as that client does:
//   --rate-limit-multiplier  that client's option: each quota times m (1,
//                      its default; 0: no limits)
//   --quota <n>        n finality and n optimistic updates per peer in
//                      --quota-window-ms (12000) in place of that client's
//                      2 in 12 s; 0 refuses every update (a rate limit
//                      that never lifts)
//   --era pre-fulu     a client released before Fulu, as strict as those
//                      are: status v1 and metadata v2 only, no "cgc", its
//                      TCP and UDP ports below 256 (so that the record
//                      library writes them in two bytes), its own status request to a
//                      peer that connects and a metadata request every
//                      --metadata-every-ms (30000), a ping every
//                      --ping-every-ms (15000), and a goodbye "Peer score
//                      is too low" (250) to a peer that fails one
//   --status-delay-ms  each status answer waits this long, and a pre-Fulu
//                      node's own status request comes as much later: a
//                      slow peer, whose status a peer learns that late
// First line: {"peerId","addrs","enr","trustedRoot","digest"}.
// -> {"event":"request","protocol":p,"peer":...} per light-client request served
// -> {"event":"rate-limited","protocol":p,"peer":...} per one refused for the quota
// -> {"event":"status","peer":...,"status":{...}} per status request read
// -> {"event":"asked","protocol":"status"|"metadata"|"ping","peer":...,"ok":bool} per
//    request of ours
// -> {"event":"goodbye-sent","peer":...,"reason":n}
// -> {"event":"goodbye-received","peer":...,"reason":n} per goodbye of a peer
// -> {"event":"connected","peer":...} and {"event":"disconnected","peer":...}
import { multiaddr } from '@multiformats/multiaddr';
import { Discv5 } from '@chainsafe/discv5';
import { SignableENR } from '@chainsafe/enr';
import { ssz } from '@lodestar/types';
import fs from 'node:fs';
import path from 'node:path';
import { createBeaconConfig, chainConfigFromJson } from '@lodestar/config';
import { chainConfig as mainnetChainConfig } from '@lodestar/config/default';
import { chunk, consensusPeerNode, firstChunk, readAll } from './reqresp.mjs';
import { createServer } from 'node:net';
import { createSocket } from 'node:dgram';
import {
  P, ids, MAINNET_GVR, MAINNET_EPOCHS, requestPayload, digester, item, respond, answerStatus, successChunk, rangeItems,
} from './lightclient.mjs';
import { buildLightClientData, FREEZE_SLOT, SLOTS } from '../local_chain.mjs';
import { stockRateLimiter, RATE_LIMITED_CODE, RATE_LIMITED_TEXT } from './rate_limit.mjs';

const metadata = P + 'metadata/3/ssz_snappy';
const metadata2 = P + 'metadata/2/ssz_snappy';
const status1 = P + 'status/1/ssz_snappy';
const ping = P + 'ping/1/ssz_snappy';
const goodbye = P + 'goodbye/1/ssz_snappy';
// Two attestation subnets, one sync-committee subnet, four custody groups.
const ATTNETS = Uint8Array.from([0x03, 0, 0, 0, 0, 0, 0, 0]);
const SYNCNETS = Uint8Array.from([0x01]);
const CUSTODY_GROUPS = 4;

// The rig's light-client objects (their beacon-API JSON) in their SSZ
// form, with the slot that picks their context bytes; with `lie` "header",
// the two updates of the latest header altered; with "signature", the
// signature of every update.
function encodeObjects(lc, lie) {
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
    bootstrap: lc.bootstrap && enc('bootstrap', 'LightClientBootstrap', lc.bootstrap),
    updates: lc.updates?.map((u) => enc('update', 'LightClientUpdate', u, badSignature)),
    finality: lc.finality && enc('finality', 'LightClientFinalityUpdate', lc.finality, aheadOfChain),
    optimistic: lc.optimistic && enc('optimistic', 'LightClientOptimisticUpdate', lc.optimistic, aheadOfChain),
  };
}

// The frozen chain's objects, made once: every kind at any time.
async function frozenSource(anvilUrl, facts, lie) {
  const data = encodeObjects(await buildLightClientData(anvilUrl, facts), lie);
  const { digest, forkAt } = digester(MAINNET_GVR, MAINNET_EPOCHS);
  // The rig's clock stands at FREEZE_SLOT.
  const epochDigest = (epoch) => digest(forkAt(epoch));
  return {
    trustedRoot: data.trustedRoot,
    get: async () => data,
    epochDigest,
    denebDigest: digest('deneb'),
    wallEpoch: () => Math.floor(FREEZE_SLOT / 32),
    // The head of the light-client data as this node's head; nothing final.
    status: async () => ({ forkDigest: epochDigest(Math.floor(FREEZE_SLOT / 32)), headSlot: SLOTS.latest,
      earliestAvailableSlot: SLOTS.bootstrap }),
    nextFork: { version: Buffer.from('06000000', 'hex'), epoch: 411392n },  // mainnet's fork after electra
  };
}

// A network directory's chain configuration (config.yaml, one "KEY: value"
// a line) and genesis (time and validators root, the first fields of
// genesis.ssz), as a consensus client reads them.
function readNetwork(dir) {
  const json = {};
  for (const line of fs.readFileSync(path.join(dir, 'config.yaml'), 'utf8').split('\n')) {
    const m = /^([A-Z0-9_]+):\s*'?([^'#]*?)'?\s*$/.exec(line);
    if (m) json[m[1]] = m[2];
  }
  const genesis = fs.readFileSync(path.join(dir, 'genesis.ssz'));
  const genesisTime = Number(genesis.readBigUInt64LE(0));
  const gvr = Uint8Array.from(genesis.subarray(8, 40));
  // A network without a blob schedule has none: not mainnet's.
  const config = createBeaconConfig({ ...mainnetChainConfig, BLOB_SCHEDULE: [], ...chainConfigFromJson(json) }, gvr);
  return { config, genesisTime };
}

// A live chain's objects: each answer asks the chain's beacon server for
// what it serves at that moment, so that the updates advance with the
// chain; the fork digests are the network's (a fork after electra mixes its
// blob parameters in, as the network's config says).
function liveSource(beaconUrl, networkDir, lie) {
  const { config, genesisTime } = readNetwork(networkDir);
  const wallEpoch = () => Math.floor((Date.now() / 1000 - genesisTime) / config.SECONDS_PER_SLOT / 32);
  const epochDigest = (epoch) => config.forkBoundary2ForkDigest(config.getForkBoundaryAtEpoch(epoch));
  const fetchJson = async (p) => {
    const r = await fetch(beaconUrl + p, { signal: AbortSignal.timeout(10000) });
    if (r.status !== 200) return null;
    return r.json();
  };
  let trustedRoot;
  const get = async (kind, body) => {
    const lc = { trustedRoot };
    if (kind === 'bootstrap') lc.bootstrap = await fetchJson('/eth/v1/beacon/light_client/bootstrap/' + trustedRoot);
    if (kind === 'range' && body.length >= 16) {
      const v = new DataView(body.buffer, body.byteOffset, body.byteLength);
      lc.updates = await fetchJson(`/eth/v1/beacon/light_client/updates?start_period=${v.getBigUint64(0, true)}` +
        `&count=${v.getBigUint64(8, true)}`);
    }
    if (kind === 'finality') lc.finality = await fetchJson('/eth/v1/beacon/light_client/finality_update');
    if (kind === 'optimistic') lc.optimistic = await fetchJson('/eth/v1/beacon/light_client/optimistic_update');
    return encodeObjects(lc, lie);
  };
  const beaconRoot = (h) => ssz.phase0.BeaconBlockHeader.hashTreeRoot(h.beacon);
  // Its head and its finalized checkpoint, as a node that follows the
  // chain says them.
  const status = async () => {
    const fin = await fetchJson('/eth/v1/beacon/light_client/finality_update');
    const head = ssz.electra.LightClientFinalityUpdate.fromJson(fin.data);
    const finalizedEpoch = Math.ceil(head.finalizedHeader.beacon.slot / 32);
    return { forkDigest: epochDigest(wallEpoch()), finalizedRoot: beaconRoot(head.finalizedHeader), finalizedEpoch,
      headRoot: beaconRoot(head.attestedHeader), headSlot: head.attestedHeader.beacon.slot,
      earliestAvailableSlot: 0 };
  };
  const current = config.getForkBoundaryAtEpoch(wallEpoch());
  const next = config.forkBoundariesAscendingEpochOrder.find((b) => b.epoch > wallEpoch() && Number.isFinite(b.epoch));
  return {
    init: async () => {
      const r = await fetchJson('/eth/v1/beacon/headers/finalized');
      trustedRoot = r.data.root;
    },
    get trustedRoot() { return trustedRoot; },
    get,
    epochDigest,
    denebDigest: config.forkBoundary2ForkDigest({ fork: 'deneb', epoch: config.DENEB_FORK_EPOCH }),
    wallEpoch,
    status,
    // No fork ahead: the current version and the far future, as the
    // record's rules say.
    nextFork: next ? { version: config.forks[next.fork].version, epoch: BigInt(next.epoch) }
      : { version: config.forks[current.fork].version, epoch: 2n ** 64n - 1n },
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
  const lie = opt('--lie');
  const preFulu = opt('--era') === 'pre-fulu';
  const updateQuota = opt('--quota') === undefined ? {}
    : { quota: Number(opt('--quota')), quotaTimeMs: Number(opt('--quota-window-ms') ?? 12000) };
  const limiter = stockRateLimiter(Number(opt('--rate-limit-multiplier') ?? 1),
    opt('--quota') === undefined ? {} : { finality: updateQuota, optimistic: updateQuota });
  const metadataEveryMs = Number(opt('--metadata-every-ms') ?? 30000);
  const pingEveryMs = Number(opt('--ping-every-ms') ?? 15000);
  const source = opt('--beacon') ? liveSource(opt('--beacon'), opt('--network'), lie)
    : await frozenSource(opt('--anvil'), JSON.parse(fs.readFileSync(opt('--facts'), 'utf8')), lie);
  await source.init?.();
  // The fork in force on the wall clock when the node starts.
  const wallDigest = source.epochDigest(source.wallEpoch());

  const tcpPort = preFulu ? await lowPort('tcp') : 0;
  const udpPort = preFulu ? await lowPort('udp') : 0;
  const node = await consensusPeerNode({
    privateKey, deadlineMs, tcpPort, nodeInfo: { userAgent: preFulu ? 'js-pre-fulu-node/1.0' : 'js-local-chain-node/1.0' },
  });
  // A request over its quota, answered as that client does; null when
  // within it. `count`: the tokens it costs (an updates-by-range request's
  // count).
  const overQuota = (name, connection, count = 1) => {
    const peer = connection.remotePeer.toString();
    if (limiter.allows(name, peer, count)) return null;
    emit({ event: 'rate-limited', protocol: name, peer });
    return [chunk(RATE_LIMITED_CODE, new TextEncoder().encode(RATE_LIMITED_TEXT))];
  };
  const answer = (name, reply, limitName) =>
    respond(node, name, (req, connection) => overQuota(limitName, connection) ?? reply(req, connection), emit);

  const statusDelayMs = Number(opt('--status-delay-ms') ?? 0);
  await answerStatus(node, source.status, emit,
    (theirs, connection) => emit({ event: 'status', peer: connection.remotePeer.toString(), status: theirs }),
    preFulu ? [1] : [1, 2], statusDelayMs, (req, connection) => overQuota('status', connection));
  const ourMetadata = {
    seqNumber: 1n,
    attnets: ssz.fulu.Metadata.fields.attnets.deserialize(ATTNETS),
    syncnets: ssz.fulu.Metadata.fields.syncnets.deserialize(SYNCNETS),
    custodyGroupCount: CUSTODY_GROUPS,
  };
  if (!preFulu) await answer(metadata, () => [chunk(0, ssz.fulu.Metadata.serialize(ourMetadata))], 'metadata');
  await answer(metadata2, () => [chunk(0, ssz.altair.Metadata.serialize(ourMetadata))], 'metadata');
  await answer(ping, () => [chunk(0, ssz.phase0.Ping.serialize(1n))], 'ping');
  await answer(goodbye, (req, connection) => {
    const body = requestPayload(req);
    const reason = body.length === 8 ? Number(Buffer.from(body).readBigUInt64LE(0)) : null;
    emit({ event: 'goodbye-received', peer: connection.remotePeer.toString(), reason });
    return [];
  }, 'goodbye');

  const success = (it) =>
    successChunk(it.ssz, lie === 'context' ? source.denebDigest : source.epochDigest(Math.floor(it.slot / 32)));
  const rangeCount = (body) =>
    body.length >= 16 ? Number(new DataView(body.buffer, body.byteOffset, body.byteLength).getBigUint64(8, true)) : 1;
  const serve = (name, pick) =>
    respond(node, ids[name], async (req, connection) => {
      const peer = connection.remotePeer.toString();
      const body = requestPayload(req);
      const refusal = overQuota(name, connection, name === 'range' ? Math.min(rangeCount(body), 2 ** 31) : 1);
      if (refusal) return refusal;
      emit({ event: 'request', protocol: name, peer });
      return pick(body, await source.get(name, body)).filter((it) => it).map(success);
    }, emit);
  await serve('bootstrap', (root, data) =>
    Buffer.from(root).toString('hex') === data.trustedRoot.slice(2) ? [data.bootstrap] : []);
  await serve('range', (body, data) => rangeItems(data.updates ?? [], body));
  await serve('finality', (_, data) => [data.finality]);
  await serve('optimistic', (_, data) => [data.optimistic]);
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
    emit({ event: 'asked', protocol: { [status1]: 'status', [ping]: 'ping' }[protocol] ?? 'metadata', peer: peer.toString(),
      ok });
    if (!ok) await farewell(peer, protocol);
    return ok;
  };
  const timers = new Map();
  node.addEventListener('peer:connect', (evt) => {
    const peer = evt.detail;
    emit({ event: 'connected', peer: peer.toString() });
    if (!preFulu) return;
    // Our own status comes from the chain's beacon server: a node whose
    // source fails a moment asks nothing then, it does not fall over.
    setTimeout(async () => {
      let ours;
      try {
        ours = await source.status();
      } catch (err) {
        emit({ event: 'error', message: `no status of ours: ${err.message}` });
        return;
      }
      await askPeer(peer, status1, ssz.phase0.Status.serialize({ finalizedRoot: new Uint8Array(32),
        finalizedEpoch: 0, headRoot: new Uint8Array(32), ...ours }), ssz.phase0.Status);
    }, 200 + statusDelayMs);
    timers.set(peer.toString(), [
      setInterval(() => askPeer(peer, metadata2, new Uint8Array(0), ssz.altair.Metadata), metadataEveryMs),
      setInterval(() => askPeer(peer, ping, ssz.phase0.Ping.serialize(1n), ssz.phase0.Ping), pingEveryMs)]);
  });
  node.addEventListener('peer:disconnect', (evt) => {
    emit({ event: 'disconnected', peer: evt.detail.toString() });
    for (const t of timers.get(evt.detail.toString()) ?? []) clearInterval(t);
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
  forkId.set(source.nextFork.version, 4);
  new DataView(forkId.buffer).setBigUint64(8, source.nextFork.epoch, true);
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
    trustedRoot: source.trustedRoot,
    digest: Buffer.from(wallDigest).toString('hex'),
  });
  const end = () => {
    for (const t of [...timers.values()].flat()) clearInterval(t);
    return Promise.allSettled([discovery.stop(), node.stop()]).finally(() => process.exit(0));
  };
  process.stdin.on('end', end);
  process.removeAllListeners('SIGTERM');
  process.on('SIGTERM', end);
  await new Promise(() => {});
}
