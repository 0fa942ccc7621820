// The block chain generator (@lodestar/state-transition 1.46.0 as the
// oracle, keys and signatures from @chainsafe/blst).
//
//   node chain_gen.mjs <dir> [forks] [seed]
//
// The seed of the pseudo-random fields may also come as the first line of
// stdin ("svp-chain" when none is given).
//
// For each fork (phase0 to gloas by default; every fork from altair up to it
// at epoch 0) a state of 256 interop validators at the last slot of an
// epoch, then blocks at the next slots: attestations of every committee of
// the previous slot, a sync aggregate, deposits with Merkle proofs (a new
// key signed, a new key with a bad signature), a voluntary exit, a BLS
// change, proposer and attester slashings, from capella the payload's
// withdrawals (with pending partial withdrawals from electra), from
// electra deposit, withdrawal and consolidation requests. gloas: block 0
// applies a full parent payload (its requests with a builder deposit, the
// builder payment it settles, the builder withdrawal it pays) under a
// self-built bid; block 1 follows an empty parent with a builder's signed
// bid and a payload attestation of the committee. Each block's
// state_root is the JS post-state root. Written per fork:
// <dir>/<fork>/pre.ssz_snappy, block_<k>.ssz_snappy, post_<k>.ssz_snappy and
// count (the number of blocks).
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import {pathToFileURL} from "node:url";
import {SecretKey, aggregateSerializedPublicKeys, aggregateSignatures} from "@chainsafe/blst";
import {BitArray} from "@chainsafe/ssz";
import {ssz} from "@lodestar/types";
import {createBeaconConfig, createChainForkConfig, defaultChainConfig} from "@lodestar/config";
import {ForkSeq} from "@lodestar/params";
import * as st from "@lodestar/state-transition";
import snappy from "snappyjs";

const stDir = path.join(path.dirname(new URL(import.meta.url).pathname), "node_modules", "@lodestar", "state-transition", "lib");
const {initializeProposerLookahead} = await import(pathToFileURL(path.join(stDir, "util", "fulu.js")).href);
const {initializePtcWindow} = await import(pathToFileURL(path.join(stDir, "util", "gloas.js")).href);

const [outDir, forkList, seedArg] = process.argv.slice(2);
const forks = (forkList || "phase0,altair,bellatrix,capella,deneb,electra,fulu,gloas").split(",");
let stdinSeed = "";
if (!process.stdin.isTTY) {
  try { stdinSeed = fs.readFileSync(0, "utf8").split("\n")[0].trim(); } catch { stdinSeed = ""; }
}
const seed = seedArg || stdinSeed || "svp-chain";
const N = 256;
const E = 300;  // past SHARD_COMMITTEE_PERIOD, so exits are allowed
const lastSlot = E * 32 + 31;
const GWEI = 1_000_000_000;
const FAR = Infinity;
const R = 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001n;

let counter = 0;
function rand32() {
  return new Uint8Array(crypto.createHash("sha256").update(`${seed}-${counter++}`).digest());
}
function randInt(n) {
  return Buffer.from(rand32()).readUInt32LE(0) % n;
}
const sha256 = (...parts) => {
  const h = crypto.createHash("sha256");
  for (const p of parts) h.update(p);
  return new Uint8Array(h.digest());
};

function interopSecret(i) {
  const b = Buffer.alloc(32);
  b.writeUInt32LE(i, 0);
  const h = crypto.createHash("sha256").update(b).digest();
  let x = 0n;
  for (let k = 31; k >= 0; k--) x = (x << 8n) | BigInt(h[k]);
  x %= R;
  return SecretKey.fromBytes(Uint8Array.from(Buffer.from(x.toString(16).padStart(64, "0"), "hex")));
}
const secrets = [];
const pubkeys = [];
for (let i = 0; i < N + 16; i++) {
  secrets.push(interopSecret(i));
  pubkeys.push(secrets[i].toPublicKey().toBytes());
}

function configFor(fork) {
  const order = ["altair", "bellatrix", "capella", "deneb", "electra", "fulu", "gloas", "heze"];
  const c = {...defaultChainConfig};
  for (const f of order) c[`${f.toUpperCase()}_FORK_EPOCH`] = order.indexOf(f) <= order.indexOf(fork) ? 0 : FAR;
  return createChainForkConfig(c);
}
const snap = (bytes) => Buffer.from(snappy.compress(bytes));

