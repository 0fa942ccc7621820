// Random signed blocks of every fork from @lodestar/types, for the beacon
// database tests: one line per block, "fork ssz-hex message-root-hex".
// Usage: node beacon_db_gen.mjs <seed> <count>

import { ContainerType, ProgressiveContainerType } from "@chainsafe/ssz";
import { ssz } from "@lodestar/types";
import { sszRandom } from "./ssz_random.mjs";

const seed = Number(process.argv[2] ?? 1);
const count = Number(process.argv[3] ?? 1);
const { randomValue } = sszRandom(seed, { listMax: 2 });
const hex = (b) => Buffer.from(b).toString("hex");

const without = (fields, names) => Object.fromEntries(Object.entries(fields).filter(([k]) => !names.includes(k)));
const activeExcept = (n, gaps) => Array.from({ length: n }, (_, i) => !gaps.includes(i));
const g = ssz.gloas;
// heze: the gloas body without the eth1 fields, with the heze bid.
const hezeBody = new ProgressiveContainerType(
  { ...without(g.BeaconBlockBody.fields, ["eth1Data", "deposits"]), signedExecutionPayloadBid: ssz.heze.SignedExecutionPayloadBid },
  activeExcept(13, [1, 6]));
const signedOf = (body) => {
  const block = new ContainerType({ ...g.BeaconBlock.fields, body });
  return [block, new ContainerType({ message: block, signature: g.SignedBeaconBlock.fields.signature })];
};
const [hezeBlock, hezeSigned] = signedOf(hezeBody);

const forks = [
  ["phase0", ssz.phase0.BeaconBlock, ssz.phase0.SignedBeaconBlock],
  ["altair", ssz.altair.BeaconBlock, ssz.altair.SignedBeaconBlock],
  ["bellatrix", ssz.bellatrix.BeaconBlock, ssz.bellatrix.SignedBeaconBlock],
  ["capella", ssz.capella.BeaconBlock, ssz.capella.SignedBeaconBlock],
  ["deneb", ssz.deneb.BeaconBlock, ssz.deneb.SignedBeaconBlock],
  ["electra", ssz.electra.BeaconBlock, ssz.electra.SignedBeaconBlock],
  ["fulu", ssz.fulu.BeaconBlock, ssz.fulu.SignedBeaconBlock],
  ["gloas", g.BeaconBlock, g.SignedBeaconBlock],
  ["heze", hezeBlock, hezeSigned],
];
const lines = [];
for (const [fork, block, signed] of forks) {
  for (let i = 0; i < count; i++) {
    const v = randomValue(signed);
    lines.push([fork, hex(signed.serialize(v)), hex(block.hashTreeRoot(v.message))].join(" "));
  }
}
process.stdout.write(lines.join("\n") + "\n");
