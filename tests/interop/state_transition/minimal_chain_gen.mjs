// A whole chain on the minimal preset, from genesis (@lodestar/state-transition
// 1.46.0 as the oracle, keys and signatures from @chainsafe/blst). Run with
// LODESTAR_PRESET=minimal in the environment: @lodestar/params reads it
// when first imported.
//
//   node minimal_chain_gen.mjs <dir>
//
// 64 interop validators, genesis in altair, bellatrix from epoch 3 (no
// payloads: the merge never happens), capella from epoch 12 (payloads on the
// default parent, with the withdrawals the state expects). Every slot up to
// LAST_SLOT, some left empty. Each block carries the attestations of the
// slots since the previous block (every committee member, only half of them
// in the epochs of the non-finalizing stretch), a sync aggregate of the
// current committee whose participation follows the slot (all, three
// quarters, 40 %, none), a real randao reveal and proposer signature. Every
// block passes the oracle's transition with all signatures and its state
// root checked.
//
// Written to <dir>: config.yaml (the chain config), block_<slot>.ssz_snappy
// (the signed block of each proposed slot, the genesis block at 0),
// state_<slot>.ssz_snappy (the state at each slot that is a multiple of 32,
// genesis included), slots.txt (one line per slot: slot, 1 when proposed,
// the latest block root, the state root, the sync participants of the block,
// the finalized epoch and root, the current justified epoch) and meta.json.
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import {aggregateSignatures} from "@chainsafe/blst";
import {BitArray} from "@chainsafe/ssz";
import {ssz} from "@lodestar/types";
import {chainConfigToJson, createBeaconConfig, createChainForkConfig, defaultChainConfig} from "@lodestar/config";
import * as params from "@lodestar/params";
import * as st from "@lodestar/state-transition";
import snappy from "snappyjs";

const {ForkSeq, SLOTS_PER_EPOCH, SYNC_COMMITTEE_SIZE, EPOCHS_PER_HISTORICAL_VECTOR} = params;
if (params.ACTIVE_PRESET !== "minimal") {
  console.error(`the minimal preset is needed (LODESTAR_PRESET=minimal), not ${params.ACTIVE_PRESET}`);
  process.exit(2);
}

const outDir = process.argv[2];
const N = 64;
const GWEI = 1_000_000_000;
const FAR = Infinity;
const LAST_SLOT = 351;  // five 64-slot periods and half of a sixth
const STRETCH = [24, 27];  // epochs with half the attesters from a period start: nothing justified
// Empty slots: a period start, the capella fork slot, a period end, three
// in a row, and a scattering (the bellatrix fork slot keeps its block).
const EMPTY = new Set([64, 96, 191, 250, 251, 252]);
for (let s = 1; s <= LAST_SLOT; s++) if ((s * 7) % 11 === 3 && s !== 24) EMPTY.add(s);
const forkEpochs = {ALTAIR_FORK_EPOCH: 0, BELLATRIX_FORK_EPOCH: 3, CAPELLA_FORK_EPOCH: 12, DENEB_FORK_EPOCH: FAR,
  ELECTRA_FORK_EPOCH: FAR, FULU_FORK_EPOCH: FAR, GLOAS_FORK_EPOCH: FAR, HEZE_FORK_EPOCH: FAR};
const chainConfig = createChainForkConfig({...defaultChainConfig, ...forkEpochs});

let counter = 0;
const rand32 = () => new Uint8Array(crypto.createHash("sha256").update(`svp-minimal-${counter++}`).digest());
const randInt = (n) => Buffer.from(rand32()).readUInt32LE(0) % n;
const snap = (bytes) => Buffer.from(snappy.compress(bytes));
const hex = (b) => "0x" + Buffer.from(b).toString("hex");
const epochOf = (slot) => Math.floor(slot / SLOTS_PER_EPOCH);

const secrets = st.interopSecretKeys(N);
const pubkeys = secrets.map((k) => k.toPublicKey().toBytes());