// The eth1 deposit tree of `leaves` (depth 32, length mixed in): its root
// and the 33-element proof of each leaf.
function depositTree(leaves) {
  const zero = [new Uint8Array(32)];
  for (let i = 1; i <= 32; i++) zero.push(sha256(zero[i - 1], zero[i - 1]));
  let level = leaves.slice();
  const proofs = leaves.map(() => []);
  const pos = leaves.map((_, i) => i);
  for (let d = 0; d < 32; d++) {
    for (let i = 0; i < leaves.length; i++) {
      const sib = pos[i] ^ 1;
      proofs[i].push(sib < level.length ? level[sib] : zero[d]);
      pos[i] >>= 1;
    }
    const next = [];
    for (let k = 0; k < level.length; k += 2) next.push(sha256(level[k], k + 1 < level.length ? level[k + 1] : zero[d]));
    level = next.length ? next : [zero[d + 1]];
  }
  const len = new Uint8Array(32);
  Buffer.from(len.buffer).writeUInt32LE(leaves.length, 0);
  for (const p of proofs) p.push(len);
  return {root: sha256(level[0], len), proofs};
}

function signDeposit(chainConfig, i, amount, good) {
  const wc = new Uint8Array(32); wc[0] = 1; wc.set(rand32().slice(0, 20), 12);
  const msg = {pubkey: pubkeys[i], withdrawalCredentials: wc, amount};
  const domain = st.computeDomain(Uint8Array.from([3, 0, 0, 0]), chainConfig.GENESIS_FORK_VERSION, new Uint8Array(32));
  const root = st.computeSigningRoot(ssz.phase0.DepositMessage, msg, domain);
  return {...msg, signature: secrets[i].sign(good ? root : rand32()).toBytes()};
}

