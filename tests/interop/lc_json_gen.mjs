// Random light-client objects of every light-client data fork, written as the
// beacon REST API writes them: {"version", "data": toJson(value)}, each with
// its SSZ encoding, by @lodestar/types.
//
// usage: node lc_json_gen.mjs <seed> <count per fork and kind>
// output: one line per object: "<version> <kind> <ssz hex> <json>"

import { ssz } from "@lodestar/types";
import { sszRandom } from "./ssz_random.mjs";

const seed = Number(process.argv[2] ?? 1);
const count = Number(process.argv[3] ?? 2);
const { randomValue } = sszRandom(seed, { extremes: true });

// Each light-client data fork under the names of the consensus forks that use it.
const versions = ["altair", "bellatrix", "capella", "deneb", "electra", "fulu", "gloas", "heze"];
const kinds = ["LightClientBootstrap", "LightClientUpdate", "LightClientFinalityUpdate", "LightClientOptimisticUpdate"];
const hex = (b) => Buffer.from(b).toString("hex");
const lines = [];
for (const version of versions) {
  for (const kind of kinds) {
    const type = ssz[version][kind];
    for (let i = 0; i < count; i++) {
      const v = randomValue(type);
      const json = JSON.stringify({ version, data: type.toJson(v) });
      lines.push(`${version} ${kind} ${hex(type.serialize(v))} ${json}`);
    }
  }
}
process.stdout.write(lines.join("\n") + "\n");
