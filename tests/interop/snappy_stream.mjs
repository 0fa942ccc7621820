// Framed snappy peer built on @chainsafe/snappy-stream.
//   node snappy_stream.mjs compress    stdin (raw bytes) -> stdout (framed stream)
//   node snappy_stream.mjs uncompress  stdin (framed stream) -> stdout (raw bytes)
import { createRequire } from 'node:module';
import { readStdin } from './stdin.mjs';

const require = createRequire(import.meta.url);
const snappyStream = require('@chainsafe/snappy-stream');

const mode = process.argv[2];
const input = readStdin();
const stream = mode === 'compress' ? snappyStream.createCompressStream() : snappyStream.createUncompressStream();
const chunks = [];
stream.on('data', (c) => chunks.push(c));
stream.on('error', (e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(2);
});
stream.on('end', () => {
  process.stdout.write(Buffer.concat(chunks));
});
stream.end(input);
