// The beacon state-transition oracle (@lodestar/state-transition 1.46.0).
//
//   node st_oracle.mjs shuffle <seed hex> <count>   the shuffled list of 0..count-1
//        (@chainsafe/swap-or-not-shuffle), one index a line
//   node st_oracle.mjs shuffle-time <seed hex> <count> <runs>   ns per shuffle
//   node st_oracle.mjs cases <dir> <validators> [forks]   writes test cases
//   node st_oracle.mjs upgrades <dir> <validators>   writes fork-upgrade cases
//
// Cases follow the layout of the official consensus tests:
// <dir>/mainnet/<fork>/<runner>/<handler>/pyspec_tests/<case>/ with
// pre.ssz_snappy, post.ssz_snappy (snappy block compression), meta.yaml and
// slots.yaml (sanity/slots). Beside them facts.json holds what the states'
// epoch caches say (committees, proposers, sync committees, balances).
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import {SecretKey, aggregateSerializedPublicKeys} from "@chainsafe/blst";
// unshuffleList is the committee order: element i becomes input[compute_shuffled_index(i)].
import {unshuffleList, SHUFFLE_ROUNDS_MAINNET} from "@chainsafe/swap-or-not-shuffle";
import {ssz} from "@lodestar/types";
import {createBeaconConfig, createChainForkConfig, defaultChainConfig} from "@lodestar/config";
import {ForkSeq} from "@lodestar/params";
import * as st from "@lodestar/state-transition";
import * as ep from "@lodestar/state-transition/epoch";
import snappy from "snappyjs";
import {pathToFileURL} from "node:url";

// Not among the package's exports; loaded from its file.
const stDir = path.join(path.dirname(new URL(import.meta.url).pathname), "node_modules", "@lodestar", "state-transition", "lib");
const {initializeProposerLookahead} = await import(pathToFileURL(path.join(stDir, "util", "fulu.js")).href);

const [cmd, ...args] = process.argv.slice(2);
const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => Uint8Array.from(Buffer.from(s.replace(/^0x/, ""), "hex"));

if (cmd === "shuffle" || cmd === "shuffle-time") {
  const seed = unhex(args[0]);
  const n = Number(args[1]);
  const input = new Uint32Array(n);
  for (let i = 0; i < n; i++) input[i] = i;
  if (cmd === "shuffle") {
    const out = unshuffleList(input, seed, SHUFFLE_ROUNDS_MAINNET);
    process.stdout.write(Array.from(out).join("\n") + "\n");
  } else {
    const runs = Number(args[2] ?? 10);
    unshuffleList(input, seed, SHUFFLE_ROUNDS_MAINNET);
    const t0 = process.hrtime.bigint();
    for (let r = 0; r < runs; r++) unshuffleList(input, seed, SHUFFLE_ROUNDS_MAINNET);
    console.log(String(Number(process.hrtime.bigint() - t0) / runs));
  }
} else if (cmd === "epoch-time") {
  // ns per processEpoch of an electra state (the epoch cache built outside the timing).
  const bytes = snappy.uncompress(fs.readFileSync(args[0]));
  const c = {...defaultChainConfig};
  for (const f of ["ALTAIR", "BELLATRIX", "CAPELLA", "DENEB", "ELECTRA"]) c[`${f}_FORK_EPOCH`] = 0;
  const s = ssz.electra.BeaconState.deserializeToViewDU(bytes);
  const config = createBeaconConfig(createChainForkConfig(c), s.genesisValidatorsRoot);
  const base = st.createCachedBeaconState(s, {config, pubkeyCache: st.createPubkeyCache()});
  const runs = Number(args[1] ?? 5);
  let total = 0n;
  for (let r = 0; r <= runs; r++) {
    const state = base.clone();
    const t0 = process.hrtime.bigint();
    const cache = st.beforeProcessEpoch(state);
    ep.processEpoch(ForkSeq.electra, state, cache);
    state.commit();
    if (r > 0) total += process.hrtime.bigint() - t0;
  }
  console.log(String(Number(total) / runs));
} else if (cmd === "block-time") {
  // ns per stateTransition of a trusted electra block on a state already at
  // its slot (signatures, proposer and state root not checked; the epoch
  // cache built outside the timing).
  const c = {...defaultChainConfig};
  for (const f of ["ALTAIR", "BELLATRIX", "CAPELLA", "DENEB", "ELECTRA"]) c[`${f}_FORK_EPOCH`] = 0;
  const s = ssz.electra.BeaconState.deserializeToViewDU(fs.readFileSync(args[0]));
  const block = ssz.electra.SignedBeaconBlock.deserialize(fs.readFileSync(args[1]));
  const config = createBeaconConfig(createChainForkConfig(c), s.genesisValidatorsRoot);
  const base = st.createCachedBeaconState(s, {config, pubkeyCache: st.createPubkeyCache()});
  const runs = Number(args[2] ?? 10);
  const opts = {verifyStateRoot: false, verifyProposer: false, verifySignatures: false,
    executionPayloadStatus: st.ExecutionPayloadStatus.valid, dataAvailabilityStatus: st.DataAvailabilityStatus.Available};
  let total = 0n;
  for (let r = 0; r <= runs; r++) {
    const t0 = process.hrtime.bigint();
    st.stateTransition(base, block, opts);
    if (r > 0) total += process.hrtime.bigint() - t0;
  }
  console.log(String(Number(total) / runs));
} else if (cmd !== "cases" && cmd !== "upgrades") {
  console.error("usage: st_oracle.mjs shuffle|shuffle-time|cases|upgrades ...");
  process.exitCode = 2;
} else {
  writeCases(cmd === "upgrades");
}

