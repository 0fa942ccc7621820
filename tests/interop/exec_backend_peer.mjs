// A recording execution-layer server for the backend tests, over HTTP and
// WebSocket on loopback. Every request text it receives is printed as
// "req <text>" on its own line. The request path chooses the answer:
//   /ok       a valid result for the method (table below)
//   /null     result null            /empty   result {}
//   /number   result 7               /err     error object without data
//   /errdata  error object with data /500     HTTP 500 (HTTP only)
//   /429      (HTTP) a rate limit, Retry-After: 7
//   /drop     the connection is dropped
//   /hang     no answer ever
//   /slow     a valid result, 300 ms late
//   /html     (HTTP) a web page, status 200
//   /404...   (HTTP) status 404 with an empty body to every request under
//             it, as a server answers a path it does not serve
//   /longproof  (eth_getProof) an account proof of 129 nodes
//   /bignode    (eth_getProof) a proof node of 1025 bytes
//   /huge     (HTTP) announces a 2 GiB answer and holds the connection
//   /closeafter  (WebSocket) answers valid, then closes the connection
//   /unreadws (WebSocket) a server that cannot read eth_feeHistory: it
//             answers it at once with a parse error whose id is null, and
//             every other call valid, 200 ms late
//   /maxpayload  (WebSocket) answers valid, but a message over 600 bytes
//                closes the connection with 1009 unread, as the `ws`
//                package's maxPayload does
//   /upgradehang (WebSocket) the upgrade request never answered
//   /lateupgrade (WebSocket) the upgrade taken 300 ms late, then each
//                call answered valid, 300 ms late
//   /upgrade200  (WebSocket) the upgrade answered as a server that serves
//                HTTP only answers it: 200, no upgrade
//                (both print "upgrade <path>" for each upgrade request)
//   /closeidle   (HTTP) answers valid, then closes the kept connection
//                50 ms later, as a server with a short idle timeout does,
//                and prints "closed idle"
//   A batch (an array of calls) on /ok is answered in reverse order, as a
//   server may; other modes that take batches:
//   /nobatch    (HTTP) one error object for any batch, as a server that
//               takes none answers; single calls as /ok
//   /batch2     (HTTP) batches of at most 2 calls, larger ones HTTP 413
//   /batch2by400 (HTTP) batches of at most 2 calls, larger ones HTTP 400
//               with words that name no batch, as strict gateways refuse
//   /poison400  (HTTP) a strict server that cannot read the call of block 5:
//               a batch holding it answered HTTP 400, and that call alone
//               too
//   /batchgap   (HTTP) leaves the first call of a batch unanswered
//   /batchalien (HTTP) answers a batch's first call under an id it never
//               sent
//   /batch<n>each (HTTP) batches of at most n calls, each call of a larger
//               one answered with an error object that names the limit
//   /batch<n>geth (HTTP) batches of at most n calls, a larger one answered
//               with one error object, for its first call, as geth does
//   /pruned     every call, alone or in a batch, answered with a full
//               node's error for state it has pruned ("missing trie node")
//   /ratebatchonce     (HTTP) the first batch answered with one error
//               object of a rate limit (-32005), then as /ok
//   /internalbatchonce (HTTP) the first batch answered with one -32603
//               error object, then as /ok
//   /nullidonce (HTTP) the first batch's last answer replaced by a rate
//               limit's error object with a null id, then as /ok
//   /rateitemsonce (HTTP) the first batch's calls after its second refused
//               each by a compute-unit budget (code 429), then as /ok
//   /429once    (HTTP) the first batch answered HTTP 429, Retry-After: 1,
//               then as /ok
//   /429thenlate (HTTP) the first request answered HTTP 429, Retry-After:
//               2, then each as /ok, 2 s late
//   /429thenhang (HTTP) the first request answered HTTP 429, Retry-After:
//               2, then none answered
//   /stringids  (HTTP) every answer's id, a batch's each, as a string
//   /first<n>   (HTTP) a batch of more than n calls answered for its first n
//               only, the others left out
//   /cut<n>     (HTTP) a batch of more than n calls answered with half its
//               answer, its whole length announced, then the connection
//               closed
//   (each prints "batch <calls>" for every batch it receives)
//   /hashhangs  (HTTP) a request that asks eth_getBlockByHash (alone or in
//               a batch) never answered, the others as /ok
//   /cut        (HTTP) JSON cut short, with its own Content-Length
//   /shortlength  (HTTP) a valid answer with a Content-Length too short
//   /429/v2/<key>  (HTTP) status 429 with a plan's limit naming the key
//   /401        (HTTP and WebSocket) 401 "missing token", as a JWT-guarded
//               engine API port answers every request and upgrade
//   /401key     (HTTP) 401 with a provider's JSON error for a key it does
//               not take ("Must be authenticated!")
//   GET /connections  the number of connections accepted so far
// With `--tls <key> <cert>` it also serves the same over https:// and
// wss:// on a port of its own.
// Prints "ports <http> <ws>" (then " <https>" with --tls) once all listen;
// exits when stdin closes.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const h32 = (b) => '0x' + b.repeat(32);
const block = {
  number: '0x10', hash: h32('11'), parentHash: h32('22'), sha3Uncles: h32('33'),
  logsBloom: '0x' + '00'.repeat(256), transactionsRoot: h32('44'), stateRoot: h32('55'),
  receiptsRoot: h32('66'), miner: '0x' + '77'.repeat(20), difficulty: '0x0', extraData: '0x',
  gasLimit: '0x1c9c380', gasUsed: '0x0', timestamp: '0x6553f100', nonce: '0x0000000000000000',
  mixHash: h32('88'), size: '0x220', transactions: [h32('99')], uncles: [], baseFeePerGas: '0x7',
  unknownMember: { nested: [1, 2, { x: null }] },
};
const log = { removed: false, logIndex: '0x0', address: '0x' + 'aa'.repeat(20), data: '0x01', topics: [h32('bb')] };
const receipt = {
  transactionHash: h32('99'), transactionIndex: '0x0', blockHash: h32('11'), blockNumber: '0x10',
  from: '0x' + 'cc'.repeat(20), to: null, cumulativeGasUsed: '0x5208', effectiveGasPrice: '0x7', gasUsed: '0x5208',
  logs: [log], logsBloom: '0x' + '00'.repeat(256), status: '0x1', type: '0x2',
};
const pruned = { code: -32000, message: 'missing trie node 60e7 (path ) <nil>' };
const results = {
  eth_chainId: '0x1',
  eth_getBlockByHash: block,
  eth_getBlockByNumber: block,
  // An uncle as geth answers it: the block object of its header, without a
  // transaction list.
  eth_getUncleByBlockHashAndIndex: (({ transactions, ...header }) => header)(block),
  eth_getProof: { address: '0x' + 'aa'.repeat(20), accountProof: ['0xf8'], balance: '0x10', codeHash: h32('ab'),
    nonce: '0x2', storageHash: h32('cd'), storageProof: [] },
  eth_createAccessList: { accessList: [], gasUsed: '0x5208', error: 'execution reverted' },
  eth_getCode: '0x6001',
  eth_getBlockReceipts: [receipt, null],
  eth_getTransactionReceipt: receipt,
  eth_getTransactionByHash: { hash: h32('99'), nonce: '0x0', from: '0x' + 'cc'.repeat(20), to: null, value: '0x0',
    gasPrice: '0x7', gas: '0x5208', input: '0x', v: '0x1', r: '0x1', s: '0x2' },
  eth_getLogs: [log],
  eth_feeHistory: { oldestBlock: '0x10', baseFeePerGas: ['0x7', '0x8'], gasUsedRatio: [0.5], reward: [['0x1']] },
  eth_sendRawTransaction: h32('99'),
};