function buildState(fork, chainConfig) {
  const forkSeq = ForkSeq[fork];
  const s = ssz[fork].BeaconState.defaultViewDU();
  s.genesisTime = 1606824023;
  s.genesisValidatorsRoot = rand32();
  s.slot = lastSlot;
  s.fork = ssz.phase0.Fork.toViewDU({previousVersion: chainConfig.GENESIS_FORK_VERSION,
    currentVersion: forkSeq === ForkSeq.phase0 ? chainConfig.GENESIS_FORK_VERSION
      : chainConfig[`${fork.toUpperCase()}_FORK_VERSION`], epoch: 0});
  s.latestBlockHeader = ssz.phase0.BeaconBlockHeader.toViewDU({
    slot: lastSlot - 1, proposerIndex: 7, parentRoot: rand32(), stateRoot: rand32(), bodyRoot: rand32()});
  for (let slot = lastSlot - 320; slot <= lastSlot; slot++) {
    s.blockRoots.set(slot % 8192, rand32());
    s.stateRoots.set(slot % 8192, rand32());
  }
  for (let e = E - 4; e < E + 4; e++) s.randaoMixes.set(e, rand32());
  s.finalizedCheckpoint = ssz.phase0.Checkpoint.toViewDU({epoch: E - 2, root: rand32()});
  s.previousJustifiedCheckpoint = ssz.phase0.Checkpoint.toViewDU({epoch: E - 2, root: rand32()});
  s.currentJustifiedCheckpoint = ssz.phase0.Checkpoint.toViewDU({epoch: E - 1, root: rand32()});
  s.justificationBits = ssz.phase0.JustificationBits.toViewDU(ssz.phase0.JustificationBits.fromJson("0x03"));
  for (let i = 0; i < N; i++) {
    const wc = new Uint8Array(32);
    wc[0] = forkSeq >= ForkSeq.electra && i % 9 === 0 ? 2 : 1;
    wc.set(rand32().slice(0, 20), 12);
    if (i === 30) wc.set(sha256(pubkeys[N + 5]), 0), (wc[0] = 0);  // BLS credentials of key N+5
    let balance = 32 * GWEI + (i % 3 === 0 ? randInt(2 * GWEI) : 0);
    let eb = 32 * GWEI;
    if (i === 9 && forkSeq >= ForkSeq.electra) { eb = 100 * GWEI; balance = 110 * GWEI; }
    s.validators.push(ssz.phase0.Validator.toViewDU({pubkey: pubkeys[i], withdrawalCredentials: wc,
      effectiveBalance: eb, slashed: false, activationEligibilityEpoch: 0, activationEpoch: 0,
      exitEpoch: FAR, withdrawableEpoch: i === 11 ? E - 1 : FAR}));
    s.balances.push(balance);
    if (forkSeq === ForkSeq.phase0) continue;
    s.previousEpochParticipation.push(randInt(8));
    s.currentEpochParticipation.push(randInt(8));
    s.inactivityScores.push(0);
  }
  const committee = (off) => {
    const keys = [];
    for (let k = 0; k < 512; k++) keys.push(pubkeys[(off + 13 * k) % N]);
    return ssz.altair.SyncCommittee.toViewDU({pubkeys: keys, aggregatePubkey: aggregateSerializedPublicKeys(keys).toBytes()});
  };
  if (forkSeq >= ForkSeq.altair) {
    s.currentSyncCommittee = committee(1);
    s.nextSyncCommittee = committee(5);
  }
  if (forkSeq >= ForkSeq.bellatrix && forkSeq < ForkSeq.gloas) {
    const h = ssz[fork].ExecutionPayloadHeader.defaultValue();
    h.blockHash = rand32();
    h.parentHash = rand32();
    h.gasLimit = 30_000_000;
    s.latestExecutionPayloadHeader = ssz[fork].ExecutionPayloadHeader.toViewDU(h);
  }
  if (forkSeq >= ForkSeq.capella) {
    s.nextWithdrawalIndex = 77;
    s.nextWithdrawalValidatorIndex = 200;
  }
  // Two deposits waiting: a new key signed and a new key with a bad signature.
  const deposits = [signDeposit(chainConfig, N, 32 * GWEI, true), signDeposit(chainConfig, N + 1, 32 * GWEI, false)];
  const tree = depositTree(deposits.map((d) => ssz.phase0.DepositData.hashTreeRoot(d)));
  s.eth1Data = ssz.phase0.Eth1Data.toViewDU({depositRoot: tree.root, depositCount: BigInt(deposits.length), blockHash: rand32()});
  // The JS release takes no eth1 deposits from fulu on; the state has none waiting there.
  s.eth1DepositIndex = forkSeq >= ForkSeq.fulu ? deposits.length : 0;
  if (forkSeq >= ForkSeq.electra) {
    s.depositRequestsStartIndex = 2n ** 64n - 1n;
    s.earliestExitEpoch = E + 5;
    s.earliestConsolidationEpoch = E + 5;
    // Nine pending partial withdrawals of validator 9 (compounding), all due: eight are paid.
    for (let k = 0; k < 9; k++)
      s.pendingPartialWithdrawals.push(ssz.electra.PendingPartialWithdrawal.toViewDU({
        validatorIndex: 9, amount: BigInt(GWEI), withdrawableEpoch: E - 1}));
  }
  if (forkSeq >= ForkSeq.gloas) {
    // Builder 0 (key N+6) is active; the parent block was full and its bid
    // (slot lastSlot) carries a payment of 5 ETH to settle.
    s.builders.push(ssz.gloas.Builder.toViewDU({pubkey: pubkeys[N + 6], version: 0,
      executionAddress: rand32().slice(0, 20), balance: 100 * GWEI, depositEpoch: 0, withdrawableEpoch: FAR}));
    const parentHash = rand32();
    s.latestBlockHash = parentHash;
    const bid = ssz[fork].ExecutionPayloadBid.defaultValue();
    bid.blockHash = parentHash;
    bid.parentBlockHash = rand32();
    bid.slot = lastSlot;
    bid.builderIndex = 0;
    bid.value = 5 * GWEI;
    bid.feeRecipient = rand32().slice(0, 20);
    bid.executionRequestsRoot = ssz.gloas.ExecutionRequests.hashTreeRoot(parentRequests(chainConfig, s));
    s.latestExecutionPayloadBid = ssz[fork].ExecutionPayloadBid.toViewDU(bid);
    s.builderPendingPayments.set(32 + (lastSlot % 32), ssz.gloas.BuilderPendingPayment.toViewDU({weight: 0,
      withdrawal: {feeRecipient: bid.feeRecipient, amount: bid.value, builderIndex: 0}, proposerIndex: 7}));
  }
  s.commit();
  return {s, deposits: deposits.map((d, i) => ({proof: tree.proofs[i], data: d}))};
}