// The genesis state: what initialize_beacon_state_from_eth1 gives for N
// deposits of 32 ETH already processed, some with a little more.
function genesisState() {
  const genesisTime = 1_700_000_000;
  const eth1 = {depositRoot: rand32(), depositCount: BigInt(N), blockHash: rand32()};
  const header = st.getTemporaryBlockHeader(chainConfig, ssz.altair.BeaconBlock.defaultValue());
  const s = st.getGenesisBeaconState(chainConfig, eth1, header);
  s.genesisTime = genesisTime;
  s.eth1DepositIndex = N;
  for (let i = 0; i < N; i++) {
    const wc = new Uint8Array(32);
    if (i % 4 === 0) wc.set(crypto.createHash("sha256").update(pubkeys[i]).digest(), 0), (wc[0] = 0);
    else (wc[0] = 1), wc.set(rand32().slice(0, 20), 12);
    s.validators.push(ssz.phase0.Validator.toViewDU({pubkey: pubkeys[i], withdrawalCredentials: wc,
      effectiveBalance: 32 * GWEI, slashed: false, activationEligibilityEpoch: 0, activationEpoch: 0, exitEpoch: FAR,
      withdrawableEpoch: FAR}));
    s.balances.push(32 * GWEI + (i % 5 === 0 ? GWEI / 4 : 0));
    s.previousEpochParticipation.push(0);
    s.currentEpochParticipation.push(0);
    s.inactivityScores.push(0);
  }
  s.fork.previousVersion = chainConfig.ALTAIR_FORK_VERSION;
  s.genesisValidatorsRoot = s.validators.hashTreeRoot();
  s.commit();
  const pre = cached(s, {skipSyncCommitteeCache: true});
  const active = Uint32Array.from({length: N}, (_, i) => i);
  const {syncCommittee} = st.getNextSyncCommittee(ForkSeq.altair, pre, active, pre.epochCtx.effectiveBalanceIncrements);
  s.currentSyncCommittee = ssz.altair.SyncCommittee.toViewDU(syncCommittee);
  s.nextSyncCommittee = ssz.altair.SyncCommittee.toViewDU(syncCommittee);
  s.commit();
  return cached(ssz.altair.BeaconState.deserializeToViewDU(s.serialize()));
}

function cached(s, opts = {}) {
  const config = createBeaconConfig(chainConfig, s.genesisValidatorsRoot);
  return st.createCachedBeaconState(s, {config, pubkeyCache: st.createPubkeyCache()}, opts);
}

// Exactly `count` of `n` positions set, chosen by the seeded stream.
function chosen(n, count) {
  const order = Array.from({length: n}, (_, i) => i);
  for (let i = n - 1; i > 0; i--) {
    const j = randInt(i + 1);
    [order[i], order[j]] = [order[j], order[i]];
  }
  const set = new Array(n).fill(false);
  for (const i of order.slice(0, count)) set[i] = true;
  return set;
}

// The sync participants of the block at `slot`, out of the committee size.
function syncCount(slot) {
  if (slot % 16 === 13) return 0;
  if (slot % 16 === 5) return Math.floor((SYNC_COMMITTEE_SIZE * 2) / 5);
  if (slot % 4 === 2) return (SYNC_COMMITTEE_SIZE * 3) / 4;
  return SYNC_COMMITTEE_SIZE;
}

const sign = (index, type, value, domain) =>
  secrets[index].sign(st.computeSigningRoot(type, value, domain));