// The modes whose first batch misbehaves, once each.
const onceSeen = new Set();
const firstTime = (mode) => !onceSeen.has(mode) && onceSeen.add(mode);
const RATE = { code: -32005, message: 'rate limited' };
const BUDGET = { code: 429, message: 'Your app has exceeded its compute units per second capacity' };

// The answer to the batch `calls` on `mode`: a list, or one error object.
function batchAnswer(mode, calls) {
  // A block asked for by number carries that number: an answer matched to
  // the wrong call shows.
  const result = (c) => (c.method === 'eth_getBlockByNumber' ? { ...block, number: c.params[0] } : results[c.method] ?? null);
  const each = calls.map((c) => ({ jsonrpc: '2.0', id: c.id, result: result(c) }));
  const once = mode.endsWith('once') && firstTime(mode);
  switch (mode) {
    case '/ratebatchonce': return once ? { jsonrpc: '2.0', id: null, error: RATE } : each;
    case '/internalbatchonce':
      return once ? { jsonrpc: '2.0', id: null, error: { code: -32603, message: 'internal error' } } : each;
    case '/nullidonce': return once ? [...each.slice(0, -1), { jsonrpc: '2.0', id: null, error: RATE }] : each;
    case '/rateitemsonce':
      return once ? each.map((a, i) => (i < 2 ? a : { jsonrpc: '2.0', id: a.id, error: BUDGET })) : each;
    case '/stringids': return each.map((a) => ({ ...a, id: String(a.id) }));
    case '/nobatch': return { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'batch requests are not supported' } };
    case '/batchgap': return each.slice(1);
    case '/batchalien': return [{ ...each[0], id: 999999 }, ...each.slice(1)];
    case '/pruned': return calls.map((c) => ({ jsonrpc: '2.0', id: c.id, error: pruned }));
    default: break;
  }
  const first = /^\/first(\d+)$/.exec(mode);
  if (first) return each.slice(0, Number(first[1]));
  const limited = /^\/batch(\d+)(each|geth)$/.exec(mode);
  if (!limited || calls.length <= Number(limited[1])) return each.reverse();
  if (limited[2] === 'geth') return [{ jsonrpc: '2.0', id: calls[0].id, error: { code: -32600, message: 'batch too large' } }];
  return calls.map((c) => ({ jsonrpc: '2.0', id: c.id,
    error: { code: -32005, message: `batch size too large: ${calls.length} calls, at most ${limited[1]}` } }));
}

