// Interop peer for the HTTP client tests: node's own http server (chunked
// bodies), a raw socket server (close-delimited bodies and malformed heads)
// and a raw keep-alive server that answers every request on a connection,
// some of them with bytes beyond the answer or a broken framing, or a
// compressed body (node's zlib writes them: /gz/...). Prints
// "ports <http> <raw> <keep>" once all three listen.
import http from 'node:http';
import net from 'node:net';
import zlib from 'node:zlib';

const big = 'z'.repeat(100000);

// The text of every compressed body, and the bodies.
const plain = 'gzip ' + 'j'.repeat(50000) + ' end';
const gz = zlib.gzipSync(plain);
const chunk = (b) => Buffer.concat([Buffer.from(b.length.toString(16) + '\r\n'), b, Buffer.from('\r\n')]);
const flipped = (b, at) => {
  const c = Buffer.from(b);
  c[at] ^= 1;
  return c;
};
const coded = (coding, body) =>
  Buffer.concat([Buffer.from(`HTTP/1.1 200 OK\r\nContent-Encoding: ${coding}\r\nContent-Length: ${body.length}\r\n\r\n`), body]);
// Sixteen megabytes of zeros in a few kilobytes.
const bomb = zlib.gzipSync(Buffer.alloc(16 << 20), { level: 9 });
const gzAnswers = {
  '/gz/sized': () => coded('gzip', gz),
  '/gz/x-gzip': () => coded('x-gzip', gz),
  '/gz/deflate': () => coded('deflate', zlib.deflateSync(plain)),
  // Servers that send their deflate coding without its zlib header.
  '/gz/raw-deflate': () => coded('deflate', zlib.deflateRawSync(plain)),
  '/gz/te': () => Buffer.concat([Buffer.from('HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n'),
    chunk(gz.subarray(0, 40)), chunk(gz.subarray(40)), Buffer.from('0\r\n\r\n')]),
  '/gz/empty': () => coded('gzip', Buffer.alloc(0)),
  '/gz/corrupt': () => coded('gzip', flipped(gz, gz.length - 8)),
  '/gz/not-gzip': () => coded('gzip', Buffer.from(plain)),
  '/gz/bomb': () => coded('gzip', bomb),
  '/gz/br': () => coded('br', zlib.brotliCompressSync(plain)),
  '/gz/twice': () => coded('gzip, gzip', zlib.gzipSync(gz)),
  '/gz/zstd': () => coded('zstd', Buffer.from('x')),
};

const httpServer = http.createServer((req, res) => {
  if (req.url === '/chunked') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.write('hello ');
    setTimeout(() => { res.write(big); res.end(' world'); }, 20);
    return;
  }
  if (req.url === '/echo') {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'X-Saw-Te': String(req.headers['transfer-encoding'] || '') });
      res.end(body);
    });
    return;
  }
  if (req.url === '/gz/chunked') {
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Encoding': 'gzip' });
    res.write(gz.subarray(0, 10));
    setTimeout(() => { res.write(gz.subarray(10, 50)); res.end(gz.subarray(50)); }, 20);
    return;
  }
  if (req.url === '/headers') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(req.headers));
    return;
  }
  res.writeHead(404);
  res.end();
});

const raw = net.createServer((sock) => {
  let head = '';
  sock.on('data', (d) => {
    head += d.toString('latin1');
    if (!head.includes('\r\n\r\n')) return;
    const path = head.split(' ')[1];
    if (path === '/close') {
      sock.end('HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end ' + big);
    } else if (path === '/two-lengths') {
      sock.end('HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc');
    } else if (path === '/bad-te') {
      sock.end('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nTransfer-Encoding: x\r\n\r\n');
    } else if (path === '/garbage') {
      sock.end('HTTP/1.1 2000 OK\r\n\r\n');
    } else if (path === '/gz/cut') {
      // Until the connection ends, which comes before the stream's end.
      sock.write('HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n');
      sock.end(gz.subarray(0, gz.length - 20));
    } else if (path === '/silent') {
      // never answers
    } else {
      sock.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    }
  });
  sock.on('error', () => {});
});

const ok = (body) => `HTTP/1.1 200 OK\r\nContent-Length: ${body.length}\r\n\r\n${body}`;

// Each answer names the connection it went out on, so a test can tell a
// reused connection from a new one. A request's body (by its
// Content-Length) is read whole before it is handled; GET /seen/<path>
// answers how many requests for <path> (URL-encoded) were read whole.
let connections = 0;
const seen = new Map();
const keep = net.createServer((sock) => {
  const id = ++connections;
  let pending = '';
  let dropNext = false;
  sock.on('data', (d) => {
    pending += d.toString('latin1');
    let end;
    while ((end = pending.indexOf('\r\n\r\n')) >= 0) {
      const head = pending.slice(0, end);
      const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
      if (pending.length < end + 4 + length) return;
      pending = pending.slice(end + 4 + length);
      const path = decodeURIComponent(head.split(' ')[1]);
      seen.set(path, (seen.get(path) ?? 0) + 1);
      if (path.startsWith('/seen/')) {
        sock.write(ok(String(seen.get(path.slice('/seen'.length)) ?? 0)));
        continue;
      }
      if (dropNext) {
        // Closes instead of answering, as a server closing an idle
        // connection does when a request crosses its close.
        sock.destroy();
        return;
      }
      if (path === '/drop-next') {
        dropNext = true;
        sock.write(ok(`d${id}`));
      } else if (path === '/n' || path.startsWith('/n?')) {
        sock.write(ok(`n${id}`));
      } else if (path === '/extra') {
        // An answer to nothing behind the real one.
        sock.write(ok('first') + ok('stray'));
      } else if (path === '/longer') {
        sock.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n');
      } else if (path === '/over-default-cap') {
        // One byte more than a client buffers when its caller names no limit.
        const size = 128 * 1024 * 1024 + 1;
        sock.write(`HTTP/1.1 200 OK\r\nContent-Length: ${size}\r\n\r\n`);
        sock.write(Buffer.alloc(size, 'h'));
      } else if (gzAnswers[path]) {
        sock.write(gzAnswers[path]());
      } else if (path === '/ten') {
        sock.write(ok('0123456789'));
      } else if (path.startsWith('/length/')) {
        const value = path.slice('/length/'.length).replace('|', '\r\nContent-Length: ');
        sock.write(`HTTP/1.1 200 OK\r\nContent-Length: ${value}\r\n\r\nbodyHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray`);
      } else if (path === '/chunk-empty-size') {
        sock.write('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n\r\n' + ok('stray'));
      } else if (path === '/then-reset') {
        // Answers as if it kept the connection, then drops it.
        sock.write(ok(`r${id}`));
        setTimeout(() => sock.resetAndDestroy(), 50);
      } else {
        sock.write('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      }
    }
  });
  sock.on('error', () => {});
});

httpServer.listen(0, '127.0.0.1', () => {
  raw.listen(0, '127.0.0.1', () => {
    keep.listen(0, '127.0.0.1', () => {
      console.log(`ports ${httpServer.address().port} ${raw.address().port} ${keep.address().port}`);
    });
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
