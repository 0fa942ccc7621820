// Random light-client objects of every light-client data fork, written as the
// beacon REST API writes them: {"version", "data": toJson(value)}, each with
// its SSZ encoding, by @lodestar/types.
//
// usage: node lc_json_gen.mjs <seed> <count per fork and kind>
// output: one line per object: "<version> <kind> <ssz hex> <json>"

import { ssz } from "@lodestar/types";

const seed = Number(process.argv[2] ?? 1);
const count = Number(process.argv[3] ?? 2);
let s = (seed * 2654435761) >>> 0 || 1;
function rnd32() {
  s ^= s << 13; s >>>= 0;
  s ^= s >>> 17;
  s ^= s << 5; s >>>= 0;
  return s;
}
const randInt = (n) => rnd32() % n;
const randBytes = (n) => Uint8Array.from({ length: n }, () => rnd32() & 0xff);

// A random value of an SSZ type, walking its definition; numbers include
// the extremes of their range.
function randomValue(type) {
  const kind = type.constructor.name;
  if (kind === "UintNumberType") {
    if (type.byteLength >= 8) return [0, 1, Number.MAX_SAFE_INTEGER, Infinity][randInt(4)] === Infinity ? Infinity : rnd32() * 65536 + (rnd32() & 0xffff);
    return rnd32() % 2 ** (8 * Math.min(type.byteLength, 4));
  }
  if (kind === "UintBigintType") {
    let v = 0n;
    for (let i = 0; i < type.byteLength; i++) v = (v << 8n) | BigInt(rnd32() & 0xff);
    return randInt(4) === 0 ? 2n ** BigInt(8 * type.byteLength) - 1n : v;
  }
  if (kind === "ByteVectorType") return randBytes(type.lengthBytes);
  if (kind === "ByteListType") return randBytes(randInt(type.limitBytes + 1));
  if (kind === "VectorCompositeType" || kind === "VectorBasicType") {
    return Array.from({ length: type.length }, () => randomValue(type.elementType));
  }
  if (type.fields) {
    const v = {};
    for (const [name, ft] of Object.entries(type.fields)) v[name] = randomValue(ft);
    return v;
  }
  if (type.fixedSize !== null) return type.deserialize(randBytes(type.fixedSize));
  throw new Error(`no random value for ${kind}`);
}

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
