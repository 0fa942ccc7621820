// Inputs and reference timings for bench/beacon_rest_bench: N random electra
// light-client updates (mainnet fork schedule) written as the beacon REST
// JSON list and as the chunked SSZ list, and @lodestar/types' own time to
// read the same JSON text (JSON.parse, then fromJson of each update).
//   node bench/beacon_rest_lodestar.mjs <out dir> <N> [--time]
import path from 'node:path';
import { writeFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../tests/interop/node_modules');
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { ssz } = await load('@lodestar/types/lib/index.js');
const { createChainForkConfig, createBeaconConfig } = await load('@lodestar/config/lib/index.js');
const { chainConfig } = await load('@lodestar/config/lib/default.js');

const [outDir, countText, timeFlag] = process.argv.slice(2);
const count = Number(countText ?? 128);
const gvr = Uint8Array.from(Buffer.from('4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95', 'hex'));
const config = createBeaconConfig(createChainForkConfig(chainConfig), gvr);
const digest = Buffer.from(config.forkBoundary2ForkDigest(config.getForkBoundaryAtEpoch(chainConfig.ELECTRA_FORK_EPOCH)));

let s = 0x9e3779b9;
const rnd = () => { s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0; return s; };
const bytes = (n) => Uint8Array.from({ length: n }, () => rnd() & 0xff);

function header(slot) {
  return {
    beacon: { slot, proposerIndex: rnd(), parentRoot: bytes(32), stateRoot: bytes(32), bodyRoot: bytes(32) },
    execution: {
      parentHash: bytes(32), feeRecipient: bytes(20), stateRoot: bytes(32), receiptsRoot: bytes(32),
      logsBloom: bytes(256), prevRandao: bytes(32), blockNumber: rnd(), gasLimit: 30000000, gasUsed: rnd() % 30000000,
      timestamp: 1700000000 + rnd() % 1000000, extraData: bytes(rnd() % 33), baseFeePerGas: BigInt(rnd()) * 1000n,
      blockHash: bytes(32), transactionsRoot: bytes(32), withdrawalsRoot: bytes(32), blobGasUsed: BigInt(rnd() % 1000000),
      excessBlobGas: BigInt(rnd() % 1000000),
    },
    executionBranch: Array.from({ length: 4 }, () => bytes(32)),
  };
}

const type = ssz.electra.LightClientUpdate;
const updates = [];
for (let i = 0; i < count; i++) {
  const slot = chainConfig.ELECTRA_FORK_EPOCH * 32 + 8192 * i + 100;
  const committeeBits = ssz.altair.SyncAggregate.fields.syncCommitteeBits.defaultValue();
  for (let b = 0; b < 512; b++) if (rnd() & 1) committeeBits.set(b, true);
  updates.push({
    attestedHeader: header(slot),
    nextSyncCommittee: { pubkeys: Array.from({ length: 512 }, () => bytes(48)), aggregatePubkey: bytes(48) },
    nextSyncCommitteeBranch: Array.from({ length: 6 }, () => bytes(32)),
    finalizedHeader: header(slot - 64),
    finalityBranch: Array.from({ length: 7 }, () => bytes(32)),
    syncAggregate: { syncCommitteeBits: committeeBits, syncCommitteeSignature: bytes(96) },
    signatureSlot: slot + 1,
  });
}

const json = JSON.stringify(updates.map((u) => ({ version: 'electra', data: type.toJson(u) })));
const chunks = updates.map((u) => {
  const body = Buffer.from(type.serialize(u));
  const len = Buffer.alloc(8);
  len.writeBigUInt64LE(BigInt(body.length + 4));
  return Buffer.concat([len, digest, body]);
});
writeFileSync(path.join(outDir, `updates${count}.json`), json);
writeFileSync(path.join(outDir, `updates${count}.ssz`), Buffer.concat(chunks));

if (timeFlag === '--time') {
  const read = () => JSON.parse(json).map((e) => type.fromJson(e.data));
  for (let i = 0; i < 3; i++) read();
  let n = 0;
  const start = process.hrtime.bigint();
  let ms = 0;
  while (ms < 3000) { read(); n++; ms = Number(process.hrtime.bigint() - start) / 1e6; }
  const ns = (ms * 1e6) / n;
  console.log(`lodestar fromJson/${count}  ${(ns / 1e6).toFixed(2)} ms  ${(json.length / ns).toFixed(3)} GB/s  (${json.length} bytes)`);
}