// The requests of the gloas parent payload: a deposit, a full exit, a
// switch to compounding, a builder deposit of a new key.
let parentRequestsMemo = null;
function parentRequests(chainConfig, s) {
  if (parentRequestsMemo) return parentRequestsMemo;
  const v40 = s.validators.getReadonly(40);
  const v45 = s.validators.getReadonly(45);
  const d = signDeposit(chainConfig, N + 2, 40 * GWEI, true);
  const wc = new Uint8Array(32); wc[0] = 0xb0; wc.set(rand32().slice(0, 20), 12);
  const msg = {pubkey: pubkeys[N + 7], withdrawalCredentials: wc, amount: 10 * GWEI};
  const domain = st.computeDomain(Uint8Array.from([14, 0, 0, 0]), chainConfig.GENESIS_FORK_VERSION, new Uint8Array(32));
  const root = st.computeSigningRoot(ssz.phase0.DepositMessage, msg, domain);
  parentRequestsMemo = {
    deposits: [{...d, index: 2n}],
    withdrawals: [{sourceAddress: v40.withdrawalCredentials.slice(12), validatorPubkey: pubkeys[40], amount: 0n}],
    consolidations: [{sourceAddress: v45.withdrawalCredentials.slice(12), sourcePubkey: pubkeys[45],
      targetPubkey: pubkeys[45]}],
    builderDeposits: [{...msg, signature: secrets[N + 7].sign(root).toBytes()}],
    builderExits: [],
  };
  return parentRequestsMemo;
}

function gloasBid(fork, state, slot, k) {
  const epoch = Math.floor(slot / 32);
  const bid = {parentBlockHash: state.latestBlockHash, parentBlockRoot: state.blockRoots.get((slot - 1) % 8192),
    blockHash: rand32(), prevRandao: state.randaoMixes.get(epoch % 65536), feeRecipient: rand32().slice(0, 20),
    gasLimit: 30_000_000n, builderIndex: k === 0 ? Infinity : 0, slot, value: k === 0 ? 0 : 2 * GWEI,
    executionPayment: 0n, blobKzgCommitments: [new Uint8Array(48).fill(7)], executionRequestsRoot: rand32()};
  if (ForkSeq[fork] >= ForkSeq.heze) bid.inclusionListBits = BitArray.fromBoolArray(Array.from({length: 16}, (_, i) => i % 3 === 0));
  let signature = new Uint8Array(96);
  if (k === 0) {
    signature[0] = 0xc0;
  } else {
    const domain = st.computeDomain(Uint8Array.from([11, 0, 0, 0]), state.fork.currentVersion, state.genesisValidatorsRoot);
    signature = secrets[N + 6].sign(st.computeSigningRoot(ssz[fork].ExecutionPayloadBid, bid, domain)).toBytes();
  }
  return {message: bid, signature};
}

// The payload attestation of the first 200 committee positions of `slot`.
function payloadAttestation(state, slot, blockRoot) {
  const ptc = state.epochCtx.getPayloadTimelinessCommittee(slot);
  const data = {beaconBlockRoot: blockRoot, slot, payloadPresent: true, blobDataAvailable: true};
  const domain = st.computeDomain(Uint8Array.from([12, 0, 0, 0]), state.fork.currentVersion, state.genesisValidatorsRoot);
  const root = st.computeSigningRoot(ssz.gloas.PayloadAttestationData, data, domain);
  const set = Array.from({length: 512}, (_, i) => i < 200);
  const sigs = [];
  for (let i = 0; i < 512; i++) if (set[i]) sigs.push(secrets[ptc[i]].sign(root));
  return {aggregationBits: BitArray.fromBoolArray(set), data, signature: aggregateSignatures(sigs).toBytes()};
}

function cached(s, chainConfig) {
  const config = createBeaconConfig(chainConfig, s.genesisValidatorsRoot);
  return st.createCachedBeaconState(s, {config, pubkeyCache: st.createPubkeyCache()}, {skipSyncPubkeys: false});
}

function bits(n, p) {
  const a = [];
  for (let k = 0; k < n; k++) a.push(randInt(100) < p);
  if (!a.includes(true)) a[0] = true;
  return BitArray.fromBoolArray(a);
}