function answer(mode, text) {
  let req;
  try { req = JSON.parse(text); } catch { return { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } }; }
  if (Array.isArray(req)) return batchAnswer(mode, req);
  const base = { jsonrpc: '2.0', id: mode === '/stringids' ? String(req.id) : req.id };
  if (/^\/(first|cut)\d+$/.test(mode) || mode.endsWith('once')) return { ...base, result: results[req.method] ?? null };
  switch (mode) {
    case '/nobatch': case '/batch2': case '/batch2by400': case '/poison400': case '/batchgap': case '/batchalien': case '/batch3each': case '/batch2geth':
    case '/stringids':
    case '/ok': case '/closeafter': case '/closeidle': case '/slow': case '/maxpayload':
      return { ...base, result: results[req.method] ?? null };
    case '/null': return { ...base, result: null };
    case '/empty': return { ...base, result: {} };
    case '/number': return { ...base, result: 7 };
    case '/err': return { ...base, error: { code: -32000, message: 'header not found' } };
    case '/pruned': return { ...base, error: pruned };
    case '/errdata': return { ...base, error: { code: 3, message: 'execution reverted', data: '0x08c379a0' } };
    case '/longproof': return { ...base, result: { ...results.eth_getProof, accountProof: Array(129).fill('0x80') } };
    case '/bignode': return { ...base, result: { ...results.eth_getProof, accountProof: ['0x' + 'ab'.repeat(1025)] } };
    default: return { ...base, error: { code: -32601, message: 'unknown mode ' + mode } };
  }
}

