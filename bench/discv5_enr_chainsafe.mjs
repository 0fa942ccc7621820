// Reference timing for BM_EnrDecodeVerify of bench/discv5_bench: decoding and
// verifying the same mainnet bootstrap record (the first of
// ../shared/testdata/networks/mainnet/bootstrap_nodes.yaml) with
// @chainsafe/enr, from its bytes and from its text. Run from the repository:
//   node bench/discv5_enr_chainsafe.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../tests/interop/node_modules');
const { ENR } = await import(pathToFileURL(path.join(modules, '@chainsafe/enr/lib/index.js')).href);

function time(name, fn, minMs = 1500) {
  for (let i = 0; i < 100; i++) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs) {
    for (let i = 0; i < 50; i++) fn();
    n += 50;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  }
  console.log(`${name.padEnd(44)} ${((elapsed * 1e6) / n).toFixed(0).padStart(10)} ns`);
}

const yaml = fs.readFileSync(path.join(here, '../../shared/testdata/networks/mainnet/bootstrap_nodes.yaml'), 'utf8');
const text = yaml.match(/- (enr:[A-Za-z0-9_-]+)/)[1];
const bytes = Buffer.from(text.slice(4), 'base64url');
console.log(`record: ${bytes.length} bytes`);
time('chainsafe ENR.decode (verifies)', () => ENR.decode(bytes));
time('chainsafe ENR.decodeTxt (verifies)', () => ENR.decodeTxt(text));
