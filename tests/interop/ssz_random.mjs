import { BitArray } from "@chainsafe/ssz";

// Reproducible random values of @lodestar/types SSZ types for the generators
// in this folder: an xorshift32 stream seeded from a number, and a walker
// that fills any SSZ type from it.

// `extremes`: one in four 64-bit numbers is Infinity (how the SSZ library
// holds 2^64 - 1) and one in four bigints is the maximum of its width.
// `listMax`: lists and bit lists get 0 to listMax elements (bits: 0 to
// 8 * listMax + 7), never more than their limit.
export function sszRandom(seed, { extremes = false, listMax = 3 } = {}) {
  let s = (seed * 2654435761) >>> 0 || 1;
  function rnd32() {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s;
  }
  const randInt = (n) => rnd32() % n;
  function randBytes(n) {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) out[i] = rnd32() & 0xff;
    return out;
  }

  // A random value of an SSZ type, walking its definition.
  function randomValue(type) {
    const kind = type.constructor.name;
    if (kind === "UintNumberType") {
      if (type.byteLength < 8) return rnd32() % 2 ** (8 * Math.min(type.byteLength, 4));
      if (extremes && randInt(4) === 3) return Infinity;
      return rnd32() * 65536 + (rnd32() & 0xffff);
    }
    if (kind === "UintBigintType") {
      let v = 0n;
      for (let i = 0; i < type.byteLength; i++) v = (v << 8n) | BigInt(rnd32() & 0xff);
      return extremes && randInt(4) === 0 ? 2n ** BigInt(8 * type.byteLength) - 1n : v;
    }
    if (kind === "ByteVectorType" || kind === "ExecutionAddressType") return randBytes(type.lengthBytes);
    if (kind === "BooleanType") return randInt(2) === 1;
    if (kind === "BitVectorType") return bitArray(type.lengthBits);
    if (kind === "BitListType" || kind === "ProgressiveBitListType") {
      const cap = type.limitBits ?? Infinity;
      return bitArray(Math.min(cap, randInt(8 * listMax + 8)));
    }
    if (kind.startsWith("List") || kind.startsWith("ProgressiveList")) {
      const n = Math.min(type.limit ?? Infinity, randInt(listMax + 1));
      if (type.elementType.constructor.name === "UintNumberType" && type.elementType.byteLength === 1)
        return Array.from({ length: n }, () => randInt(256));
      return Array.from({ length: n }, () => randomValue(type.elementType));
    }
    if (kind === "ByteListType") return randBytes(randInt(Math.min(type.limitBytes, 64) + 1));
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

  function bitArray(bits) {
    const bytes = randBytes(Math.ceil(bits / 8));
    if (bits % 8 !== 0) bytes[bytes.length - 1] &= (1 << (bits % 8)) - 1;
    return new BitArray(bytes, bits);
  }

  // A random generalized index of the tree under `node` (a
  // @chainsafe/persistent-merkle-tree node): a walk from the root to a random
  // depth up to `maxDepth`, turning left with probability 3/5 (so that deep
  // walks reach data and not only the zero subtrees of long lists). It ends
  // early at a leaf; with `below` it then goes `below` levels further, to an
  // index the tree does not have.
  function randomGindex(node, { maxDepth = 48, below = 0 } = {}) {
    const target = randInt(maxDepth + 1);
    let g = 1n;
    for (let d = 0; d < target; d++) {
      if (node.isLeaf()) break;
      const right = randInt(5) >= 3;
      node = right ? node.right : node.left;
      g = 2n * g + (right ? 1n : 0n);
    }
    if (below > 0) {
      while (!node.isLeaf()) {
        const right = randInt(2) === 1;
        node = right ? node.right : node.left;
        g = 2n * g + (right ? 1n : 0n);
      }
      for (let i = 0; i < below; i++) g = 2n * g + BigInt(randInt(2));
    }
    return g;
  }

  // 1 to `max` distinct random indices of the tree under `node`.
  function randomGindexSet(node, max = 12, opts = {}) {
    const n = 1 + randInt(max);
    const set = new Set();
    for (let tries = 0; set.size < n && tries < 20 * n; tries++) set.add(randomGindex(node, opts));
    return [...set];
  }

  return { rnd32, randInt, randBytes, randomValue, bitArray, randomGindex, randomGindexSet };
}