let connections = 0;
const handle = (req, res) => {
  if (req.method === 'GET' && req.url === '/connections') return res.end(String(connections));
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => {
    const text = Buffer.concat(parts).toString();
    console.log('req ' + text);
    const batchOf = text.startsWith('[') ? JSON.parse(text).length : 0;
    if (batchOf > 0 && (/^\/(first|cut)\d+$/.test(req.url) || req.url.endsWith('once'))) console.log(`batch ${batchOf}`);
    if (req.url === '/429once' && batchOf > 0 && firstTime(req.url)) {
      res.writeHead(429, 'Too Many Requests', { 'retry-after': '1' });
      return res.end('slow down');
    }
    if (req.url.startsWith('/429then') && firstTime(req.url)) {
      res.writeHead(429, 'Too Many Requests', { 'retry-after': '2' });
      return res.end('slow down');
    }
    const cut = /^\/cut(\d+)$/.exec(req.url);
    if (cut && batchOf > Number(cut[1])) {
      const whole = Buffer.from(JSON.stringify(answer('/ok', text)));
      return req.socket.end(Buffer.concat([Buffer.from(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${whole.length}\r\n\r\n`), whole.subarray(0, whole.length >> 1)]));
    }
    if (req.url.startsWith('/429/')) {
      res.writeHead(429, 'Too Many Requests', { 'content-type': 'application/json' });
      const key = req.url.slice(req.url.lastIndexOf('/') + 1);
      return res.end(JSON.stringify({ jsonrpc: '2.0', id: null,
        error: { code: -32005, message: `daily request limit reached for ${key}\r\n\tupgrade your plan` } }));
    }
    if (req.url.startsWith('/404')) {
      res.writeHead(404, 'Not Found');
      return res.end();
    }
    if (req.url === '/401') {
      // What Go's http.Error writes for the engine API's JWT check.
      res.writeHead(401, 'Unauthorized', { 'content-type': 'text/plain; charset=utf-8',
        'x-content-type-options': 'nosniff' });
      return res.end('missing token\n');
    }
    if (req.url === '/401key') {
      res.writeHead(401, 'Unauthorized', { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ jsonrpc: '2.0', id: JSON.parse(text).id ?? null,
        error: { code: -32600, message: 'Must be authenticated!' } }));
    }
    switch (req.url) {
      case '/500': res.writeHead(500, 'Internal Server Error'); return res.end('oops');
      case '/429': res.writeHead(429, 'Too Many Requests', { 'retry-after': '7' }); return res.end('slow down');
      case '/batch2':
        if (text.startsWith('[') && JSON.parse(text).length > 2) {
          res.writeHead(413, 'Payload Too Large');
          return res.end('too many calls');
        }
        break;
      case '/batch2by400':
        if (batchOf > 2) {
          res.writeHead(400, 'Bad Request');
          return res.end('invalid request');
        }
        break;
      case '/poison400':
        if (text.includes('"0x5"')) {
          res.writeHead(400, 'Bad Request', { 'content-type': 'application/json' });
          return res.end(JSON.stringify({ jsonrpc: '2.0', id: null,
            error: { code: -32602, message: 'invalid argument 0: hex string has odd length' } }));
        }
        break;
      case '/drop': return req.socket.destroy();
      case '/cut': {
        const whole = JSON.stringify(answer('/ok', text));
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(whole.slice(0, 40));
      }
      case '/shortlength': {
        const whole = JSON.stringify(answer('/ok', text));
        return req.socket.end(`HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n${whole}`);
      }
      case '/hang': case '/429thenhang': return undefined;
      case '/429thenlate':
        return setTimeout(() => {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify(answer('/ok', text)));
        }, 2000);
      case '/hashhangs':
        if (text.includes('"eth_getBlockByHash"')) return undefined;
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify(answer('/ok', text)));
      case '/slow':
        return setTimeout(() => {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify(answer(req.url, text)));
        }, 300);
      case '/html':
        res.writeHead(200, { 'content-type': 'text/html' });
        return res.end('<!DOCTYPE html><html><head><title>Welcome</title></head><body>It works!</body></html>');
      case '/huge':
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': '2147483648' });
        return res.write('{"jsonrpc":"2.0","id":' + JSON.parse(text).id + ',"result":"');
      case '/closeidle':
        res.on('finish', () => setTimeout(() => { req.socket.destroy(); console.log('closed idle'); }, 50));
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify(answer(req.url, text)));
      default: break;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(answer(req.url, text)));
  });
};

const wss = new WebSocketServer({ noServer: true });
const smallWss = new WebSocketServer({ noServer: true, maxPayload: 600 });
const held = [];
const upgrade = (req, socket, head) => {
  if (req.url === '/401') {
    console.log('upgrade ' + req.url);
    return socket.end('HTTP/1.1 401 Unauthorized\r\ncontent-type: text/plain; charset=utf-8\r\n' +
      'content-length: 14\r\nconnection: close\r\n\r\nmissing token\n');
  }
  if (req.url === '/upgradehang' || req.url === '/upgrade200') {
    console.log('upgrade ' + req.url);
    if (req.url === '/upgradehang') return held.push(socket);
    return socket.end('HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 0\r\nconnection: close\r\n\r\n');
  }
  if (req.url === '/lateupgrade') {
    return setTimeout(() => wss.handleUpgrade(req, socket, head, (ws) => {
      ws.on('message', (data) => {
        const text = data.toString();
        console.log('req ' + text);
        setTimeout(() => ws.send(JSON.stringify(answer('/ok', text))), 300);
      });
    }), 300);
  }
  return (req.url === '/maxpayload' ? smallWss : wss).handleUpgrade(req, socket, head, (ws) => {
    const mode = req.url;
    ws.on('error', () => {});
    ws.on('message', (data) => {
      const text = data.toString();
      console.log('req ' + text);
      if (mode === '/drop') return ws.terminate();
      if (mode === '/hang') return undefined;
      if (mode === '/slow') return setTimeout(() => ws.send(JSON.stringify(answer(mode, text))), 300);
      if (mode === '/unreadws') {
        if (text.includes('eth_feeHistory'))
          return ws.send(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } }));
        return setTimeout(() => ws.send(JSON.stringify(answer('/ok', text))), 200);
      }
      ws.send(JSON.stringify(answer(mode, text)));
      if (mode === '/closeafter') ws.close();
      return undefined;
    });
  });
};

const servers = [http.createServer(handle)];
const tls = process.argv.indexOf('--tls');
if (tls > 0)
  servers.push(https.createServer({ key: readFileSync(process.argv[tls + 1]), cert: readFileSync(process.argv[tls + 2]) },
    handle));
for (const server of servers) {
  server.on('upgrade', upgrade);
  server.on('connection', () => connections++);
}
await Promise.all(servers.map((server) => new Promise((r) => server.listen(0, '127.0.0.1', r))));
const [port, ...more] = servers.map((server) => server.address().port);
console.log(`ports ${port} ${port}${more.map((p) => ` ${p}`).join('')}`);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
