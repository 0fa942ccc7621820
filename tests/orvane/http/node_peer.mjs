// Interop peer for the HTTP client tests: node's own http server (chunked
// bodies) and a raw socket server (close-delimited bodies and malformed
// heads). Prints "ports <http> <raw>" once both listen.
import http from 'node:http';
import net from 'node:net';

const big = 'z'.repeat(100000);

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
    } else if (path === '/silent') {
      // never answers
    } else {
      sock.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    }
  });
  sock.on('error', () => {});
});

httpServer.listen(0, '127.0.0.1', () => {
  raw.listen(0, '127.0.0.1', () => {
    console.log(`ports ${httpServer.address().port} ${raw.address().port}`);
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
