// Scenario "local-chain" of p2p_peer.mjs: a consensus node of the proxy's
// local rig (local_chain.mjs). It serves the light-client objects that the
// rig's beacon REST server serves for anvil's blocks (buildLightClientData,
// electra context bytes on mainnet), over the four light-client protocols,
// together with what a connecting node asks first: status v2, metadata v3,
// ping and goodbye. A discovery v5 node on the same key answers lookups, so
// that a node bootstrapped from its record finds it.
//   node p2p_peer.mjs local-chain --anvil <url> --facts <file> [--enr-file <file>] [--lie <how>]
//   --facts <file>     the rig's facts of the seeded chain (JSON), from which
//                      the objects are built anew
//   --enr-file <file>  the node record ("enr:..." and a newline) is appended
//                      to this bootstrap file
//   --lie header       the finality and optimistic updates name an execution
//                      block 1000 above the real one, with a hash of ours
//   --lie context      every object comes under the deneb digest, which is
//                      not in force at its epoch
// First line: {"peerId","addrs","enr","trustedRoot","digest"}.
// -> {"event":"request","protocol":p} per light-client request served
// -> {"event":"status","peer":...,"status":{...}} per status request read
// -> {"event":"connected","peer":...} and {"event":"disconnected","peer":...}
import { multiaddr } from '@multiformats/multiaddr';
import { Discv5 } from '@chainsafe/discv5';
import { SignableENR } from '@chainsafe/enr';
import { ssz } from '@lodestar/types';
import fs from 'node:fs';
import { chunk, consensusPeerNode } from './reqresp.mjs';
import {
  P, ids, MAINNET_GVR, MAINNET_EPOCHS, requestPayload, digester, item, respond, answerStatus, successChunk, rangeItems,
} from './lightclient.mjs';
import { buildLightClientData, FREEZE_SLOT, SLOTS } from '../local_chain.mjs';

const metadata = P + 'metadata/3/ssz_snappy';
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
// altered.
async function localChainData(anvilUrl, facts, lie) {
  const lc = await buildLightClientData(anvilUrl, facts);
  const enc = (kind, typeName, env, alter = (v) => v) => {
    const t = ssz[env.version][typeName];
    return item(kind, env.version, t.serialize(alter(t.fromJson(env.data))));
  };
  const aheadOfChain = (v) => {
    if (lie !== 'header') return v;
    v.attestedHeader.execution.blockNumber += 1000;
    v.attestedHeader.execution.blockHash = new Uint8Array(32).fill(0xab);
    return v;
  };
  return {
    trustedRoot: lc.trustedRoot,
    bootstrap: enc('bootstrap', 'LightClientBootstrap', lc.bootstrap),
    updates: lc.updates.map((u) => enc('update', 'LightClientUpdate', u)),
    finality: enc('finality', 'LightClientFinalityUpdate', lc.finality, aheadOfChain),
    optimistic: enc('optimistic', 'LightClientOptimisticUpdate', lc.optimistic, aheadOfChain),
  };
}

export async function localChainScenario({ privateKey, peerId, opt, emit, deadlineMs }) {
  const facts = JSON.parse(fs.readFileSync(opt('--facts'), 'utf8'));
  const lie = opt('--lie');
  const data = await localChainData(opt('--anvil'), facts, lie);
  const { digest, forkAt } = digester(MAINNET_GVR, MAINNET_EPOCHS);
  // The fork in force on the rig's clock, which stands at FREEZE_SLOT.
  const wallDigest = digest(forkAt(Math.floor(FREEZE_SLOT / 32)));

  const node = await consensusPeerNode({ privateKey, deadlineMs, nodeInfo: { userAgent: 'js-local-chain-node/1.0' } });
  const answer = (name, reply) => respond(node, name, reply, emit);

  // The head of the light-client data as this node's head; nothing final.
  await answerStatus(node, { forkDigest: wallDigest, headSlot: SLOTS.latest, earliestAvailableSlot: SLOTS.bootstrap },
    emit, (theirs, connection) => emit({ event: 'status', peer: connection.remotePeer.toString(), status: theirs }));
  const ourMetadata = ssz.fulu.Metadata.serialize({
    seqNumber: 1n,
    attnets: ssz.fulu.Metadata.fields.attnets.deserialize(ATTNETS),
    syncnets: ssz.fulu.Metadata.fields.syncnets.deserialize(SYNCNETS),
    custodyGroupCount: CUSTODY_GROUPS,
  });
  await answer(metadata, () => [chunk(0, ourMetadata)]);
  await answer(ping, () => [chunk(0, ssz.phase0.Ping.serialize(1n))]);
  await answer(goodbye, () => []);

  const success = (it) =>
    successChunk(it.ssz, digest(lie === 'context' ? 'deneb' : forkAt(Math.floor(it.slot / 32))));
  const serve = (name, pick) =>
    answer(ids[name], (req) => {
      emit({ event: 'request', protocol: name });
      return pick(requestPayload(req)).map(success);
    });
  await serve('bootstrap', (root) =>
    Buffer.from(root).toString('hex') === data.trustedRoot.slice(2) ? [data.bootstrap] : []);
  await serve('range', (body) => rangeItems(data.updates, body));
  await serve('finality', () => [data.finality]);
  await serve('optimistic', () => [data.optimistic]);
  node.addEventListener('peer:connect', (evt) => emit({ event: 'connected', peer: evt.detail.toString() }));
  node.addEventListener('peer:disconnect', (evt) => emit({ event: 'disconnected', peer: evt.detail.toString() }));

  const tcpPort = Number(node.getMultiaddrs()[0].getComponents().find((c) => c.name === 'tcp').value);
  const enr = SignableENR.createFromPrivateKey(privateKey);
  const discovery = Discv5.create({
    enr,
    privateKey,
    bindAddrs: { ip4: multiaddr('/ip4/127.0.0.1/udp/0') },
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
  discovery.enr.tcp = tcpPort;
  discovery.enr.set('eth2', forkId);
  // The subnets and the custody group count of the metadata: a node looks
  // for peers on the subnets it lacks and for the columns it custodies.
  discovery.enr.set('attnets', ATTNETS);
  discovery.enr.set('syncnets', SYNCNETS);
  discovery.enr.set('cgc', Uint8Array.from([CUSTODY_GROUPS]));
  const text = discovery.enr.encodeTxt();
  if (opt('--enr-file')) fs.appendFileSync(opt('--enr-file'), text + '\n');

  emit({
    peerId: peerId.toString(),
    addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()),
    enr: text,
    trustedRoot: data.trustedRoot,
    digest: Buffer.from(wallDigest).toString('hex'),
  });
  const end = () => Promise.allSettled([discovery.stop(), node.stop()]).finally(() => process.exit(0));
  process.stdin.on('end', end);
  process.removeAllListeners('SIGTERM');
  process.on('SIGTERM', end);
  await new Promise(() => {});
}