function syncAggregate(state, slot) {
  const count = syncCount(slot);
  const bits = chosen(SYNC_COMMITTEE_SIZE, count);
  if (count === 0) {
    const signature = new Uint8Array(96);
    signature[0] = 0xc0;
    return {syncCommitteeBits: BitArray.fromBoolArray(bits), syncCommitteeSignature: signature};
  }
  const committee = state.epochCtx.currentSyncCommitteeIndexed.validatorIndices;
  const root = st.getBlockRootAtSlot(state, slot - 1);
  const domain = state.config.getDomain(slot, params.DOMAIN_SYNC_COMMITTEE, slot - 1);
  const byValidator = new Map();
  const sigs = [];
  for (let k = 0; k < SYNC_COMMITTEE_SIZE; k++) {
    if (!bits[k]) continue;
    const v = committee[k];
    if (!byValidator.has(v)) byValidator.set(v, sign(v, ssz.Root, root, domain));
    sigs.push(byValidator.get(v));
  }
  return {syncCommitteeBits: BitArray.fromBoolArray(bits), syncCommitteeSignature: aggregateSignatures(sigs).toBytes()};
}

// The attestations of slot `s` (before the block's slot) seen from `state`,
// one per committee.
function attestationsOf(state, s) {
  const e = epochOf(s);
  const source = e === state.epochCtx.epoch ? state.currentJustifiedCheckpoint : state.previousJustifiedCheckpoint;
  const data0 = {slot: s, index: 0, beaconBlockRoot: st.getBlockRootAtSlot(state, s),
    source: {epoch: source.epoch, root: source.root}, target: {epoch: e, root: st.getBlockRoot(state, e)}};
  const domain = state.config.getDomain(state.slot, params.DOMAIN_BEACON_ATTESTER, s);
  const half = e >= STRETCH[0] && e <= STRETCH[1];
  const out = [];
  const perSlot = state.epochCtx.getCommitteeCountPerSlot(e);
  for (let c = 0; c < perSlot; c++) {
    const committee = state.epochCtx.getBeaconCommittee(s, c);
    const data = {...data0, index: c};
    const set = Array.from(committee, (_, k) => !half || k < Math.floor(committee.length / 2));
    const sigs = [];
    for (let k = 0; k < committee.length; k++) if (set[k]) sigs.push(sign(committee[k], ssz.phase0.AttestationData, data, domain));
    out.push({aggregationBits: BitArray.fromBoolArray(set), data, signature: aggregateSignatures(sigs).toBytes()});
  }
  return out;
}

function makeBlock(pre, slot, pendingSlots) {
  const state = st.processSlots(pre.clone(), slot);
  const fork = state.config.getForkName(slot);
  const forkSeq = ForkSeq[fork];
  const proposer = state.epochCtx.getBeaconProposer(slot);
  const body = ssz[fork].BeaconBlockBody.defaultValue();
  const epoch = epochOf(slot);
  body.randaoReveal = sign(proposer, ssz.Epoch, epoch, state.config.getDomain(slot, params.DOMAIN_RANDAO)).toBytes();
  body.eth1Data = {depositRoot: state.eth1Data.depositRoot, depositCount: state.eth1Data.depositCount,
    blockHash: state.eth1Data.blockHash};
  body.graffiti = rand32();
  for (const s of pendingSlots) if (epochOf(s) + 1 >= epoch) body.attestations.push(...attestationsOf(state, s));
  body.syncAggregate = syncAggregate(state, slot);
  if (forkSeq >= ForkSeq.capella) {
    const p = body.executionPayload;
    p.parentHash = state.latestExecutionPayloadHeader.blockHash;
    p.feeRecipient = rand32().slice(0, 20);
    p.stateRoot = rand32();
    p.prevRandao = state.randaoMixes.get(epoch % EPOCHS_PER_HISTORICAL_VECTOR);
    p.blockNumber = slot;
    p.gasLimit = 30_000_000;
    p.timestamp = st.computeTimeAtSlot(chainConfig, slot, state.genesisTime);
    p.blockHash = rand32();
    p.transactions = [rand32()];
    p.withdrawals = st.getExpectedWithdrawals(forkSeq, state).expectedWithdrawals;
  }
  const block = {slot, proposerIndex: proposer, parentRoot: ssz.phase0.BeaconBlockHeader.hashTreeRoot(state.latestBlockHeader),
    stateRoot: new Uint8Array(32), body};
  const unchecked = st.stateTransition(pre, {message: block, signature: new Uint8Array(96)}, {verifyStateRoot: false,
    verifyProposer: false, verifySignatures: false, executionPayloadStatus: st.ExecutionPayloadStatus.valid,
    dataAvailabilityStatus: st.DataAvailabilityStatus.Available});
  block.stateRoot = unchecked.hashTreeRoot();
  const signature = sign(proposer, ssz[fork].BeaconBlock, block,
    state.config.getDomain(slot, params.DOMAIN_BEACON_PROPOSER)).toBytes();
  const signed = {message: block, signature};
  // The oracle's own check of the finished block: every signature, the
  // proposer and the state root.
  const post = st.stateTransition(pre, signed, {verifyStateRoot: true, verifyProposer: true, verifySignatures: true,
    executionPayloadStatus: st.ExecutionPayloadStatus.valid, dataAvailabilityStatus: st.DataAvailabilityStatus.Available});
  return {fork, signed, post, participants: bitsCount(body.syncAggregate.syncCommitteeBits)};
}

