// Reads all of standard input synchronously. A module imported before the
// read may have opened process.stdin, which turns the pipe non-blocking, so
// readFileSync(0) can fail with EAGAIN while the test process is still
// writing: wait for the descriptor instead of failing.
import { readSync } from 'node:fs';

const pause = new Int32Array(new SharedArrayBuffer(4));

export function readStdin(encoding) {
  const chunks = [];
  const buf = Buffer.alloc(1 << 16);
  for (;;) {
    let n;
    try {
      n = readSync(0, buf, 0, buf.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') { Atomics.wait(pause, 0, 0, 2); continue; }
      if (e.code === 'EOF') break;
      throw e;
    }
    if (n === 0) break;
    chunks.push(Buffer.from(buf.subarray(0, n)));
  }
  const all = Buffer.concat(chunks);
  return encoding ? all.toString(encoding) : all;
}
