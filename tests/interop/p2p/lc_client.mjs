// Scenario "lc-client" of p2p_peer.mjs: a light-client requester on the
// protocol's own node (TCP, Noise, mplex, identify) that dials a consensus
// node, answers its status/2 request, and sends it the light-client
// requests given on standard input, one at a time. Every answer is read
// whole and decoded with @lodestar/types under the fork its context bytes
// name (digests computed here with @chainsafe/ssz from --gvr and the
// mainnet fork versions). With LODESTAR_PRESET=minimal in the environment
// (read by @lodestar/params when first imported) the types, the slot
// arithmetic and the fork versions (0x0N000001) are the minimal preset's.
//   node p2p_peer.mjs lc-client --gvr <hex> --status-digest <hex> [--status-root <hex>]
//                     [--fork-epochs <json>]
//   --fork-epochs     the chain's fork epochs, e.g. {"altair":0} (a fork not
//                     named never comes); default the mainnet ones
//   --status-digest, --status-root: the status it answers, as a node with
//                     nothing finalized past genesis
// Commands on standard input, one JSON object a line:
//   {"dial": "<multiaddr>/p2p/<id>"}  -> {"event":"dialed","remotePeer":...}
//     (requests wait until the node's status request has been answered:
//      -> {"event":"status"})
//   {"request": "bootstrap", "root": "<hex>"}
//   {"request": "range", "start": n, "count": n}   (numbers or decimal texts)
//   {"request": "finality"} | {"request": "optimistic"}
//   -> {"event":"answer","request":r,"chunks":[chunk...]} where a chunk is
//      {"code":0,"context":hex,"fork":f,"ssz":hex,"root":hex,"slot":n}
//        ssz: the decoded object serialized again; root: hash_tree_root of
//        its (attested) beacon header; fork null when the context bytes name
//        no fork here (ssz and root then absent)
//        verified: checks computed here, independent of the node's own
//        light-client core (Merkle branches with
//        @chainsafe/persistent-merkle-tree, the signature with
//        @chainsafe/blst):
//          committeeBranch      bootstrap: current sync committee against
//                               the header's state root
//          nextCommitteeBranch  update: next sync committee against the
//                               attested state root (absent when its
//                               branch is all zeros and the committee
//                               empty; false when only the branch is)
//          finalityBranch       the finalized header's root (zero for a
//                               genesis-slot header) against the attested
//                               state root (absent or false the same way)
//          executionBranch, attestedExecutionBranch,
//          finalizedExecutionBranch
//                               capella+ data: the execution header against
//                               the body root (before the capella epoch:
//                               an empty header and a zero branch); the
//                               finalized one only with a finality branch
//                               and past the genesis slot
//          signature            true/false: the sync aggregate over the
//                               attested header's signing root (domain of
//                               the fork at the signature slot's previous
//                               slot) by the participants of the committee
//                               of the signature slot's period, known from
//                               an earlier bootstrap whose branches held or
//                               an earlier update whose branches and
//                               signature did;
//                               "absent" for the point at infinity, "no
//                               committee" when none is known
//      or {"code":c,"error":text} for an error chunk
// Like every scenario it ends on SIGTERM, at the end of its input, or at
// the hard deadline of p2p_peer.mjs.
import { multiaddr } from '@multiformats/multiaddr';
import { ACTIVE_PRESET, EPOCHS_PER_SYNC_COMMITTEE_PERIOD, SLOTS_PER_EPOCH } from '@lodestar/params';
import { ssz } from '@lodestar/types';
import { ContainerType, ByteVectorType } from '@chainsafe/ssz';
import { createNodeFromProof, ProofType } from '@chainsafe/persistent-merkle-tree';
import * as blst from '@chainsafe/blst';
import readline from 'node:readline';
import { chunk, readAll, consensusPeerNode, streamLimits, unframedAt } from './reqresp.mjs';
import { ids, VERSIONS, MAINNET_EPOCHS, digester, answerStatus, statusOfOptions } from './lightclient.mjs';

const hex = (b) => Buffer.from(b).toString('hex');
const fromHex = (h) => Uint8Array.from(Buffer.from((h ?? '').replace(/^0x/, ''), 'hex'));
// The light-client data fork of each consensus fork.
const LC_FORK = { altair: 'altair', bellatrix: 'altair', capella: 'capella', deneb: 'deneb', electra: 'electra' };
const TYPES = { bootstrap: 'LightClientBootstrap', range: 'LightClientUpdate', finality: 'LightClientFinalityUpdate', optimistic: 'LightClientOptimisticUpdate' };

