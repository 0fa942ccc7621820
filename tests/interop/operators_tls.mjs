// The operator rows of TLS trust and of an authorizing port, run by
// operators.mjs on its local chain: an https:// server with a self-signed
// certificate (made by openssl here, in a folder of the run) with and
// without SSL_CERT_FILE or SSL_CERT_DIR pointing at it, one whose
// certificate is for another name, an https:// beacon server, and an
// engine API port (401 "missing token", as a JWT-guarded port answers
// every request) alone and beside a good server. Servers over TLS are
// fronts that pass every request to the chain's own server.

import https from "node:https";
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { check } from "./checks.mjs";
import { startProxy, stopProxy, rpc, waitSynced } from "./proxy_process.mjs";
import { step } from "./driver.mjs";

const escaped = (text) => text.replace(/[.()[\]?*+^$|{}\\]/g, "\\$&");

// A self-signed certificate for `san` ("IP:127.0.0.1", "DNS:node.example")
// and its key, as PEM files in `dir`.
function certificate(dir, name, san) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.pem`);
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=svp operators node", "-addext",
    `subjectAltName=${san}`], { stdio: "ignore" });
  return { key, cert };
}

// An https:// server with `pair`'s certificate in front of `upstream`
// (http://): every request passed on, its answer passed back.
async function tlsFront(upstream, pair) {
  const server = https.createServer({ key: readFileSync(pair.key), cert: readFileSync(pair.cert) }, (req, res) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", async () => {
      try {
        const headers = {};
        for (const k of ["content-type", "accept"]) if (req.headers[k]) headers[k] = req.headers[k];
        const r = await fetch(new URL(req.url, upstream), { method: req.method, headers,
          body: req.method === "GET" ? undefined : Buffer.concat(parts) });
        const body = Buffer.from(await r.arrayBuffer());
        const back = {};
        r.headers.forEach((v, k) => {
          if (!["content-length", "content-encoding", "transfer-encoding", "connection"].includes(k)) back[k] = v;
        });
        res.writeHead(r.status, back);
        res.end(body);
      } catch {
        req.socket.destroy();
      }
    });
  });
  let handshakes = 0;
  server.on("secureConnection", () => handshakes++);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, url: `https://127.0.0.1:${server.address().port}`, handshakes: () => handshakes };
}

// The environment of the run without the TLS variables, and with `vars`.
function envWith(vars = {}) {
  const env = { ...process.env };
  delete env.SSL_CERT_FILE;
  delete env.SSL_CERT_DIR;
  return { ...env, ...vars };
}

