// A network directory of a young network whose genesis state is of a given
// fork: "config.yaml" with that fork and every earlier one at epoch 0 (the
// later ones never), and "genesis.ssz", a genesis state of that fork with a
// few validators and the latest block header a real genesis has (the root
// of an empty block body, no state root yet). Prints what @lodestar/types
// computes of it:
//   {"genesisTime","genesisValidatorsRoot","genesisBlockRoot","stateRoot"}
// where the genesis block root is the root of the state's latest block
// header with the state's root filled in.
//
// usage: node genesis_network_gen.mjs <dir> <fork>
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { ssz } from "@lodestar/types";

const FORKS = ["phase0", "altair", "bellatrix", "capella", "deneb", "electra", "fulu", "gloas"];
const CONFIG_NAMES = ["GENESIS", "ALTAIR", "BELLATRIX", "CAPELLA", "DENEB", "ELECTRA", "FULU", "GLOAS"];
const [dir, fork] = process.argv.slice(2);
const at = FORKS.indexOf(fork);
if (!dir || at < 0) {
  console.error(`usage: node genesis_network_gen.mjs <dir> <${FORKS.join("|")}>`);
  process.exit(2);
}

const hex = (b) => "0x" + Buffer.from(b).toString("hex");
const digest = (text) => new Uint8Array(createHash("sha256").update(text).digest());
const version = (i) => Uint8Array.from([i, 0, 0x0a, 0x12]);
const farFuture = "18446744073709551615";

mkdirSync(dir, { recursive: true });
const lines = ["PRESET_BASE: 'mainnet'", `CONFIG_NAME: 'young-${fork}'`];
CONFIG_NAMES.forEach((name, i) => {
  lines.push(`${name}_FORK_VERSION: ${hex(version(i))}`);
  if (i > 0) lines.push(`${name}_FORK_EPOCH: ${i <= at ? 0 : farFuture}`);
});
writeFileSync(path.join(dir, "config.yaml"), lines.join("\n") + "\n");

const types = ssz[fork];
const state = types.BeaconState.defaultValue();
state.genesisTime = 1700000000 + at;
state.genesisValidatorsRoot = digest(`genesis/${fork}/validators`);
state.fork = { previousVersion: version(at), currentVersion: version(at), epoch: 0 };
state.latestBlockHeader = {
  slot: 0, proposerIndex: 0, parentRoot: new Uint8Array(32), stateRoot: new Uint8Array(32),
  bodyRoot: types.BeaconBlockBody.hashTreeRoot(types.BeaconBlockBody.defaultValue()),
};
state.eth1Data = { depositRoot: digest(`genesis/${fork}/deposits`), depositCount: 3n, blockHash: digest("eth1") };
for (let i = 0; i < 3; i++) {
  const v = ssz.phase0.Validator.defaultValue();
  v.pubkey = new Uint8Array(48).fill(0x80 + i);
  v.withdrawalCredentials = digest(`credentials/${i}`);
  v.effectiveBalance = 32e9;
  v.exitEpoch = Infinity;
  v.withdrawableEpoch = Infinity;
  state.validators.push(v);
  state.balances.push(32e9 + i);
  if (at > 0) {
    state.previousEpochParticipation.push(0);
    state.currentEpochParticipation.push(0);
    state.inactivityScores.push(0);
  }
}
state.randaoMixes = state.randaoMixes.map(() => digest(`genesis/${fork}/randao`));
writeFileSync(path.join(dir, "genesis.ssz"), types.BeaconState.serialize(state));

const stateRoot = types.BeaconState.hashTreeRoot(state);
// A new header object: @lodestar/types keeps the root it computed on the
// value itself, and a spread copy would carry that root along.
const { slot, proposerIndex, parentRoot, bodyRoot } = state.latestBlockHeader;
const genesisBlockRoot = ssz.phase0.BeaconBlockHeader.hashTreeRoot({ slot, proposerIndex, parentRoot, stateRoot, bodyRoot });
console.log(JSON.stringify({
  genesisTime: state.genesisTime,
  genesisValidatorsRoot: hex(state.genesisValidatorsRoot),
  genesisBlockRoot: hex(genesisBlockRoot),
  stateRoot: hex(stateRoot),
}));