// Attestations of every committee of `slot`, seen from `state` (already at
// the block's slot).
function attestations(fork, state, slot) {
  const ctx = state.epochCtx;
  const e = Math.floor(slot / 32);
  const source = e === ctx.epoch ? state.currentJustifiedCheckpoint : state.previousJustifiedCheckpoint;
  const data = {slot, index: 0, beaconBlockRoot: state.blockRoots.get(slot % 8192),
    source: {epoch: source.epoch, root: source.root},
    target: {epoch: e, root: state.blockRoots.get((e * 32) % 8192)}};
  const perSlot = ctx.getCommitteeCountPerSlot(e);
  const out = [];
  if (ForkSeq[fork] >= ForkSeq.electra) {
    const all = [];
    const committeeBits = BitArray.fromBoolArray(Array.from({length: 64}, (_, c) => c < perSlot));
    for (let c = 0; c < perSlot; c++) for (const b of bits(ctx.getBeaconCommittee(slot, c).length, 80).toBoolArray()) all.push(b);
    out.push({aggregationBits: BitArray.fromBoolArray(all), data, signature: new Uint8Array(96), committeeBits});
  } else {
    for (let c = 0; c < perSlot; c++)
      out.push({aggregationBits: bits(ctx.getBeaconCommittee(slot, c).length, 80), data: {...data, index: c},
        signature: new Uint8Array(96)});
  }
  return out;
}

function header(slot, proposer) {
  return {message: {slot: BigInt(slot), proposerIndex: proposer, parentRoot: rand32(), stateRoot: rand32(), bodyRoot: rand32()},
    signature: new Uint8Array(96)};
}