// The preset of the committees decoded here: mainnet's 512 members, or the
// minimal preset's 32 with its own fork versions.
const SLOTS_PER_PERIOD = SLOTS_PER_EPOCH * EPOCHS_PER_SYNC_COMMITTEE_PERIOD;
const versionOf = (fork) => (ACTIVE_PRESET === 'minimal' ? VERSIONS[fork].slice(0, 6) + '01' : VERSIONS[fork]);
// Generalized indices in the beacon state and block body; electra's state
// has more fields, so its state indices sit one level deeper.
const GINDEX = {
  pre: { current: 54, next: 55, finalized: 105 },
  electra: { current: 86, next: 87, finalized: 169 },
};
const EXECUTION_PAYLOAD_GINDEX = 25;
const DOMAIN_SYNC_COMMITTEE = Uint8Array.from([7, 0, 0, 0]);
const INFINITY = Uint8Array.from([0xc0, ...new Uint8Array(95)]);
const SigningData = new ContainerType({ objectRoot: new ByteVectorType(32), domain: new ByteVectorType(32) });
const ForkData = new ContainerType({ currentVersion: new ByteVectorType(4), genesisValidatorsRoot: new ByteVectorType(32) });

const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const allZero = (branch) => branch.every((node) => node.every((x) => x === 0));
// The branch proves `leaf` at `gindex` under `root`.
function branchHolds(leaf, branch, gindex, root) {
  if (branch.length !== Math.floor(Math.log2(gindex))) return false;
  const node = createNodeFromProof({ type: ProofType.single, gindex: BigInt(gindex), leaf, witnesses: branch });
  return equal(node.root, root);
}

// The chunks of a whole answer: result byte, context bytes of a success
// chunk, then the framed payload.
function chunksOf(bytes) {
  const out = [];
  let pos = 0;
  while (pos < bytes.length) {
    const code = bytes[pos++];
    let context = null;
    if (code === 0) {
      context = bytes.subarray(pos, pos + 4);
      pos += 4;
    }
    const c = unframedAt(bytes, pos);
    pos = c.pos;
    out.push({ code, context, payload: c.payload });
  }
  return out;
}

// The checks of one decoded object (see "verified" above). `committees`
// maps a sync-committee period to the public keys of its committee, as
// proven by earlier answers.
export function verifier(gvr, epochs, committees) {
  const { forkAt } = digester(gvr, epochs);
  const epochOf = (slot) => Math.floor(Number(slot) / SLOTS_PER_EPOCH);
  const periodOf = (slot) => Math.floor(Number(slot) / SLOTS_PER_PERIOD);
  const gindices = (fork) => (fork === 'electra' ? GINDEX.electra : GINDEX.pre);
  const withExecution = (fork) => fork !== 'altair';
  const isDefault = (type, value) => equal(type.serialize(value), type.serialize(type.defaultValue()));

  const executionHolds = (fork, header) => {
    const fields = ssz[fork].LightClientHeader.fields;
    if (['phase0', 'altair', 'bellatrix'].includes(forkAt(epochOf(header.beacon.slot))))
      return isDefault(fields.execution, header.execution) && allZero(header.executionBranch);
    return branchHolds(fields.execution.hashTreeRoot(header.execution), header.executionBranch, EXECUTION_PAYLOAD_GINDEX,
      header.beacon.bodyRoot);
  };
  const signature = (fork, v) => {
    const sig = v.syncAggregate.syncCommitteeSignature;
    if (equal(sig, INFINITY)) return 'absent';
    const committee = committees.get(periodOf(v.signatureSlot));
    if (!committee) return 'no committee';
    const prior = Math.max(Number(v.signatureSlot), 1) - 1;
    const version = Uint8Array.from(Buffer.from(versionOf(forkAt(epochOf(prior))), 'hex'));
    const domain = new Uint8Array(32);
    domain.set(DOMAIN_SYNC_COMMITTEE);
    domain.set(ForkData.hashTreeRoot({ currentVersion: version, genesisValidatorsRoot: fromHex(gvr) }).subarray(0, 28), 4);
    const signingRoot = SigningData.hashTreeRoot({
      objectRoot: ssz.phase0.BeaconBlockHeader.hashTreeRoot(v.attestedHeader.beacon),
      domain,
    });
    const bits = v.syncAggregate.syncCommitteeBits;
    const participants = committee.filter((_, i) => bits.get(i));
    if (participants.length === 0) return false;
    try {
      return blst.fastAggregateVerify(signingRoot, participants.map((pk) => blst.PublicKey.fromBytes(pk, true)),
        blst.Signature.fromBytes(sig, true));
    } catch {
      return false; // not a point of the curve
    }
  };
  const remember = (period, committee) => committees.set(period, committee.pubkeys);

  return (request, fork, v) => {
    const g = gindices(fork);
    const out = {};
    if (request === 'bootstrap') {
      const header = v.header;
      out.committeeBranch = branchHolds(ssz[fork].LightClientBootstrap.fields.currentSyncCommittee.hashTreeRoot(v.currentSyncCommittee),
        v.currentSyncCommitteeBranch, g.current, header.beacon.stateRoot);
      if (withExecution(fork)) out.executionBranch = executionHolds(fork, header);
      if (out.committeeBranch && out.executionBranch !== false) remember(periodOf(header.beacon.slot), v.currentSyncCommittee);
      return out;
    }
    const attested = v.attestedHeader;
    // A zero branch claims nothing, and its object must then be empty.
    if (request === 'range') {
      const type = ssz[fork].LightClientUpdate.fields.nextSyncCommittee;
      if (!allZero(v.nextSyncCommitteeBranch))
        out.nextCommitteeBranch = branchHolds(type.hashTreeRoot(v.nextSyncCommittee), v.nextSyncCommitteeBranch, g.next,
          attested.beacon.stateRoot);
      else if (!isDefault(type, v.nextSyncCommittee)) out.nextCommitteeBranch = false;
    }
    if (request !== 'optimistic') {
      const finalized = v.finalizedHeader.beacon;
      if (!allZero(v.finalityBranch)) {
        // An empty genesis-slot finalized header stands for the zero root
        // the state holds before anything is finalized.
        const genesis = Number(finalized.slot) === 0;
        const leaf = genesis ? new Uint8Array(32) : ssz.phase0.BeaconBlockHeader.hashTreeRoot(finalized);
        out.finalityBranch = (!genesis || isDefault(ssz[fork].LightClientHeader, v.finalizedHeader)) &&
          branchHolds(leaf, v.finalityBranch, g.finalized, attested.beacon.stateRoot);
      } else if (!isDefault(ssz[fork].LightClientHeader, v.finalizedHeader)) out.finalityBranch = false;
    }
    if (withExecution(fork)) {
      out.attestedExecutionBranch = executionHolds(fork, attested);
      if (request !== 'optimistic' && !allZero(v.finalityBranch) && Number(v.finalizedHeader.beacon.slot) !== 0)
        out.finalizedExecutionBranch = executionHolds(fork, v.finalizedHeader);
    }
    out.signature = signature(fork, v);
    if (out.nextCommitteeBranch && out.attestedExecutionBranch !== false && out.signature === true)
      remember(periodOf(attested.beacon.slot) + 1, v.nextSyncCommittee);
    return out;
  };
}

