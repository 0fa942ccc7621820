// Reference timings for bench/ssz_bench from @chainsafe/ssz (with the types
// of @lodestar/types): the sync-committee root from fresh bytes and the
// decode of an electra LightClientUpdate. Run from the repository:
//   node bench/ssz_chainsafe.mjs
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../tests/interop/node_modules');
const { ssz } = await import(pathToFileURL(path.join(modules, '@lodestar/types/lib/index.js')).href);

function time(name, fn, bytes = 0, minMs = 1500) {
  for (let i = 0; i < 3; i++) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs) {
    fn();
    n++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  }
  const ns = (elapsed * 1e6) / n;
  const rate = bytes ? `  ${((bytes * 1e9) / ns / 1e9).toFixed(3)} GB/s` : '';
  console.log(`${name.padEnd(44)} ${ns.toFixed(0).padStart(10)} ns${rate}`);
}

function randomBytes(n, seed) {
  const out = new Uint8Array(n);
  let s = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
    out[i] = s & 0xff;
  }
  return out;
}

// Sync committee: 512 random keys and the aggregate, hashed from a value
// (no cached tree), like BM_HashTreeRoot_SyncCommittee with a cleared cache.
const scType = ssz.altair.SyncCommittee;
const sc = scType.deserialize(randomBytes(scType.fixedSize, 1));
time('chainsafe hashTreeRoot SyncCommittee', () => scType.hashTreeRoot(sc));

// Decode of an electra update with 32 bytes of extra data in both headers.
const upType = ssz.electra.LightClientUpdate;
const up = upType.defaultValue();
up.nextSyncCommittee = sc;
up.attestedHeader.execution.extraData = new Uint8Array(32).fill(0x42);
up.finalizedHeader.execution.extraData = new Uint8Array(32).fill(0x42);
const bytes = upType.serialize(up);
time('chainsafe deserialize electra LightClientUpdate', () => upType.deserialize(bytes), bytes.length);
time('chainsafe deserializeToView electra LightClientUpdate', () => upType.deserializeToView(bytes), bytes.length);