// Every case below; stdout is left to drain on its own (no process.exit).
function writeCases(upgrades) {
// ---------------------------------------------------------------------------

const outDir = args[0];
const N = Number(args[1] ?? 16384);
const forks = (args[2] ?? "altair,bellatrix,capella,deneb,electra,fulu,gloas,heze").split(",");
const FAR = Infinity;
const GWEI = 1_000_000_000;
const R = 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001n;

// Deterministic values from one counter.
let counter = 0;
function rand32() {
  const h = crypto.createHash("sha256");
  h.update(`svp-st-${counter++}`);
  return new Uint8Array(h.digest());
}
function randInt(n) {
  return Buffer.from(rand32()).readUInt32LE(0) % n;
}

// Interop keys: sk_i = LE(sha256(LE32(i))) mod r.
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
for (let i = 0; i < N + 8; i++) {
  secrets.push(interopSecret(i));
  pubkeys.push(secrets[i].toPublicKey().toBytes());
}

const E = 255; // the epoch whose last slot the states sit at (N = 256 rotates everything)
const lastSlot = E * 32 + 31;

function configFor(fork) {
  const order = ["altair", "bellatrix", "capella", "deneb", "electra", "fulu", "gloas", "heze"];
  const c = {...defaultChainConfig};
  for (const f of order) c[`${f.toUpperCase()}_FORK_EPOCH`] = order.indexOf(f) <= order.indexOf(fork) ? 0 : FAR;
  return createChainForkConfig(c);
}

// A string content is a file to link (the shared pre-state), bytes are written.
function writeCase(dir, files) {
  fs.mkdirSync(dir, {recursive: true});
  for (const [name, content] of Object.entries(files)) {
    const to = path.join(dir, name);
    fs.rmSync(to, {force: true});
    if (typeof content === "string" && content.startsWith("@")) fs.linkSync(content.slice(1), to);
    else fs.writeFileSync(to, content);
  }
}
const snap = (bytes) => Buffer.from(snappy.compress(bytes));

// A state of `fork` at the last slot of epoch E with a varied registry:
// random participation and inactivity, slashed, exiting, ejected, pending
// validators, and (electra on) deposits, partial withdrawals and
// consolidations waiting in the queues. `leak` puts finality 5 epochs back.
function buildState(fork, leak, compounding = false) {
  const forkSeq = ForkSeq[fork];
  const chainConfig = configFor(fork);
  const s = ssz[fork].BeaconState.defaultViewDU();
  s.genesisTime = 1606824023;
  s.genesisValidatorsRoot = rand32();
  s.slot = lastSlot;
  s.fork = ssz.phase0.Fork.toViewDU({
    previousVersion: chainConfig.GENESIS_FORK_VERSION,
    currentVersion: forkSeq === ForkSeq.phase0 ? chainConfig.GENESIS_FORK_VERSION
      : chainConfig[`${fork.toUpperCase()}_FORK_VERSION`],
    epoch: 0,
  });
  s.latestBlockHeader = ssz.phase0.BeaconBlockHeader.toViewDU({
    slot: lastSlot - 1, proposerIndex: 7, parentRoot: rand32(), stateRoot: rand32(), bodyRoot: rand32(),
  });
  // The roots and mixes the epoch steps read; the rest stay zero.
  for (let slot = lastSlot - 320; slot <= lastSlot; slot++) {
    s.blockRoots.set(slot % 8192, rand32());
    s.stateRoots.set(slot % 8192, rand32());
  }
  for (let e = E - 4; e < E + 4; e++) s.randaoMixes.set(e, rand32());
  const fin = leak ? E - 6 : E - 2;
  s.finalizedCheckpoint = ssz.phase0.Checkpoint.toViewDU({epoch: fin, root: rand32()});
  s.previousJustifiedCheckpoint = ssz.phase0.Checkpoint.toViewDU({epoch: leak ? E - 5 : E - 2, root: rand32()});
  s.currentJustifiedCheckpoint = ssz.phase0.Checkpoint.toViewDU({epoch: leak ? E - 5 : E - 1, root: rand32()});
  s.justificationBits = ssz.phase0.JustificationBits.toViewDU(
    ssz.phase0.JustificationBits.fromJson(leak ? "0x00" : "0x03"));
  s.eth1Data = ssz.phase0.Eth1Data.toViewDU({depositRoot: rand32(), depositCount: BigInt(N), blockHash: rand32()});
  if (forkSeq < ForkSeq.heze) {
    s.eth1DepositIndex = N;
    for (let k = 0; k < 3; k++)
      s.eth1DataVotes.push(ssz.phase0.Eth1Data.toViewDU({depositRoot: rand32(), depositCount: BigInt(N), blockHash: rand32()}));
  }
  const electra = forkSeq >= ForkSeq.electra;
  for (let i = 0; i < N; i++) {
    const wc = new Uint8Array(32);
    wc[0] = (electra || compounding) && i % 7 === 0 ? 2 : 1;
    wc.set(rand32().slice(0, 20), 12);
    let eb = 32 * GWEI;
    let balance = 32 * GWEI + randInt(2 * GWEI) - GWEI;
    if (wc[0] === 2) { eb = (32 + (i % 40)) * GWEI; balance = eb + randInt(3 * GWEI); }
    if (wc[0] === 2 && !electra) eb = 32 * GWEI; // before electra nothing holds more
    const v = {
      pubkey: pubkeys[i], withdrawalCredentials: wc, effectiveBalance: eb, slashed: false,
      activationEligibilityEpoch: 0, activationEpoch: 0, exitEpoch: FAR, withdrawableEpoch: FAR,
    };
    if (i % 97 === 3) { v.slashed = true; v.exitEpoch = E - 10; v.withdrawableEpoch = E + 4096; }
    else if (i % 89 === 5) { v.slashed = true; v.exitEpoch = E + 2; v.withdrawableEpoch = E + 8000; }
    else if (i % 101 === 7) { v.exitEpoch = E + 3; v.withdrawableEpoch = E + 259; }
    else if (i % 103 === 11) { v.exitEpoch = E - 200; v.withdrawableEpoch = E - 44; }
    else if (i % 107 === 13) { v.effectiveBalance = 16 * GWEI; balance = 15.5 * GWEI; }
    else if (i % 109 === 17) { v.activationEpoch = FAR; v.activationEligibilityEpoch = E - 20 + (i % 5); }
    else if (i % 113 === 19) { v.activationEpoch = FAR; v.activationEligibilityEpoch = FAR; balance = 33 * GWEI; }
    else if (i % 127 === 23) { balance = 31.74 * GWEI; }
    s.validators.push(ssz.phase0.Validator.toViewDU(v));
    s.balances.push(balance);
  }
  for (let k = 0; k < 40; k++) s.slashings.set((E - k) % 8192, 33 * GWEI * (k + 1));
  if (forkSeq === ForkSeq.phase0) {
    s.commit();
    return {s, chainConfig};
  }
  const part = (p) => (randInt(10) < 8 ? 7 : randInt(8));
  for (let i = 0; i < N; i++) {
    s.previousEpochParticipation.push(part());
    s.currentEpochParticipation.push(part());
    s.inactivityScores.push(leak ? 20 + randInt(50) : randInt(4) === 0 ? randInt(30) : 0);
  }
  const committee = (off) => {
    const keys = [];
    for (let k = 0; k < 512; k++) keys.push(pubkeys[(off + 13 * k) % N]);
    return ssz.altair.SyncCommittee.toViewDU({pubkeys: keys, aggregatePubkey: aggregateSerializedPublicKeys(keys).toBytes()});
  };
  s.currentSyncCommittee = committee(1);
  s.nextSyncCommittee = committee(5);
  if (forkSeq >= ForkSeq.capella) {
    s.nextWithdrawalIndex = 77;
    s.nextWithdrawalValidatorIndex = 1234;
  }
  if (electra) {
    s.depositRequestsStartIndex = forkSeq === ForkSeq.electra ? BigInt(N) : 2n ** 64n - 1n;
    s.earliestExitEpoch = E + 3;
    s.exitBalanceToConsume = BigInt(64 * GWEI);
    s.depositBalanceToConsume = BigInt(5 * GWEI);
    const finSlot = fin * 32;
    const domain = st.computeDomain(Uint8Array.from([3, 0, 0, 0]), chainConfig.GENESIS_FORK_VERSION, new Uint8Array(32));
    const deposit = (pk, sk, amount, slot, wc0) => {
      const wc = new Uint8Array(32); wc[0] = wc0; wc.set(rand32().slice(0, 20), 12);
      const msg = {pubkey: pk, withdrawalCredentials: wc, amount};
      const root = st.computeSigningRoot(ssz.phase0.DepositMessage, msg, domain);
      return ssz.electra.PendingDeposit.toViewDU({...msg, signature: sk ? sk.sign(root).toBytes() : new Uint8Array(96), slot});
    };
    // Top-ups of known keys, new validators (one twice, one with a bad
    // signature), a deposit of an exiting validator, one not yet finalized.
    s.pendingDeposits.push(deposit(pubkeys[40], null, 3 * GWEI, 0, 1));
    s.pendingDeposits.push(deposit(pubkeys[N], secrets[N], 32 * GWEI, finSlot - 3, 1));
    s.pendingDeposits.push(deposit(pubkeys[N], secrets[N], 2 * GWEI, finSlot - 2, 1));
    s.pendingDeposits.push(deposit(pubkeys[N + 1], secrets[N + 2], 32 * GWEI, finSlot - 1, 1));
    s.pendingDeposits.push(deposit(pubkeys[7 + 101 * 3], null, 1 * GWEI, 0, 1));
    s.pendingDeposits.push(deposit(pubkeys[N + 3], secrets[N + 3], 40 * GWEI, finSlot - 1, 2));
    for (let k = 0; k < 14; k++) s.pendingDeposits.push(deposit(pubkeys[100 + k], null, (k + 1) * GWEI, 0, 1));
    s.pendingDeposits.push(deposit(pubkeys[N + 4], secrets[N + 4], 32 * GWEI, finSlot + 5, 1));
    for (let k = 0; k < 6; k++)
      s.pendingPartialWithdrawals.push(ssz.electra.PendingPartialWithdrawal.toViewDU({
        validatorIndex: 7 * (k % 3 + 1), amount: BigInt((k + 1) * GWEI), withdrawableEpoch: E + 2}));
    // Sources already withdrawable, one slashed, then one that is not.
    for (const [src, tgt] of [[103 * 2 + 11, 14], [3 + 97 * 2, 21], [103 * 4 + 11, 28], [5, 35]])
      s.pendingConsolidations.push(ssz.electra.PendingConsolidation.toViewDU({sourceIndex: src, targetIndex: tgt}));
  }
  s.commit();
  return {s, chainConfig};
}

function cached(s, chainConfig) {
  const config = createBeaconConfig(chainConfig, s.genesisValidatorsRoot);
  const pubkeyCache = st.createPubkeyCache();
  return st.createCachedBeaconState(s, {config, pubkeyCache}, {skipSyncPubkeys: false});
}

function facts(state, fork) {
  const ctx = state.epochCtx;
  const out = {epoch: ctx.epoch, totalActiveBalance: String(BigInt(ctx.totalActiveBalanceIncrements) * BigInt(GWEI)),
    baseRewardPerIncrement: ctx.baseRewardPerIncrement, committees: [], proposers: ctx.proposers.slice()};
  const perSlot = ctx.getCommitteeCountPerSlot(ctx.epoch);
  for (let slot = ctx.epoch * 32; slot < ctx.epoch * 32 + 32; slot++)
    for (let c = 0; c < perSlot; c++) out.committees.push(Array.from(ctx.getBeaconCommittee(slot, c)));
  out.currentSyncCommittee = Array.from(ctx.currentSyncCommitteeIndexed.validatorIndices);
  out.nextSyncCommittee = Array.from(ctx.nextSyncCommitteeIndexed.validatorIndices);
  if (ForkSeq[fork] < ForkSeq.electra) {
    out.exitQueueEpoch = ctx.exitQueueEpoch;
    out.exitQueueChurn = ctx.exitQueueChurn;
  } else {
    out.pendingBalanceToWithdraw = [0, 7, 14, 21].map((i) => String(st.getPendingBalanceToWithdraw(state, i)));
  }
  return out;
}

const steps = {
  justification_and_finalization: (f, s, c) => ep.processJustificationAndFinalization(s, c),
  inactivity_updates: (f, s, c) => ep.processInactivityUpdates(s, c),
  rewards_and_penalties: (f, s, c) => ep.processRewardsAndPenalties(s, c),
  registry_updates: (f, s, c) => ep.processRegistryUpdates(f, s, c),
  slashings: (f, s, c) => ep.processSlashings(s, c, true),
  eth1_data_reset: (f, s, c) => ep.processEth1DataReset(s, c),
  pending_deposits: (f, s, c) => ep.processPendingDeposits(s, c),
  pending_consolidations: (f, s, c) => ep.processPendingConsolidations(s, c),
  builder_pending_payments: (f, s) => ep.processBuilderPendingPayments(s),
  effective_balance_updates: (f, s, c) => ep.processEffectiveBalanceUpdates(f, s, c),
  slashings_reset: (f, s, c) => ep.processSlashingsReset(s, c),
  randao_mixes_reset: (f, s, c) => ep.processRandaoMixesReset(s, c),
  historical_summaries_update: (f, s, c) => ep.processHistoricalSummariesUpdate(s, c),
  historical_roots_update: (f, s, c) => ep.processHistoricalRootsUpdate(s, c),
  participation_flag_updates: (f, s) => ep.processParticipationFlagUpdates(s),
  sync_committee_updates: (f, s) => ep.processSyncCommitteeUpdates(f, s),
  proposer_lookahead: (f, s, c) => ep.processProposerLookahead(f, s, c),
};
function stepsOf(fork) {
  const f = ForkSeq[fork];
  return Object.keys(steps).filter((k) => {
    if (k === "eth1_data_reset") return f < ForkSeq.heze;
    if (k === "pending_deposits" || k === "pending_consolidations") return f >= ForkSeq.electra;
    if (k === "builder_pending_payments") return f >= ForkSeq.gloas;
    if (k === "historical_roots_update") return f < ForkSeq.capella;
    if (k === "historical_summaries_update") return f >= ForkSeq.capella;
    if (k === "proposer_lookahead") return f >= ForkSeq.fulu;
    return true;
  });
}

const meta = "bls_setting: 0\n";
let written = 0;
if (upgrades) {
  writeUpgrades();
  console.log(written);
  return;
}
for (const fork of forks) {
  if (!ssz[fork]) continue;
  const forkSeq = ForkSeq[fork];
  for (const variant of ["base", "leak"]) {
    const {s, chainConfig} = buildState(fork, variant === "leak");
    let base;
    try {
      // The caches from the encoded state, as a reader of the case sees it.
      base = cached(ssz[fork].BeaconState.deserializeToViewDU(s.serialize()), chainConfig);
      if (forkSeq >= ForkSeq.fulu) {
        base.proposerLookahead = ssz.fulu.ProposerLookahead.toViewDU(Array.from(initializeProposerLookahead(base)));
        if (forkSeq >= ForkSeq.gloas && st.initializePtcWindow) base.ptcWindow = st.initializePtcWindow(base);
        base.commit();
        base = cached(ssz[fork].BeaconState.deserializeToViewDU(base.serialize()), chainConfig);
      }
    } catch (e) {
      console.error(`${fork}: no cached state (${e.message})`);
      break;
    }
    const preBytes = base.serialize();
    const root = path.join(outDir, "mainnet", fork);
    const factsDir = path.join(root, "facts", "core", "pyspec_tests", variant);
    writeCase(factsDir,
      {"pre.ssz_snappy": snap(preBytes), "facts.json": JSON.stringify(facts(base, fork)), "meta.yaml": meta});
    const pre = "@" + path.join(factsDir, "pre.ssz_snappy");
    // The leaking state only where finality changes the outcome.
    const leakSteps = ["justification_and_finalization", "inactivity_updates", "rewards_and_penalties"];
    for (const name of stepsOf(fork)) {
      if (variant === "leak" && !leakSteps.includes(name)) continue;
      const state = base.clone();
      const cache = st.beforeProcessEpoch(state);
      steps[name](forkSeq, state, cache);
      state.commit();
      writeCase(path.join(root, "epoch_processing", name, "pyspec_tests", variant),
        {"pre.ssz_snappy": pre, "post.ssz_snappy": snap(state.serialize()), "meta.yaml": meta});
      written++;
    }
    for (const n of variant === "leak" ? [1] : fork === "electra" ? [1, 2, 33, 289] : [1, 33]) {
      const state = st.processSlots(base.clone(), lastSlot + n);
      state.commit();
      writeCase(path.join(root, "sanity", "slots", "pyspec_tests", `${variant}_${n}`),
        {"pre.ssz_snappy": pre, "post.ssz_snappy": snap(state.serialize()), "slots.yaml": `${n}\n`,
         "meta.yaml": meta});
      written++;
    }
  }
}
console.log(written);

// Pending attestations of a phase0 state for epoch `e` (committees from
// its epoch cache): random aggregation bits, a matching or random target
// and head, inclusion delays 1 to 8.
function pendingAttestations(state, e, source) {
  const ctx = state.epochCtx;
  const out = [];
  const perSlot = ctx.getCommitteeCountPerSlot(e);
  for (let slot = e * 32; slot < e * 32 + 32 && slot < lastSlot; slot++) {
    for (let c = 0; c < perSlot; c++) {
      const members = ctx.getBeaconCommittee(slot, c);
      const len = members.length;
      const agg = new (ssz.phase0.PendingAttestation.fields.aggregationBits.defaultValue().constructor)(
        new Uint8Array(Math.ceil(len / 8)), len);
      for (let k = 0; k < len; k++) if (randInt(10) < 7) agg.set(k, true);
      const targetRoot = randInt(5) === 0 ? rand32() : state.blockRoots.get((e * 32) % 8192);
      const headRoot = randInt(4) === 0 ? rand32() : state.blockRoots.get(slot % 8192);
      const delay = 1 + randInt(8);
      out.push(ssz.phase0.PendingAttestation.toViewDU({
        aggregationBits: agg,
        data: {slot, index: c, beaconBlockRoot: headRoot, source, target: {epoch: e, root: targetRoot}},
        inclusionDelay: delay, proposerIndex: randInt(N)}));
    }
  }
  return out;
}

// A phase0 state at the last slot of epoch E walked through altair,
// bellatrix, capella, deneb and electra (one epoch), fulu and one slot into
// gloas (with builder deposits queued), a slot or an epoch per case, and a deneb state with compounding validators upgraded
// to electra. Each case: <post fork>/fork/fork/pyspec_tests/<name>/ with
// pre.ssz_snappy, post.ssz_snappy, slots.yaml and meta.yaml naming the
// pre-state's fork and the fork epochs.
function writeUpgrades() {
  const order = ["altair", "bellatrix", "capella", "deneb", "electra", "fulu", "gloas"];
  const epochs = {altair: E + 1, bellatrix: E + 2, capella: E + 3, deneb: E + 4, electra: E + 4, fulu: E + 5,
    gloas: E + 6};
  const c = {...defaultChainConfig, HEZE_FORK_EPOCH: FAR};
  for (const f of order) c[`${f.toUpperCase()}_FORK_EPOCH`] = epochs[f];
  const chainConfig = createChainForkConfig(c);
  const {s} = buildState("phase0", false);
  let state = cached(s, chainConfig);
  for (const a of pendingAttestations(state, E - 1, state.previousJustifiedCheckpoint))
    state.previousEpochAttestations.push(a);
  for (const a of pendingAttestations(state, E, state.currentJustifiedCheckpoint))
    state.currentEpochAttestations.push(a);
  state.commit();
  state = cached(ssz.phase0.BeaconState.deserializeToViewDU(state.serialize()), chainConfig);
  const epochsYaml = order.map((f) => `${f}_fork_epoch: ${epochs[f]}\n`).join("");
  const write = (name, pre, post, slots) => {
    const preFork = chainConfig.getForkName(pre.slot);
    const postFork = chainConfig.getForkName(post.slot);
    writeCase(path.join(outDir, "mainnet", postFork, "fork", "fork", "pyspec_tests", name),
      {"pre.ssz_snappy": snap(pre.serialize()), "post.ssz_snappy": snap(post.serialize()), "slots.yaml": `${slots}\n`,
       "meta.yaml": `pre_fork: ${preFork}\n${epochsYaml}`});
    written++;
  };
  // One slot into altair, then whole epochs on from the phase0 state.
  write("phase0_1", state, st.processSlots(state.clone(), state.slot + 1), 1);
  for (let k = 1; k <= 6; k++) {
    if (k === 6) {
      // Builder deposits waiting at the gloas upgrade: a new key signed (a
      // builder), its second deposit (a top-up), one with a bad signature
      // behind a signed validator deposit of its key (kept), one with a bad
      // signature alone (dropped).
      const domain = st.computeDomain(Uint8Array.from([3, 0, 0, 0]), chainConfig.GENESIS_FORK_VERSION, new Uint8Array(32));
      const deposit = (i, amount, wc0, good) => {
        const wc = new Uint8Array(32); wc[0] = wc0; wc.set(rand32().slice(0, 20), 12);
        const msg = {pubkey: pubkeys[i], withdrawalCredentials: wc, amount};
        const root = st.computeSigningRoot(ssz.phase0.DepositMessage, msg, domain);
        const signature = good ? secrets[i].sign(root).toBytes() : secrets[i].sign(rand32()).toBytes();
        return ssz.electra.PendingDeposit.toViewDU({...msg, signature, slot: 64 * 32 + 5});
      };
      state.pendingDeposits.push(deposit(N, 40 * GWEI, 0xb0, true));
      state.pendingDeposits.push(deposit(N + 1, 32 * GWEI, 0x01, true));
      state.pendingDeposits.push(deposit(N, 5 * GWEI, 0xb0, false));
      state.pendingDeposits.push(deposit(N + 1, 7 * GWEI, 0xb0, false));
      state.pendingDeposits.push(deposit(N + 2, 9 * GWEI, 0xb0, false));
      state.commit();
      state = cached(ssz.fulu.BeaconState.deserializeToViewDU(state.serialize()), chainConfig);
      // One slot only: the later slots record the upgraded state's root,
      // which the reader aligns to the later rules first.
      write("fulu_1", state, st.processSlots(state.clone(), state.slot + 1), 1);
      break;
    }
    const next = st.processSlots(state.clone(), state.slot + 32);
    next.commit();
    write(`epoch_${E + k}`, state, next, 32);
    state = cached(ssz[chainConfig.getForkName(next.slot)].BeaconState.deserializeToViewDU(next.serialize()),
      chainConfig);
  }
  // Deneb to electra with 0x02 validators above 32 ETH and pending ones.
  const dc = {...defaultChainConfig, HEZE_FORK_EPOCH: FAR};
  for (const f of order)
    dc[`${f.toUpperCase()}_FORK_EPOCH`] = f === "fulu" || f === "gloas" ? FAR : f === "electra" ? E + 1 : 0;
  const denebConfig = createChainForkConfig(dc);
  const d = buildState("deneb", false, true).s;
  const deneb = cached(ssz.deneb.BeaconState.deserializeToViewDU(d.serialize()), denebConfig);
  const electra = st.processSlots(deneb.clone(), lastSlot + 1);
  electra.commit();
  writeCase(path.join(outDir, "mainnet", "electra", "fork", "fork", "pyspec_tests", "deneb_compounding"),
    {"pre.ssz_snappy": snap(deneb.serialize()), "post.ssz_snappy": snap(electra.serialize()), "slots.yaml": "1\n",
     "meta.yaml": `pre_fork: deneb\n${order.map((f) => `${f}_fork_epoch: ${dc[`${f.toUpperCase()}_FORK_EPOCH`]}\n`).join("")}`});
  written++;
}
}