export async function lcClientScenario({ privateKey, peerId, opt, emit, deadlineMs }) {
  const gvr = opt('--gvr') ?? '00'.repeat(32);
  const digest = (fork) =>
    ForkData.hashTreeRoot({ currentVersion: fromHex(versionOf(fork)), genesisValidatorsRoot: fromHex(gvr) }).subarray(0, 4);
  const verify = verifier(gvr, opt('--fork-epochs') ? JSON.parse(opt('--fork-epochs')) : MAINNET_EPOCHS, new Map());
  const forkOf = new Map(Object.keys(VERSIONS).map((f) => [hex(digest(f)), f]));
  const node = await consensusPeerNode({ privateKey, deadlineMs });
  const limits = streamLimits;
  let statusAnswered;
  const answered = new Promise((resolve) => (statusAnswered = resolve));
  await answerStatus(node, statusOfOptions(opt), emit, () => {
    emit({ event: 'status' });
    statusAnswered();
  });

  const u64 = (v) => {
    const b = new Uint8Array(8);
    new DataView(b.buffer).setBigUint64(0, BigInt(v), true);
    return b;
  };
  const bodyOf = (cmd) => {
    if (cmd.request === 'bootstrap') return fromHex(cmd.root);
    if (cmd.request === 'range') return Uint8Array.from([...u64(cmd.start), ...u64(cmd.count)]);
    return new Uint8Array();
  };
  const decoded = (request, c) => {
    if (c.code !== 0) return { code: c.code, error: Buffer.from(c.payload).toString('utf8') };
    const consensus = forkOf.get(hex(c.context)) ?? null;
    const fork = consensus === null ? null : LC_FORK[consensus] ?? null;
    if (fork === null) return { code: 0, context: hex(c.context), fork: null };
    const t = ssz[fork][TYPES[request]];
    const v = t.deserialize(c.payload);
    const header = request === 'bootstrap' ? v.header.beacon : v.attestedHeader.beacon;
    return {
      code: 0,
      context: hex(c.context),
      fork,
      ssz: hex(t.serialize(v)),
      root: hex(ssz.phase0.BeaconBlockHeader.hashTreeRoot(header)),
      slot: Number(header.slot),
      verified: verify(request, fork, v),
    };
  };

  let conn;
  const ask = async (cmd) => {
    await answered;
    const stream = await conn.newStream(ids[cmd.request], { ...limits, negotiateFully: true });
    const body = bodyOf(cmd);
    // Read from the start: an answer may come before the request ends.
    const reading = readAll(stream);
    if (body.length > 0) stream.send(chunk(null, body));
    await stream.close();
    const got = Uint8Array.from(await reading);
    emit({ event: 'answer', request: cmd.request, chunks: chunksOf(got).map((c) => decoded(cmd.request, c)) });
  };
  // One command at a time, in the order given.
  let queue = Promise.resolve();
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    queue = queue.then(async () => {
      try {
        const cmd = JSON.parse(line);
        if (cmd.dial) {
          conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
          emit({ event: 'dialed', remotePeer: conn.remotePeer.toString() });
        } else if (cmd.request in ids) {
          await ask(cmd);
        } else {
          emit({ event: 'error', message: `unknown command ${line}` });
        }
      } catch (err) {
        emit({ event: 'error', message: err.message });
      }
    });
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  emit({ peerId: peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()) });
  await new Promise(() => {});
}