function makeBlock(fork, chainConfig, pre, k, deposits) {
  const forkSeq = ForkSeq[fork];
  const slot = pre.slot + 1;
  const state = st.processSlots(pre.clone(), slot);
  const proposer = state.epochCtx.getBeaconProposer(slot);
  const body = ssz[fork].BeaconBlockBody.defaultValue();
  const epoch = Math.floor(slot / 32);
  body.randaoReveal = secrets[proposer].sign(ssz.Epoch.hashTreeRoot(epoch)).toBytes();
  body.eth1Data = {depositRoot: rand32(), depositCount: 2n, blockHash: rand32()};
  body.graffiti = rand32();
  body.attestations = attestations(fork, state, slot - 1);
  if (k === 0) {
    if (ForkSeq[fork] < ForkSeq.fulu) body.deposits = deposits;
    body.voluntaryExits = [{message: {epoch, validatorIndex: 20}, signature: new Uint8Array(96)}];
  } else {
    const h1 = header(slot - 5, 60);
    const h2 = {...h1, message: {...h1.message, bodyRoot: rand32()}};
    body.proposerSlashings = [{signedHeader1: h1, signedHeader2: h2}];
    const d1 = {slot: BigInt(slot - 3), index: 0n, beaconBlockRoot: rand32(), source: {epoch: BigInt(E - 1), root: rand32()},
      target: {epoch: BigInt(epoch), root: rand32()}};
    const d2 = {...d1, beaconBlockRoot: rand32()};
    const ia = (d, idx) => ({attestingIndices: idx, data: d, signature: new Uint8Array(96)});
    body.attesterSlashings = [{attestation1: ia(d1, [70, 71, 72]), attestation2: ia(d2, [71, 72, 73])}];
  }
  if (forkSeq >= ForkSeq.altair) {
    body.syncAggregate = {syncCommitteeBits: bits(512, 85), syncCommitteeSignature: new Uint8Array(96)};
    body.syncAggregate.syncCommitteeSignature[0] = 0xc0;
  }
  if (forkSeq >= ForkSeq.gloas) {
    body.signedExecutionPayloadBid = gloasBid(fork, state, slot, k);
    if (k === 0) body.parentExecutionRequests = parentRequests(chainConfig, state);
  }
  if (forkSeq >= ForkSeq.bellatrix && forkSeq < ForkSeq.gloas) {
    const p = ssz[fork].ExecutionPayload.defaultValue();
    p.parentHash = state.latestExecutionPayloadHeader.blockHash;
    p.prevRandao = state.randaoMixes.get(epoch % 65536);
    p.timestamp = state.genesisTime + slot * 12;
    p.blockHash = rand32();
    p.gasLimit = 30_000_000;
    p.blockNumber = 1000 + k;
    p.transactions = [rand32(), Uint8Array.from([2, 3, 4])];
    if (forkSeq >= ForkSeq.capella) p.withdrawals = st.getExpectedWithdrawals(forkSeq, state).expectedWithdrawals;
    body.executionPayload = p;
  }
  if (forkSeq >= ForkSeq.capella && k === 0) {
    const change = {validatorIndex: 30, fromBlsPubkey: pubkeys[N + 5], toExecutionAddress: rand32().slice(0, 20)};
    const domain = st.computeDomain(Uint8Array.from([10, 0, 0, 0]), chainConfig.GENESIS_FORK_VERSION,
      state.genesisValidatorsRoot);
    const root = st.computeSigningRoot(ssz.capella.BLSToExecutionChange, change, domain);
    body.blsToExecutionChanges = [{message: change, signature: secrets[N + 5].sign(root).toBytes()}];
  }
  if (forkSeq >= ForkSeq.deneb && forkSeq < ForkSeq.gloas) body.blobKzgCommitments = [new Uint8Array(48).fill(7), new Uint8Array(48).fill(8)];
  if (forkSeq >= ForkSeq.electra && forkSeq < ForkSeq.gloas && k === 0) {
    const v40 = state.validators.getReadonly(40);
    const v45 = state.validators.getReadonly(45);
    const d = signDeposit(chainConfig, N + 2, 40 * GWEI, true);
    body.executionRequests = {
      deposits: [{...d, index: 2n}],
      withdrawals: [{sourceAddress: v40.withdrawalCredentials.slice(12), validatorPubkey: pubkeys[40], amount: 0n}],
      consolidations: [{sourceAddress: v45.withdrawalCredentials.slice(12), sourcePubkey: pubkeys[45],
        targetPubkey: pubkeys[45]}],
    };
  }
  const parentRoot = ssz.phase0.BeaconBlockHeader.hashTreeRoot(state.latestBlockHeader);
  if (forkSeq >= ForkSeq.gloas && k === 1) body.payloadAttestations = [payloadAttestation(state, slot - 1, parentRoot)];
  const block = {slot, proposerIndex: proposer, parentRoot, stateRoot: new Uint8Array(32), body};
  const signed = {message: block, signature: new Uint8Array(96)};
  const post = st.stateTransition(pre, signed, {verifyStateRoot: false, verifyProposer: false, verifySignatures: false,
    executionPayloadStatus: st.ExecutionPayloadStatus.valid, dataAvailabilityStatus: st.DataAvailabilityStatus.Available});
  post.commit();
  block.stateRoot = post.hashTreeRoot();
  signed.signature = secrets[proposer].sign(rand32()).toBytes();
  return {signed, post};
}

for (const fork of forks) {
  const chainConfig = configFor(fork);
  const {s, deposits} = buildState(fork, chainConfig);
  let state = cached(ssz[fork].BeaconState.deserializeToViewDU(s.serialize()), chainConfig);
  if (ForkSeq[fork] >= ForkSeq.fulu) {
    state.proposerLookahead = ssz.fulu.ProposerLookahead.toViewDU(Array.from(initializeProposerLookahead(state)));
    if (ForkSeq[fork] >= ForkSeq.gloas)
      state.ptcWindow = ssz.gloas.PtcWindow.toViewDU(initializePtcWindow(state).map((r) => Array.from(r)));
    state.commit();
    state = cached(ssz[fork].BeaconState.deserializeToViewDU(state.serialize()), chainConfig);
  }
  const dir = path.join(outDir, fork);
  fs.mkdirSync(dir, {recursive: true});
  fs.writeFileSync(path.join(dir, "pre.ssz_snappy"), snap(state.serialize()));
  const blocks = 2;
  for (let k = 0; k < blocks; k++) {
    const {signed, post} = makeBlock(fork, chainConfig, state, k, deposits);
    fs.writeFileSync(path.join(dir, `block_${k}.ssz_snappy`), snap(ssz[fork].SignedBeaconBlock.serialize(signed)));
    fs.writeFileSync(path.join(dir, `post_${k}.ssz_snappy`), snap(post.serialize()));
    state = post;
  }
  fs.writeFileSync(path.join(dir, "count"), `${blocks}\n`);
}
console.log(forks.length);