// `ctx`: the binary, the chain, base(exec, beacon) and root (the
// arguments of a good start), work (a folder of the run), helpers (what
// the run stops at its end), exitsWithin(args, ms, options).
export async function hostTrustRows(ctx) {
  const { chain, base, root, work, helpers, exitsWithin, binary } = ctx;
  step("TLS trust and authorizing ports");
  const dir = path.join(work, "tls");
  mkdirSync(dir, { recursive: true });
  const self = certificate(dir, "self", "IP:127.0.0.1");
  const other = certificate(dir, "other", "DNS:node.example");
  const execFront = await tlsFront(chain.anvil.url, self);
  const beaconFront = await tlsFront(chain.beacon.url, self);
  const otherFront = await tlsFront(chain.anvil.url, other);
  const engine = createServer((req, res) => {
    // What Go's http.Error writes for a JWT-guarded engine API port.
    res.writeHead(401, "Unauthorized", { "content-type": "text/plain; charset=utf-8",
      "x-content-type-options": "nosniff" });
    res.end("missing token\n");
  });
  await new Promise((r) => engine.listen(0, "127.0.0.1", r));
  const engineUrl = `http://127.0.0.1:${engine.address().port}`;
  for (const s of [execFront, beaconFront, otherFront]) helpers.push(() => s.server.close());
  helpers.push(() => engine.close());
  // The self-signed certificate as a bundle with a damaged entry before
  // it, and as a directory holding it under its hashed name.
  const text = readFileSync(self.cert, "utf8");
  const bundle = path.join(dir, "bundle.pem");
  writeFileSync(bundle, text.replace(/\n(.{4})/, "\n!!!!") + text);
  const hashed = path.join(dir, "hashed");
  mkdirSync(hashed);
  const hash = execFileSync("openssl", ["x509", "-hash", "-noout", "-in", self.cert]).toString().trim();
  writeFileSync(path.join(hashed, `${hash}.0`), text);

  const untrusted = (url) => new RegExp(`Execution server's certificate is not trusted, not used .*url=${escaped(url)} `);
  const selfSigned = (url) => `${escaped(url)} is not trusted: its certificate \\(CN=svp operators node\\) is ` +
    "self-signed, and none of the \\d+ trust anchors in use \\([^)]*\\) is it: point SSL_CERT_FILE at a PEM file of " +
    "that certificate \\(or SSL_CERT_DIR at a directory holding it\\)";
  const exits = [
    ["a lone https:// execution server with a self-signed certificate, no SSL_CERT_FILE", [...base(execFront.url), root],
      {}, [untrusted(execFront.url), new RegExp("Couldn't connect to any execution API backend: no server's " +
        `certificate is trusted \\(${selfSigned(execFront.url)}\\)`)]],
    ["the same, SSL_CERT_FILE naming a file that is not there", [...base(execFront.url), root],
      { SSL_CERT_FILE: path.join(dir, "none.pem") },
      [new RegExp(`Certificate authorities not read .*file=${escaped(path.join(dir, "none.pem"))} ` +
        'err="cannot be read: No such file or directory"'),
      new RegExp(`no server's certificate is trusted \\(${selfSigned(execFront.url)}\\)`)]],
    ["a lone https:// execution server whose certificate is for another name", [...base(otherFront.url), root],
      { SSL_CERT_FILE: other.cert },
      [untrusted(otherFront.url), new RegExp(`no server's certificate is trusted \\(${escaped(otherFront.url)} is not ` +
        "trusted: its certificate is for node\\.example, not 127\\.0\\.0\\.1: give the URL with a name it holds\\)")]],
    ["a lone https:// beacon server with a self-signed certificate", [...base(chain.anvil.url, beaconFront.url), root],
      {}, [new RegExp(`Proxy error .*err="${selfSigned(beaconFront.url)}"`)]],
    ["the execution URL is an engine API port (401 missing token)", [...base(engineUrl), root], {},
      [new RegExp("Couldn't connect to any execution API backend: every server wants authorization \\(HTTP 401\\) " +
        `\\(${escaped(engineUrl)} wants a JWT: this looks like the engine API port; give the node's JSON-RPC port, ` +
        "8545 by default\\)")]],
  ];
  for (const [name, args, vars, lines] of exits) {
    await check(`${name}: exit 1 within 5 s, saying so`, async () => {
      const { code, output } = await exitsWithin(args, 5000, { env: envWith(vars) });
      assert.equal(code, 1, output);
      for (const line of lines) assert.match(output, line);
    });
  }

  // Pointed at the certificate, the proxy serves through the TLS servers,
  // and says which anchors it uses.
  const serves = [
    ["SSL_CERT_FILE naming a bundle that holds the certificate after a damaged entry, execution and beacon servers " +
      "over https://", [...base(execFront.url, beaconFront.url), root], { SSL_CERT_FILE: bundle },
    [new RegExp(`Certificate authority skipped .*file=${escaped(bundle)} entry=1 err="its PEM text does not decode`),
      new RegExp(`Trust anchors in use .*from="SSL_CERT_FILE=${escaped(bundle)}: 1[;"]`)], [execFront, beaconFront]],
    ["SSL_CERT_DIR naming a directory that holds the certificate under its hashed name",
      [...base(execFront.url), root], { SSL_CERT_DIR: hashed },
      [new RegExp(`Trust anchors in use .*from=".*SSL_CERT_DIR=${escaped(hashed)}: 1 more"`)], [execFront]],
    ["an engine API port beside a good server: used as before, the good one serves",
      [`--execution-api-url=${engineUrl}`, ...base(), root], {},
      [new RegExp(`Execution server unreachable .*url=${escaped(engineUrl)} ` +
        'err="HTTP 401 Unauthorized: missing token"')], []],
  ];
  for (const [name, args, vars, lines, fronts] of serves) {
    await check(`${name}: the proxy serves`, async () => {
      const before = fronts.map((f) => f.handshakes());
      const p = startProxy(binary, args, { env: envWith(vars), readyMs: 60000 });
      try {
        const urls = await p.ready;
        await waitSynced(urls.http);
        assert.equal((await rpc(urls.http, "eth_chainId")).result, "0x1");
        for (const line of lines) assert.match(p.output(), line);
        fronts.forEach((f, i) => assert.ok(f.handshakes() > before[i], `${f.url} saw no handshake`));
      } finally {
        assert.deepEqual(await stopProxy(p), { code: 0, signal: null });
      }
    });
  }
}