function bitsCount(bits) {
  return bits.toBoolArray().filter(Boolean).length;
}

fs.mkdirSync(outDir, {recursive: true});
const write = (name, bytes) => fs.writeFileSync(path.join(outDir, name), snap(bytes));
let state = genesisState();
const genesisBlock = ssz.altair.BeaconBlock.defaultValue();
genesisBlock.stateRoot = state.hashTreeRoot();
const genesisRoot = ssz.altair.BeaconBlock.hashTreeRoot(genesisBlock);
write("block_0.ssz_snappy", ssz.altair.SignedBeaconBlock.serialize({message: genesisBlock, signature: new Uint8Array(96)}));
write("state_0.ssz_snappy", state.serialize());
const line = (slot, proposed, root, participants) => {
  const f = state.finalizedCheckpoint;
  return `${slot} ${proposed ? 1 : 0} ${hex(root)} ${hex(state.hashTreeRoot())} ${participants} ${f.epoch} ${hex(f.root)} ${state.currentJustifiedCheckpoint.epoch}`;
};
const lines = [line(0, true, genesisRoot, 0)];
let pending = [0];
let head = genesisRoot;
const blockSlots = [0];
for (let slot = 1; slot <= LAST_SLOT; slot++) {
  let participants = 0;
  if (EMPTY.has(slot)) {
    state = st.processSlots(state, slot);
  } else {
    const b = makeBlock(state, slot, pending);
    write(`block_${slot}.ssz_snappy`, ssz[b.fork].SignedBeaconBlock.serialize(b.signed));
    head = ssz[b.fork].BeaconBlock.hashTreeRoot(b.signed.message);
    state = b.post;
    participants = b.participants;
    pending = [];
    blockSlots.push(slot);
  }
  pending.push(slot);
  state.commit();
  if (slot % 32 === 0) write(`state_${slot}.ssz_snappy`, state.serialize());
  lines.push(line(slot, !EMPTY.has(slot), head, participants));
}
fs.writeFileSync(path.join(outDir, "slots.txt"), lines.join("\n") + "\n");
const json = chainConfigToJson(chainConfig);
const yaml = Object.entries(json).filter(([, v]) => typeof v === "string").map(([k, v]) => `${k}: ${v}`);
fs.writeFileSync(path.join(outDir, "config.yaml"), `${yaml.join("\n")}\n`);
fs.writeFileSync(path.join(outDir, "meta.json"), JSON.stringify({genesisValidatorsRoot: hex(state.genesisValidatorsRoot),
  lastSlot: LAST_SLOT, stretch: STRETCH, blocks: blockSlots.length, head: hex(head)}) + "\n");
console.log(blockSlots.length);
