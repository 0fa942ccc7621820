// Framed snappy peers.
//   node snappy_stream.mjs compress          stdin (raw bytes) -> stdout (framed stream), @chainsafe/snappy-stream
//   node snappy_stream.mjs uncompress        stdin (framed stream) -> stdout (raw bytes), @chainsafe/snappy-stream
//   node snappy_stream.mjs frame-snappyjs    stdin (raw bytes) -> stdout (framed stream): snappyjs blocks, every
//                                            second piece stored, a padding chunk and a repeated stream
//                                            identifier after the first piece
//   node snappy_stream.mjs unframe-snappyjs  stdin (framed stream) -> stdout (raw bytes): snappyjs blocks, every
//                                            checksum verified
import { createRequire } from 'node:module';
import { readStdin } from './stdin.mjs';

const require = createRequire(import.meta.url);

const mode = process.argv[2];
const input = readStdin();

function fail(msg) {
  process.stderr.write(String(msg) + '\n');
  process.exit(2);
}

if (mode === 'compress' || mode === 'uncompress') {
  const snappyStream = require('@chainsafe/snappy-stream');
  const stream = mode === 'compress' ? snappyStream.createCompressStream() : snappyStream.createUncompressStream();
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('error', fail);
  stream.on('end', () => {
    process.stdout.write(Buffer.concat(chunks));
  });
  stream.end(input);
} else {
  const SnappyJS = require('snappyjs');
  // CRC-32C (Castagnoli, reflected), written here so that the framing side
  // of this peer shares nothing with the code under test.
  const table = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0x82f63b78 : c >>> 1;
    table[i] = c >>> 0;
  }
  const crc32c = (buf) => {
    let c = 0xffffffff;
    for (let i = 0; i < buf.length; i++) c = table[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const masked = (buf) => {
    const c = crc32c(buf);
    return ((((c >>> 15) | (c << 17)) >>> 0) + 0xa282ead8) >>> 0;
  };
  const streamId = Buffer.from([0xff, 0x06, 0x00, 0x00, 0x73, 0x4e, 0x61, 0x50, 0x70, 0x59]);
  const chunk = (type, data) => {
    const h = Buffer.alloc(4);
    h[0] = type;
    h.writeUIntLE(data.length, 1, 3);
    return Buffer.concat([h, data]);
  };
  const crcBytes = (piece) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(masked(piece), 0);
    return b;
  };
  if (mode === 'frame-snappyjs') {
    const out = [streamId];
    for (let off = 0, n = 0; off < input.length; off += 65536, n++) {
      const piece = input.subarray(off, Math.min(off + 65536, input.length));
      if (n % 2 === 0) out.push(chunk(0x00, Buffer.concat([crcBytes(piece), Buffer.from(SnappyJS.compress(piece))])));
      else out.push(chunk(0x01, Buffer.concat([crcBytes(piece), piece])));
      if (n === 0) out.push(chunk(0xfe, Buffer.alloc(7)), streamId);
    }
    process.stdout.write(Buffer.concat(out));
  } else if (mode === 'unframe-snappyjs') {
    if (input.length < 10 || !input.subarray(0, 10).equals(streamId)) fail('no stream identifier');
    const out = [];
    let pos = 10;
    while (pos < input.length) {
      if (input.length - pos < 4) fail('cut chunk header');
      const type = input[pos];
      const len = input.readUIntLE(pos + 1, 3);
      const data = input.subarray(pos + 4, pos + 4 + len);
      if (data.length !== len) fail('cut chunk');
      pos += 4 + len;
      if (type === 0x00 || type === 0x01) {
        const body = data.subarray(4);
        const piece = type === 0x00 ? Buffer.from(SnappyJS.uncompress(body, 65536)) : body;
        if (piece.length > 65536) fail('chunk too large');
        if (data.readUInt32LE(0) !== masked(piece)) fail('checksum mismatch');
        out.push(piece);
      } else if (type < 0x80) {
        fail('reserved chunk type');
      }
    }
    process.stdout.write(Buffer.concat(out));
  } else {
    fail('unknown mode ' + mode);
  }
}
