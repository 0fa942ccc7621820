// The mistakes an operator makes setting the proxy up, one row each, run
// against the local chain (local_chain.mjs): every row ends with the line
// the user sees, asserted by its text, and either the process exits within
// a few seconds or the line is logged once and not again while the proxy
// keeps retrying. Beside them: the help as a pipe reads it and JSON log
// lines (the README's quick start runs in readme.mjs).
//
// usage: node operators.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import { createServer } from "node:http";
import net from "node:net";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync }
  from "node:fs";
import { createHash } from "node:crypto";
import { networkInterfaces, tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { ssz } from "@lodestar/types";
import { WebSocket } from "ws";
import { createPublicClient, encodeFunctionData, http as viemHttp, parseAbi } from "viem";
import { getNodeError } from "viem/utils";
import { startLocalChain, startLiveChain, startAnvil, customNetwork, SLOTS, MAINNET } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, rpc, waitSynced } from "./proxy_process.mjs";
import { step, until } from "./driver.mjs";
import { freePort } from "./ports.mjs";
import { fakeServer } from "./fake_exec_server.mjs";
import { hostTrustRows } from "./operators_tls.mjs";

const binary = path.resolve(process.argv[2]);

// A proxy that must end on its own: its exit status and output, or a
// failure when it is still running after `ms`. `options` as startProxy's.
async function exitsWithin(args, ms = 5000, options = {}) {
  const p = startProxy(binary, args, options);
  p.ready.catch(() => {});
  const timer = new Promise((resolve) => setTimeout(() => resolve(null), ms));
  const ended = await Promise.race([p.exited, timer]);
  if (!ended) {
    p.proc.kill("SIGKILL");
    throw new Error(`still running after ${ms} ms:\n${p.output().slice(-3000)}`);
  }
  return { code: ended.code, output: p.output() };
}

// A proxy that keeps running: the lines matching `pattern` logged in its
// first `ms`, which cover at least two light-client rounds.
async function linesWithin(args, pattern, ms = 30000, during = async () => {}) {
  const p = startProxy(binary, args);
  await p.ready;
  await during(await p.ready);
  await new Promise((r) => setTimeout(r, ms));
  const lines = p.output().split("\n").filter((l) => pattern.test(l));
  assert.deepEqual(await stopProxy(p), { code: 0, signal: null });
  return { lines, output: p.output() };
}

// A server answering every request as `answer(req, res)` does.
async function httpServer(answer) {
  const server = createServer(answer);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

// A loopback port nobody listens on, for a server out of reach or one a
// row starts there later: from below the ephemeral range, where no other
// program of a parallel run is handed it meanwhile (an OP chain's anvil
// once answered a row's "unreachable" server).
async function closedPortUrl() {
  return `http://127.0.0.1:${await freePort("tcp")}`;
}

const MAINNET_ROOT = "0x" + Buffer.from(MAINNET.genesisValidatorsRoot).toString("hex");

// The environment a shell gives the program it starts after `set -a; .
// <file>`: the file read by bash itself (quotes taken off, a carriage
// return before a line's LF kept in the value).
function shellEnv(file) {
  const out = execFileSync("bash", ["-c", 'set -a; . "$1"; set +a; env -0', "bash", file], { env: process.env });
  return Object.fromEntries(out.toString().split("\0").filter(Boolean)
    .map((kv) => [kv.slice(0, kv.indexOf("=")), kv.slice(kv.indexOf("=") + 1)]));
}

// The variables of an env file as `docker run --env-file` (and an
// env_file of Compose releases before v2) reads them: each line
// KEY=VALUE, the value as written, quotes and a carriage return kept;
// blank lines and # comments skipped.
function dockerEnvFile(file) {
  const vars = {};
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const text = line.trimStart();
    if (text === "" || text === "\r" || text.startsWith("#")) continue;
    vars[text.slice(0, text.indexOf("="))] = text.slice(text.indexOf("=") + 1);
  }
  return vars;
}

// A network directory of mainnet's configuration (its fork versions and
// epochs) and a genesis of its own: a mainnet beacon node's objects are of
// the forks it expects.
function mainnetScheduleNetwork(dir) {
  mkdirSync(dir, { recursive: true });
  copyFileSync(new URL("../../../shared/testdata/networks/mainnet/config.yaml", import.meta.url),
    path.join(dir, "config.yaml"));
  const state = ssz.electra.BeaconState.defaultValue();
  state.genesisTime = MAINNET.genesisTime;
  state.genesisValidatorsRoot = new Uint8Array(createHash("sha256").update("operators/same-schedule").digest());
  state.fork = { previousVersion: MAINNET.electraForkVersion, currentVersion: MAINNET.electraForkVersion, epoch: 0 };
  writeFileSync(path.join(dir, "genesis.ssz"), ssz.electra.BeaconState.serialize(state));
  return dir;
}

// ---- what the host gives the process ----
//
// An address-space limit (prlimit --as), a proxy in the environment, a
// terminal that closes (SIGHUP), and an estimate capped below its need as
// execution servers word it.

const MiB = 1 << 20;

// The final status a server answers a POST of `length` bytes announced
// with "Expect: 100-continue" (as curl sends a large body) and never sent:
// a refusal is read whole, where a body already on its way would meet a
// connection reset. Null when the connection ended without one.
function expectPost(url, length, ms = 60000) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve) => {
    const s = net.connect(Number(port), hostname);
    let got = "";
    const done = () => {
      clearTimeout(late);
      s.destroy();
      resolve(Number(got.match(/HTTP\/1\.1 ([2-5]\d\d)/)?.[1]) || null);
    };
    const late = setTimeout(done, ms);
    s.on("data", (d) => {
      got += d.toString("latin1");
      if (/HTTP\/1\.1 [2-5]\d\d[^]*\r\n\r\n/.test(got)) done();
    });
    s.on("error", () => {});
    s.on("close", done);
    s.write(`POST / HTTP/1.1\r\nhost: ${hostname}\r\ncontent-type: application/json\r\n` +
      `expect: 100-continue\r\ncontent-length: ${length}\r\n\r\n`);
  });
}

// The close code a WebSocket server ends a session with after a text
// message of `bytes` (one frame, as libraries send it); null when it
// answered instead.
async function wsCloseAfter(url, bytes, ms = 60000) {
  const ws = new WebSocket(url, { maxPayload: 0 });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const text = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_call",
    params: [{ to: "0x" + "11".repeat(20), data: "0x" + "ab".repeat(Math.floor((bytes - 120) / 2)) }, "latest"] });
  return new Promise((resolve) => {
    const late = setTimeout(() => { ws.terminate(); resolve(null); }, ms);
    ws.on("message", () => { clearTimeout(late); ws.close(); resolve(null); });
    ws.on("close", (code) => { clearTimeout(late); resolve(code); });
    ws.on("error", () => {});
    ws.send(text);
  });
}

// The address space a running process maps, in bytes.
const mappedBytes = (pid) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmSize:\s+(\d+) kB/)[1]) * 1024;

// A proxy on the local chain (`options` as startProxy's), once synced:
// `during(urls, p)` runs while it serves; then it is stopped, and must
// end with status 0. Its output.
async function whileServing(args, options, during) {
  const p = startProxy(binary, args, options);
  try {
    const urls = await p.ready;
    await waitSynced(urls.http);
    await during(urls, p);
  } finally {
    assert.deepEqual(await stopProxy(p), { code: 0, signal: null }, p.output().slice(-3000));
  }
  return p.output();
}

async function hostChecks() {
  step("the host: an address-space limit");
  const limited = (bytes) => ({ prefix: ["prlimit", `--as=${bytes}`] });
  await check("an address-space limit of 128 MiB: the memory bounds lowered to fit and said; a 40 MB request " +
    "refused 413 and a 15 MB WebSocket message closed 1009, the proxy serving on", async () => {
    await whileServing([...base(), root], limited(128 * MiB), async (urls, p) => {
      const [lowered] = p.output().split("\n").filter((l) => /Memory bounds lowered to fit the address-space limit/.test(l));
      assert.ok(lowered, p.output().slice(-3000));
      assert.match(lowered, /addressSpaceLimit=134217728 mapped=\d+ maxRequestMemory=\d+ maxAnswerMemory=\d+ blockCacheMemory=\d+/);
      const bound = Number(lowered.match(/maxRequestMemory=(\d+)/)[1]);
      assert.ok(bound < 40e6, lowered);
      assert.equal(await expectPost(urls.http, 40e6), 413);
      assert.equal(await wsCloseAfter(urls.ws, 15e6), 1009);
      const j = await rpc(urls.http, "eth_call", [{ to: chain.facts.calls.token, data: "0x70a08231" +
        chain.facts.sender.slice(2).padStart(64, "0") }, "latest"]);
      assert.ok(j.result, JSON.stringify(j));
      console.log(`     ${lowered.slice(lowered.indexOf("Memory"))}`);
    });
  });
  // What the proxy maps before it serves, EVM workers' stacks aside, is
  // about 47 MiB: 56 leaves no room on any machine.
  await check("an address-space limit too small to serve under (56 MiB): the start ends, naming the limit and " +
    "the options", async () => {
    const { code, output } = await exitsWithin([...base(), root], 10000, limited(56 * MiB));
    assert.equal(code, 1, output.slice(-3000));
    assert.match(output, /Proxy error .*err="the address-space limit of 56 MiB \(ulimit -v\) is too small: the proxy maps \d+ MiB before it serves, and its work and its memory bounds \(--max-request-memory, --max-answer-memory, --block-cache-memory\) need 16 MiB more: raise the limit to \d+ MiB or more"/);
    assert.doesNotMatch(output, /bad_alloc|Traceback/);
  });
  await check("a limit lowered on a running proxy (prlimit --pid) leaving no room for a 40 MB request within its " +
    "bounds: refused 503, a 15 MB WebSocket message closed 1013, the proxy serving on", async () => {
    const output = await whileServing([...base(), root], {}, async (urls, p) => {
      execFileSync("prlimit", ["--pid", String(p.proc.pid), `--as=${mappedBytes(p.proc.pid) + 12 * MiB}`]);
      assert.equal(await expectPost(urls.http, 40e6), 503);
      assert.equal(await wsCloseAfter(urls.ws, 15e6), 1013);
      assert.ok((await rpc(urls.http, "eth_blockNumber")).result);
    });
    assert.doesNotMatch(output, /bad_alloc|Traceback/);
  });

  step("the host: proxy variables");
  await check("HTTPS_PROXY and all_proxy set: said once at the start without their credentials, the servers " +
    "asked directly", async () => {
    const env = { ...process.env, HTTPS_PROXY: "http://op:pa55word@proxy.example:3128/", all_proxy: "socks5h://10.9.9.9:1080",
      HTTP_PROXY: "" };
    const output = await whileServing([...base(), root], { env }, async () => {});
    const said = output.split("\n").filter((l) => /A proxy is set in the environment and not used/.test(l));
    once(said, output);
    assert.match(said[0], /WRN .*A proxy is set in the environment and not used: the servers are asked directly .*set="HTTPS_PROXY=http:\/\/proxy\.example:3128, all_proxy=socks5h:\/\/10\.9\.9\.9:1080"/);
    assert.doesNotMatch(output, /pa55word/);
    console.log(`     ${said[0].slice(said[0].indexOf("A proxy"))}`);
  });

  step("the host: a terminal that closes (SIGHUP)");
  // The data directory after the proxy ended: the lock free to take, and
  // the database closed (no write-ahead log or shared-memory file left).
  const closedCleanly = (dir) => {
    assert.deepEqual(readdirSync(dir).filter((f) => /-(wal|shm)$/.test(f)), [], `left in ${dir}`);
    execFileSync("flock", ["--nonblock", path.join(dir, "svp.lock"), "true"]);
  };
  // The exit of a proxy sent a signal, or null when it still runs `ms` later.
  const endsWithin = (p, ms) => Promise.race([p.exited, new Promise((r) => setTimeout(() => r(null), ms))]);
  await check("SIGHUP while serving: the orderly stop, said, the lock released and no WAL left", async () => {
    const dir = `${work}/hangup-serving`;
    const p = startProxy(binary, [...base(), root, `--data-dir=${dir}`]);
    const urls = await p.ready;
    await waitSynced(urls.http);
    assert.ok(readdirSync(dir).some((f) => f.endsWith("-wal")), "no WAL while serving");
    p.proc.kill("SIGHUP");
    try {
      assert.deepEqual(await endsWithin(p, 30000), { code: 0, signal: null }, p.output().slice(-3000));
    } finally {
      if (p.proc.exitCode === null) p.proc.kill("SIGKILL");
    }
    assert.match(p.output(), /Triggering a shut down .*reason=SIGHUP[\s\S]*Shutdown complete/);
    closedCleanly(dir);
  });
  await check("SIGHUP during the start (the execution server holding its check): the start ended, said, the lock " +
    "released and no WAL left", async () => {
    // A server that takes connections and never answers.
    const silent = net.createServer(() => {});
    await new Promise((r) => silent.listen(0, "127.0.0.1", r));
    const dir = `${work}/hangup-start`;
    const p = startProxy(binary, [...base(`http://127.0.0.1:${silent.address().port}`), root, `--data-dir=${dir}`]);
    p.ready.catch(() => {});
    try {
      await until("the start checking the servers", async () => /Checking the chain of the execution servers/.test(p.output()),
        { ms: 30000 });
      p.proc.kill("SIGHUP");
      assert.deepEqual(await endsWithin(p, 30000), { code: 0, signal: null }, p.output().slice(-3000));
      assert.doesNotMatch(p.output(), /JSON-RPC frontend serving/);
      assert.match(p.output(), /Triggering a shut down .*reason=SIGHUP[\s\S]*Shutdown complete/);
      closedCleanly(dir);
    } finally {
      if (p.proc.exitCode === null) p.proc.kill("SIGKILL");
      silent.close();
    }
  });

  step("the host: an estimate capped below its need");
  // viem's estimateGas leaves `gas` out of its request: its client sends the
  // call as given, and its reading of a node's error (getNodeError, which
  // its estimateGas uses) classifies the answer.
  await check("eth_estimateGas capped below its need answers as execution servers do: the limit named as anvil " +
    "names it, and viem reads it as the same failure", async () => {
    await whileServing([...base(), root], {}, async (urls) => {
      const data = encodeFunctionData({ abi: parseAbi(["function transfer(address to, uint256 value)"]),
        functionName: "transfer", args: ["0x" + "11".repeat(20), 1n] });
      for (const gas of [21000, 24576]) {
        const tx = { from: chain.facts.sender, to: chain.facts.calls.token, data, gas: "0x" + gas.toString(16) };
        const ours = await rpc(urls.http, "eth_estimateGas", [tx]);
        const theirs = await rpc(chain.anvil.url, "eth_estimateGas", [tx]);
        assert.equal(ours.error?.code, -32000, JSON.stringify(ours));
        assert.equal(ours.error.message, `gas required exceeds allowance (${gas})`);
        // anvil: "Out of gas: gas required exceeds allowance: 24576".
        assert.equal(theirs.error?.message.match(/gas required exceeds allowance: (\d+)/)?.[1], String(gas),
          JSON.stringify(theirs));
        const failure = async (url) => {
          const client = createPublicClient({ transport: viemHttp(url, { retryCount: 0 }) });
          try {
            await client.request({ method: "eth_estimateGas", params: [tx] });
          } catch (e) {
            return getNodeError(e, {}).name;
          }
          return "no failure";
        };
        assert.deepEqual([await failure(urls.http), await failure(chain.anvil.url)],
          ["ExecutionRevertedError", "ExecutionRevertedError"]);
        console.log(`     gas ${gas}: proxy ${JSON.stringify(ours.error.message)}, anvil ${JSON.stringify(theirs.error)}`);
      }
    });
  });
}

const chain = await startLocalChain();
const base = (exec = chain.anvil.url, beacon = chain.beacon.url) => [`--execution-api-url=${exec}`,
  `--beacon-api-url=${beacon}`, `--debug-freeze-at-slot=${chain.freezeSlot}`];
const root = `--trusted-block-root=${chain.trustedRoot}`;
const work = mkdtempSync(path.join(tmpdir(), "svp-operators-"));
const helpers = [];
const once = (lines, output) => assert.equal(lines.length, 1, `${lines.length} lines:\n${output.slice(-4000)}`);

try {
  // Mistakes that cannot heal end the start within seconds.
  step("mistakes that end the start");
  const otherChain = await startAnvil({ chainId: 5 });
  helpers.push(() => otherChain.proc.kill("SIGTERM"));
  const html = await httpServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!DOCTYPE html><html><head><title>Welcome</title></head><body>It works!</body></html>");
  });
  helpers.push(() => html.server.close());
  const exits = [
    ["no stored checkpoint and no trusted root", [...base(), `--data-dir=${work}/empty`],
      new RegExp(`no stored checkpoint in ${work}/empty and no --trusted-block-root: give a finalized beacon block root`)],
    ["the beacon URL is an execution server", [...base(chain.anvil.url, chain.anvil.url), root],
      new RegExp(`${chain.anvil.url} is not a beacon REST server \\(status 404 with an empty body\\)`)],
    ["the beacon URL is a web page", [...base(chain.anvil.url, html.url), root],
      new RegExp(`${html.url} is not a beacon REST server \\(an HTML page, status 200\\)`)],
    ["the execution URL is a web page", [...base(html.url), root],
      new RegExp(`Execution server is not a JSON-RPC server, not used .*url=${html.url} ` +
        `err="${html.url} is not a JSON-RPC server \\(it answers an HTML page\\)"[\\s\\S]*` +
        "Couldn't connect to any execution API backend: no server is a JSON-RPC server")],
    ["the execution server is of another chain", [...base(otherChain.url), root],
      new RegExp(`Execution server serves another chain, not used .*url=${otherChain.url} chainId=5 expectedChainId=1`)],
    // A network directory whose genesis state is cut short: its genesis
    // validators root reads, the node's genesis block root does not.
    ["a p2p node that cannot be made, the only beacon source",
      [`--network=${work}/cut-genesis`, `--execution-api-url=${chain.anvil.url}`, root, "--p2p"],
      new RegExp(`Failed to create P2P light client node .*no genesis block root: ${work}/cut-genesis/genesis.ssz[\\s\\S]*` +
        "Couldn't start the P2P light client node, the only beacon source")],
  ];
  // A TOML value of the wrong kind names the file, its position, the key,
  // the value and what the option takes, as the command line does.
  const toml = (name, line) => {
    const file = path.join(work, name);
    writeFileSync(file, `# ${name}\nnetwork = "mainnet"\nlog-level = "INFO"\n${line}\n`);
    return file;
  };
  for (const [value, takes] of [['"lots"', 'invalid unsigned integer: "lots"'], ["1.5", "invalid unsigned integer: 1.5"],
    ["true", "invalid unsigned integer: true"]]) {
    const file = toml(`connections-${exits.length}.toml`, `max-connections = ${value}`);
    exits.push([`a TOML value of the wrong kind (max-connections = ${value})`, [`--config-file=${file}`],
      new RegExp(`${file.replace(/[.]/g, "\\.")}\\(4, 19\\) max-connections = ${value.replace(/[.]/g, "\\.")}: ` +
        takes.replace(/[.]/g, "\\."))]);
  }
  const yaml = toml("format.toml", 'log-format = "yaml"');
  exits.push(['a TOML log format no one knows (log-format = "yaml")', [`--config-file=${yaml}`],
    new RegExp(`${yaml.replace(/[.]/g, "\\.")}\\(4, 14\\) log-format = "yaml": Invalid enum value: "yaml"; ` +
      "it takes one of auto, colors, nocolors, json, none")]);
  // A key no option has names the option meant, or where the options are
  // listed; a number past what its option's type holds names what it
  // takes, from the file, the command line and the environment alike; a
  // --config-file that is no file to read says what it is. A data dir
  // given beside them is left byte for byte as it was.
  const escaped = (text) => text.replace(/[.()[\]?*+]/g, "\\$&");
  const kept = path.join(work, "config-rows");
  mkdirSync(kept);
  writeFileSync(path.join(kept, "svp_mainnet.sqlite3"), createHash("sha256").update("a stored checkpoint").digest());
  const takesConnections = "-5 is out of range: it takes 0 to 9223372036854775807";
  for (const [what, line, says] of [
    ["a mistyped key", 'execution-api-urls = ["http://127.0.0.1:8545"]',
      "(4, 1) unknown key 'execution-api-urls': did you mean 'execution-api-url'?"],
    ["a key far from every option", "frobnicate = 1",
      "(4, 1) unknown key 'frobnicate': no option is named like it; the keys are the options' names, which --help lists"],
    ["a negative number", "max-connections = -5", `(4, 19) max-connections = -5: ${takesConnections}`],
    ["a number past its type", "evm-timeout = 99999999999999999999",
      "(4, 15) evm-timeout = 99999999999999999999: 99999999999999999999 is out of range: it takes 0 to 2147483647"],
    ["a key given twice", "max-connections = 10\nmax-connections = 20",
      "(5, 1) key 'max-connections' given twice, first on line 4: keep one of the two"],
    ["several URLs in one element", 'execution-api-url = ["http://127.0.0.1:1,http://127.0.0.1:8545"]',
      '(4, 22) execution-api-url = "http://127.0.0.1:1,http://127.0.0.1:8545": several URLs joined by a comma, ' +
        'which cannot stand in a host name: give each URL its own element, as ["http://a:8545", "http://b:8545"]'],
  ]) {
    const file = toml(`mistake-${exits.length}.toml`, line);
    exits.push([`a TOML file with ${what} (${line.replaceAll("\n", " / ")})`,
      [`--config-file=${file}`, `--data-dir=${kept}`],
      new RegExp(`Failed to load secondary sources: '${escaped(file)}${escaped(says)}'`)]);
  }
  exits.push(["a negative number on the command line (--max-connections=-5)",
    [...base(), root, "--max-connections=-5", `--data-dir=${kept}`],
    new RegExp(`Error while processing the max-connections=-5 parameter: ${takesConnections}`)]);
  const connectionsVar = `${path.basename(binary).toUpperCase()}_MAX_CONNECTIONS`;
  exits.push([`a negative number in the environment (${connectionsVar}=-5)`, [...base(), root, `--data-dir=${kept}`],
    new RegExp(`Error while processing the max-connections=-5 parameter: ${takesConnections}`),
    { env: { ...process.env, [connectionsVar]: "-5" } }]);
  exits.push(["--config-file naming a directory", [`--config-file=${work}`, `--data-dir=${kept}`],
    new RegExp(`Error while processing the config-file=${escaped(work)} parameter: it is a directory, not a file`)]);
  // Unreadable to the proxy, which runs as nobody when this runs as root.
  const closed = mkdtempSync(path.join(tmpdir(), "svp-operators-closed-"));
  chmodSync(closed, 0o755);
  helpers.push(() => rmSync(closed, { recursive: true, force: true }));
  const unreadable = path.join(closed, "svp.toml");
  writeFileSync(unreadable, "network = \"mainnet\"\n");
  chmodSync(unreadable, 0o000);
  exits.push(["--config-file naming a file the proxy may not read", [`--config-file=${unreadable}`],
    new RegExp(`Error while processing the config-file=${escaped(unreadable)} parameter: File not accessible: ` +
      "Permission denied"), { unprivileged: true }]);
  exits.push(["a mistyped network name", [...base(), root, "--network=mainet"],
    /Unknown network: --network takes a known name or a network directory holding config\.yaml .*networkName=mainet knownNetworks="mainnet, sepolia, hoodi, op-mainnet, base-mainnet, op-sepolia"/]);
  exits.push(["a value past its option's bound (--http-threads=65)", [...base(), root, "--http-threads=65"],
    /Error while processing the http-threads=65 parameter: 65 is out of range: it takes 0 to 64/]);
  // The quick start's L1 WebSocket URL on the port of the L2 listener.
  const l2 = await startAnvil({ chainId: 10 });
  helpers.push(() => l2.proc.kill("SIGTERM"));
  const clash = new URL(await closedPortUrl()).port;
  exits.push(["an L2 listen URL on the port of an L1 one",
    [...base(), root, "--network=op-mainnet", `--op-execution-api-url=${l2.url}`,
      `--listen-url=ws://127.0.0.1:${clash}`, `--op-listen-url=http://127.0.0.1:${clash}`],
    new RegExp(`Couldn't start any frontends for verified proxy: --op-listen-url=http://127\\.0\\.0\\.1:${clash}: ` +
      `Unable to create server: .*Address already in use \\(--listen-url=ws://127\\.0\\.0\\.1:${clash} listens there: ` +
      "give --op-listen-url another port\\)")]);
  // Listen URLs and server URLs that cannot work, each on a start with a
  // stored checkpoint, which the start leaves byte for byte as it was.
  const stored = `${work}/stored`;
  {
    const first = startProxy(binary, [...base(), root, `--data-dir=${stored}`]);
    const urls = await first.ready;
    await waitSynced(urls.http);
    assert.deepEqual(await stopProxy(first), { code: 0, signal: null });
  }
  const keep = `--data-dir=${stored}`;
  const heldByOther = net.createServer();
  await new Promise((r) => heldByOther.listen(0, "127.0.0.1", r));
  helpers.push(() => heldByOther.close());
  const held = heldByOther.address().port;
  const [free, shared] = [new URL(await closedPortUrl()).port, new URL(await closedPortUrl()).port];
  const anvilHostPort = new URL(chain.anvil.url).host;
  const beaconHostPort = new URL(chain.beacon.url).host;
  const execSchemes = "\\(the URL needs http://, https://, ws:// or wss://\\)";
  const hostNamed = (given, host) => new RegExp(`Couldn't start any frontends for verified proxy: ${escaped(given)}: ` +
    `Invalid listen address: ${escaped(host)} \\(the URL needs an IP address, such as 127\\.0\\.0\\.1, 0\\.0\\.0\\.0 or ` +
    "\\[::1\\]\\)");
  const envPrefix = path.basename(binary).toUpperCase();
  // An address of this machine that is not a loopback one, if it has any.
  const lanAddress = Object.values(networkInterfaces()).flat()
    .find((a) => a && a.family === "IPv4" && !a.internal)?.address;
  if (!lanAddress) console.log("skipped: the proxy's own listen URL through a LAN address (this machine has none)");
  const listenVar = `${envPrefix}_LISTEN_URL`;
  const [executionVar, beaconVar] = [`${envPrefix}_EXECUTION_API_URL`, `${envPrefix}_BEACON_API_URL`];
  const joinedUrls = "several URLs joined by a comma, which cannot stand in a host name";
  const joinedInVariable = (variable, shown, option) => new RegExp(`Error while processing the ${variable}=` +
    `${escaped(shown)} variable: ${joinedUrls}; a variable takes one URL: give a list on the command line, ` +
    `--${option} once per URL, or in the TOML file, ${option} = \\["http://a:8545", "http://b:8545"\\]`);
  const bomFile = path.join(work, "bom.toml");
  writeFileSync(bomFile, `\uFEFF# saved with a byte order mark\nlisten-url = ["ws://127.0.0.1:${held}"]\n`);
  const appName = path.basename(binary);
  const yamlFile = path.join(work, "svp.yaml");
  writeFileSync(yamlFile, "# the quick start, as YAML\nnetwork: mainnet\nlog-level: INFO\n");
  const withoutHome = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== "HOME"));
  const nothingServed = (output) => {
    assert.doesNotMatch(output, /JSON-RPC frontend serving/);
    assert.doesNotMatch(output, /Persisting light client checkpoint/);
  };
  // A server that serves HTTP only: a ws:// URL's upgrade is answered 200.
  const httpOnly = await fakeServer(chain.anvil.url);
  helpers.push(() => httpOnly.close());
  // A server that serves every method but eth_chainId (-32601).
  const noChainId = await fakeServer(chain.anvil.url);
  noChainId.cue([{ act: "error", method: "eth_chainId", times: 1e9,
    error: { code: -32601, message: "the method eth_chainId does not exist/is not available" } }]);
  helpers.push(() => noChainId.close());
  // A Docker env file with the URL in quotes, as a shell's .env writes it.
  const quotedEnv = path.join(work, "quoted.env");
  writeFileSync(quotedEnv, `# svp\r\n${executionVar}="${chain.anvil.url}"\r\n`);
  exits.push(
    ["a listen URL another program holds (HTTP and WebSocket URLs, the second taken)",
      [...base(), root, keep, `--listen-url=http://127.0.0.1:${free}`, `--listen-url=ws://127.0.0.1:${held}`],
      new RegExp(`Error initializing frontend server .*option=--listen-url url=ws://127\\.0\\.0\\.1:${held} ` +
        `err="Unable to create server: .*Address already in use"[\\s\\S]*` +
        `Couldn't start any frontends for verified proxy: --listen-url=ws://127\\.0\\.0\\.1:${held}: ` +
        "Unable to create server: .*Address already in use"), { more: nothingServed }],
    ["two listen URLs on one port",
      [...base(), root, keep, `--listen-url=http://127.0.0.1:${shared}`, `--listen-url=ws://127.0.0.1:${shared}`],
      new RegExp(`Couldn't start any frontends for verified proxy: --listen-url=ws://127\\.0\\.0\\.1:${shared}: ` +
        `Unable to create server: .*Address already in use \\(--listen-url=http://127\\.0\\.0\\.1:${shared} listens ` +
        "there: give --listen-url another port\\)"), { more: nothingServed }],
    ["a listen URL of a mistyped scheme (htp://)", [...base(), root, keep, "--listen-url=htp://127.0.0.1:0"],
      /Couldn't start any frontends for verified proxy: --listen-url=htp:\/\/127\.0\.0\.1:0: Invalid URL scheme: htp \(the URL needs http:\/\/ or ws:\/\/\)/,
      { more: nothingServed }],
    // A host name is no listen address, from any source; the text names
    // the option and the URL, as the other listen mistakes' do.
    ...[["--listen-url=http://localhost:8545", "localhost"],
      ["--listen-url=http://no-such-host.invalid:8545", "no-such-host.invalid"]].map(([arg, host]) =>
      [`a host name as the listen URL (${arg})`, [...base(), root, keep, arg], hostNamed(arg, host),
        { more: nothingServed }]),
    ["a host name as the L2 listen URL",
      [...base(), root, keep, "--network=op-mainnet", `--op-execution-api-url=${l2.url}`,
        "--listen-url=http://127.0.0.1:0", "--op-listen-url=ws://localhost:8546"],
      hostNamed("--op-listen-url=ws://localhost:8546", "localhost"), { more: nothingServed }],
    [`a host name as the listen URL in the environment (${listenVar})`, [...base(), root, keep],
      hostNamed("--listen-url=http://localhost:8545", "localhost"),
      { env: { ...process.env, [listenVar]: "http://localhost:8545" }, listen: false, more: nothingServed }],
    ["a host name as the listen URL in the TOML file",
      [`--config-file=${toml("listen-host.toml", 'listen-url = ["http://localhost:8545"]')}`, ...base(), root, keep],
      hostNamed("--listen-url=http://localhost:8545", "localhost"), { listen: false, more: nothingServed }],
    // A variable holds one URL; several joined by commas are refused, their
    // secrets left out, and so are they on the command line.
    [`several execution URLs in one variable (${executionVar})`,
      [`--beacon-api-url=${chain.beacon.url}`, `--debug-freeze-at-slot=${chain.freezeSlot}`, root, keep],
      joinedInVariable(executionVar, `http://127.0.0.1:1,${chain.anvil.url}`, "execution-api-url"),
      { env: { ...process.env, [executionVar]: `http://127.0.0.1:1,${chain.anvil.url}` } }],
    [`several beacon URLs in one variable, with keys (${beaconVar})`,
      [`--execution-api-url=${chain.anvil.url}`, `--debug-freeze-at-slot=${chain.freezeSlot}`, root, keep],
      joinedInVariable(beaconVar, `https://127.0.0.1:1/…,${chain.beacon.url}`, "beacon-api-url"),
      { env: { ...process.env, [beaconVar]: `https://user:pw@127.0.0.1:1/KEY1,${chain.beacon.url}` },
        more: (output) => assert.doesNotMatch(output, /pw@|KEY1/) }],
    [`several listen URLs in one variable (${listenVar})`, [...base(), root, keep],
      joinedInVariable(listenVar, `http://127.0.0.1:${free},ws://127.0.0.1:${shared}`, "listen-url"),
      { env: { ...process.env, [listenVar]: `http://127.0.0.1:${free},ws://127.0.0.1:${shared}` }, listen: false,
        more: nothingServed }],
    ["several execution URLs in one --execution-api-url",
      [...base(`http://127.0.0.1:1,${chain.anvil.url}`), root, keep],
      new RegExp(`Error while processing the execution-api-url=${escaped(`http://127.0.0.1:1,${chain.anvil.url}`)} ` +
        `parameter: ${joinedUrls}: give --execution-api-url once per URL`)],
    // A value after a space, as many programs take it, is a stray word
    // here: named, with the --option=value form it wants; a URL's secrets
    // left out of it.
    ["an execution URL given after a space (--execution-api-url http://…)",
      ["--execution-api-url", chain.anvil.url, `--beacon-api-url=${chain.beacon.url}`, root, keep],
      new RegExp(`${appName} does not accept arguments: '${escaped(chain.anvil.url)}' follows --execution-api-url, ` +
        `which takes its value after '=': --execution-api-url=${escaped(chain.anvil.url)}`)],
    ["a keyed beacon URL given after a space",
      [`--execution-api-url=${chain.anvil.url}`, "--beacon-api-url", "https://op:pa55word@127.0.0.1:1/v1/KEY1", root, keep],
      new RegExp(`${appName} does not accept arguments: 'https://127\\.0\\.0\\.1:1/…' follows --beacon-api-url, ` +
        "which takes its value after '=': --beacon-api-url=https://127\\.0\\.0\\.1:1/…"),
      { more: (output) => assert.doesNotMatch(output, /pa55word|KEY1/) }],
    // A file written as YAML is told it is TOML, where its first line stands.
    ["a configuration file written as YAML (log-level: INFO)",
      [`--config-file=${yamlFile}`, keep],
      new RegExp(`Failed to load secondary sources: '${escaped(yamlFile)}\\(2, 8\\) illegal character ":" after key ` +
        `'network': ${escaped('the file is TOML, with key = value lines, as log-level = "INFO" and execution-api-url = ' +
        '["http://a:8545", "http://b:8545"]')}'`)],
    // A password holding an unescaped '/' ends the URL's authority inside
    // it: no line shows anything before its last '@'.
    ["an execution URL whose password holds a '/'",
      [...base("https://op:pa55/w0rd@127.0.0.1:1"), root, keep],
      new RegExp("Error connecting to backend .*url=https://…@127\\.0\\.0\\.1:1 "),
      { more: (output) => {
        assert.doesNotMatch(output, /op:pa|pa55|w0rd/);
        assert.match(output, /Launching Sorvel verified proxy .*cmdParams=.*--execution-api-url=https:\/\/…@127\.0\.0\.1:1/);
        assert.match(output, /FAT .*Proxy error/);
      } }],
    // '~' is read as the home directory only where HOME says where it is;
    // no folder named '~' is made.
    ["a data dir under ~/ with HOME unset", [...base(), root, "--data-dir=~/svp-data"],
      new RegExp("Error while processing the data-dir=~/svp-data parameter: ~ stands for the home directory, and HOME " +
        "is not set: give the path in full"),
      { env: withoutHome, more: () => assert.equal(existsSync(path.join(process.cwd(), "~")), false) }],
    // A file an editor saved with a byte order mark is read whole: its
    // listen URL is the one that cannot be listened on.
    ["a TOML file with a byte order mark",
      [`--config-file=${bomFile}`, ...base(), root, keep],
      new RegExp(`Couldn't start any frontends for verified proxy: --listen-url=ws://127\\.0\\.0\\.1:${held}: ` +
        "Unable to create server: .*Address already in use"), { listen: false, more: nothingServed }],
    ["an execution URL without its scheme", [...base(anvilHostPort), root, keep],
      new RegExp(`Error initializing backend client .*err="Invalid URL scheme: none in ${anvilHostPort} ${execSchemes}"` +
        `[\\s\\S]*Couldn't connect to any execution API backend: Invalid URL scheme: none in ${anvilHostPort} ${execSchemes}`)],
    ["an execution URL of a mistyped scheme (htp://)", [...base(`htp://${anvilHostPort}`), root, keep],
      new RegExp(`Couldn't connect to any execution API backend: Invalid URL scheme: htp ${execSchemes}`)],
    ["a beacon URL without its scheme", [...base(chain.anvil.url, beaconHostPort), root, keep],
      new RegExp(`Couldn't connect to any beacon API backend: Invalid URL scheme: none in ${beaconHostPort} ` +
        "\\(the URL needs http:// or https://\\)")],
    // The chain's anvil speaks plain HTTP: its answer to the handshake is
    // no TLS. It will not speak TLS later: the start ends.
    ["an https:// execution URL of a plain-HTTP server", [...base(`https://${anvilHostPort}`), root, keep],
      new RegExp(`Execution server did not answer TLS, not used .*url=https://${anvilHostPort} ` +
        `err="https://${anvilHostPort} did not answer TLS: check https:// against http://"[\\s\\S]*` +
        "Couldn't connect to any execution API backend: no server answers TLS")],
    ["an https:// beacon URL of a plain-HTTP server", [...base(chain.anvil.url, `https://${beaconHostPort}`), root, keep],
      new RegExp(`Proxy error .*err="https://${beaconHostPort} did not answer TLS: check https:// against http://"`)],
    // It answers the JSON-RPC POST as beacon nodes do, 404 with the API's
    // error body, and its genesis when asked.
    ["the execution URL is a beacon server", [...base(chain.beacon.url), root, keep],
      new RegExp(`Execution server is not a JSON-RPC server, not used .*url=${chain.beacon.url} ` +
        `err="${chain.beacon.url} is not a JSON-RPC server \\(it is a beacon REST server: give it as --beacon-api-url\\)"` +
        "[\\s\\S]*Couldn't connect to any execution API backend: no server is a JSON-RPC server")],
    // A ws:// URL of a server that serves HTTP only: it answers the
    // upgrade 200, and will not speak WebSocket later: the start ends,
    // naming the scheme to use.
    ["a ws:// execution URL of a server that serves HTTP only", [...base(httpOnly.wsUrl), root, keep],
      new RegExp(`Execution server did not answer WebSocket, not used .*url=${httpOnly.wsUrl} ` +
        `err="${httpOnly.wsUrl} answers HTTP, not WebSocket \\(status 200\\): use http://"[\\s\\S]*` +
        "Couldn't connect to any execution API backend: no server answers WebSocket"),
      { more: (output) => assert.equal(httpOnly.asked.upgrade > 0, true, output) }],
    // The proxy would ask itself, and wait a deadline on every read.
    ["an execution URL that is the proxy's own listen URL",
      [...base(`http://127.0.0.1:${free}`), root, keep, `--listen-url=http://127.0.0.1:${free}`],
      new RegExp(`Proxy error .*--execution-api-url=http://127\\.0\\.0\\.1:${free} is where this proxy listens ` +
        `\\(--listen-url=http://127\\.0\\.0\\.1:${free}, 127\\.0\\.0\\.1:${free}\\): it would ask itself; give the ` +
        "server's own URL"),
      { listen: false, more: (output) => {
        nothingServed(output);
        assert.doesNotMatch(output, /Checking the chain/);
      } }],
    // The same through one of this machine's own addresses, the proxy
    // listening on every address.
    ...(lanAddress ? [["an execution URL that is the proxy's own listen URL through this machine's address",
      [...base(`http://${lanAddress}:${free}`), root, keep, `--listen-url=http://0.0.0.0:${free}`],
      new RegExp(`Proxy error .*--execution-api-url=http://${escaped(lanAddress)}:${free} is where this proxy ` +
        `listens \\(--listen-url=http://0\\.0\\.0\\.0:${free}, 0\\.0\\.0\\.0:${free}\\): it would ask itself`),
      { listen: false, more: (output) => assert.doesNotMatch(output, /Checking the chain/) }]] : []),
    // An empty data dir from the environment is named as the variable.
    [`an empty data dir from the environment (${envPrefix}_DATA_DIR=" ")`, [...base(), root],
      new RegExp(`Error while processing the ${envPrefix}_DATA_DIR=  variable: an empty path names no folder`),
      { env: { ...process.env, [`${envPrefix}_DATA_DIR`]: " " } }],
    // A Docker env file keeps the quotes a shell's .env puts around a
    // value: the URL would have no scheme.
    [`an execution URL in quotes, from a Docker env file (${executionVar}="http://…")`,
      [`--beacon-api-url=${chain.beacon.url}`, `--debug-freeze-at-slot=${chain.freezeSlot}`, root, keep],
      new RegExp(`Error while processing the ${executionVar}="${escaped(chain.anvil.url)}" variable: the value is in ` +
        "quotes, which would be taken as part of it \\(a Docker env_file keeps them\\): drop them"),
      { env: { ...process.env, ...dockerEnvFile(quotedEnv) },
        more: (output) => assert.doesNotMatch(output, /Invalid URL scheme|\r/) }],
    // A lone server answering eth_chainId -32601 names no chain: it does
    // not serve the method, as the log line says.
    ["a lone execution server that does not serve eth_chainId", [...base(noChainId.url), root, keep],
      new RegExp(`Execution server does not serve eth_chainId, not used .*url=${noChainId.url}[\\s\\S]*` +
        `Couldn't connect to any execution API backend: no server serves eth_chainId \\(${escaped(noChainId.url)} ` +
        "does not say its chain id: "),
      { more: (output) => assert.doesNotMatch(output, /serves another chain/) }],
    // The URL's own path goes to every request: the log shows "…" for it,
    // as text, and the endpoint's start.
    ["a beacon URL with an endpoint path pasted in",
      [...base(chain.anvil.url, `${chain.beacon.url}/eth/v1/beacon/light_client`), root, keep],
      new RegExp(`Error connecting to backend .*url=${chain.beacon.url}/… err="${chain.beacon.url}/… holds an endpoint ` +
        "path \\(/eth/v1/…\\): the URL is the beacon server's base, without /eth/v1/…\"[\\s\\S]*" +
        "Couldn't connect to any beacon API backend: .* holds an endpoint path"),
      { more: (output) => assert.doesNotMatch(output, /\\x[0-9a-f]{2}/) }],
  );
  customNetwork(path.join(work, "cut-genesis"));
  const genesis = path.join(work, "cut-genesis", "genesis.ssz");
  writeFileSync(genesis, readFileSync(genesis).subarray(0, 200));
  // What a data dir holds, file by file; its lock names the process that
  // holds it, and is written by every start.
  const dataDirFiles = (dir) => Object.fromEntries(readdirSync(dir).filter((f) => f !== "svp.lock").map((f) =>
    [f, createHash("sha256").update(readFileSync(path.join(dir, f))).digest("hex")]));
  for (const [name, args, line, options] of exits) {
    await check(`${name}: exit 1 within 5 s, saying so`, async () => {
      const dataDir = args.find((a) => a.startsWith("--data-dir="))?.slice("--data-dir=".length);
      const before = dataDir && existsSync(dataDir) ? dataDirFiles(dataDir) : null;
      const { code, output } = await exitsWithin(args, 5000, options);
      assert.equal(code, 1, output);
      assert.match(output, line);
      if (before) assert.deepEqual(dataDirFiles(dataDir), before, `${dataDir} changed`);
      if (name.includes("another chain"))
        assert.match(output, /Couldn't connect to any execution API backend: every server serves another chain/);
      if (options?.more) options.more(output);
    });
  }

  // A copy of the program under a container's usual name reads the
  // variables of its own name; those of the documented name, set beside,
  // are named at the start with the prefix it reads.
  await check("a renamed program names the variables of the documented name it does not read", async () => {
    const renamed = path.join(work, "verified-proxy");
    copyFileSync(binary, renamed);
    chmodSync(renamed, 0o755);
    const p = startProxy(renamed, [root], { env: { ...process.env, [executionVar]: chain.anvil.url,
      [beaconVar]: chain.beacon.url, [`${envPrefix}_DATA_DIR`]: `${work}/renamed` } });
    p.ready.catch(() => {});
    const ended = await p.exited;
    const output = p.output();
    assert.equal(ended.code, 1, output);
    assert.match(output, new RegExp(`WRN .*Environment variables of another program name are not read .*` +
      `ignored="${envPrefix}_DATA_DIR, ${executionVar}, ${beaconVar}" reads=VERIFIED_PROXY_\\*`));
    assert.match(output, /Need at least one execution api url to be specified/);
    assert.equal(existsSync(`${work}/renamed`), false);
  });

  // A relative data dir is logged as the folder used.
  await check("a relative --data-dir is logged as the folder used", async () => {
    const p = startProxy(binary, [...base(), root, "--data-dir=relative/dir"], { cwd: work });
    try {
      await p.ready;
      await until("the data dir logged", async () => /Persisting light client checkpoint/.test(p.output()),
        { ms: 30000 });
      assert.match(p.output(), new RegExp(`Persisting light client checkpoint .*dataDir=${escaped(work)}/relative/dir\\b`));
    } finally {
      await stopProxy(p);
    }
  });

  // A proxy on `args` (and `options` as startProxy's) that starts from the
  // stored checkpoint, with no root given.
  const restartsFromCheckpoint = async (args, options) => {
    const again = startProxy(binary, args, options);
    try {
      await again.ready;
      await until("the stored checkpoint used", async () =>
        /Light client starts from the stored checkpoint/.test(again.output()), { ms: 30000 });
    } finally {
      await stopProxy(again);
    }
  };

  // A proxy that serves: it syncs and answers a read of the server.
  const servesARead = async (p) => {
    const urls = await p.ready;
    await waitSynced(urls.http);
    const j = await rpc(urls.http, "eth_getBalance", [chain.facts.sender, "latest"]);
    assert.ok(!j.error, JSON.stringify(j));
  };

  // Blanks after a URL (a .env file saved with CRLF, a value pasted with a
  // space) are read past: the proxy syncs and serves a read of the server.
  await check("server URLs with blanks or a carriage return after them: read past, the proxy serves", async () => {
    const env = { ...process.env, [executionVar]: `${chain.anvil.url}\r` };
    const p = startProxy(binary, [`--beacon-api-url=${chain.beacon.url} \r`, `--debug-freeze-at-slot=${chain.freezeSlot}`,
      root], { env });
    try {
      await servesARead(p);
    } finally {
      await stopProxy(p);
    }
    assert.doesNotMatch(p.output(), /Invalid port number/);
  });

  // A .env file saved with CRLF, read by a shell (`set -a; . .env`): every
  // value read past its carriage return. The checkpoint lands in the data
  // dir as named, no folder name ending in a carriage return, and a restart
  // from a clean .env (no root) finds it; no raw carriage return in any line.
  await check("a .env saved with CRLF, read by a shell: every value read past its carriage return", async () => {
    const dir = mkdtempSync(path.join(tmpdir(), "svp-operators-crlf-"));
    helpers.push(() => rmSync(dir, { recursive: true, force: true }));
    const data = path.join(dir, "svp-data");
    const lines = (values) => Object.entries(values).map(([k, v]) => `${envPrefix}_${k}=${v}`);
    const common = { EXECUTION_API_URL: chain.anvil.url, BEACON_API_URL: `'${chain.beacon.url}'`,
      DATA_DIR: `'${data}'`, BACKEND_TIMEOUT: "5", LOG_LEVEL: "'INFO'", DEBUG_FREEZE_AT_SLOT: String(chain.freezeSlot) };
    const crlf = path.join(dir, "crlf.env");
    writeFileSync(crlf, lines({ ...common, TRUSTED_BLOCK_ROOT: chain.trustedRoot }).join("\r\n") + "\r\n");
    const env = shellEnv(crlf);
    assert.equal(env[`${envPrefix}_DATA_DIR`], `${data}\r`, "the shell did not keep the carriage return");
    const first = startProxy(binary, [], { env });
    try {
      await servesARead(first);
    } finally {
      assert.deepEqual(await stopProxy(first), { code: 0, signal: null });
    }
    assert.deepEqual(readdirSync(dir).sort(), ["crlf.env", "svp-data"]);
    assert.ok(existsSync(path.join(data, "svp_mainnet.sqlite3")), `no checkpoint in ${data}`);
    assert.doesNotMatch(first.output(), /\r/, "a raw carriage return in the output");
    const clean = path.join(dir, "clean.env");
    writeFileSync(clean, lines(common).join("\n") + "\n");
    await restartsFromCheckpoint([], { env: shellEnv(clean) });
  });

  // A data dir under ~/, in the file (itself named under ~/) and on the
  // command line, is the home directory's, as a shell reads it: the
  // checkpoint lands in $HOME/svp-data, the launch line logs that path, and
  // a restart without a root finds the checkpoint. No folder named '~'.
  await check("a data dir under ~/: the checkpoint lands in $HOME/svp-data, and a restart from it needs no root",
    async () => {
      const home = mkdtempSync(path.join(tmpdir(), "svp-operators-home-"));
      helpers.push(() => rmSync(home, { recursive: true, force: true }));
      writeFileSync(path.join(home, "svp.toml"), 'data-dir = "~/svp-data"\n');
      const env = { ...process.env, HOME: home };
      const data = path.join(home, "svp-data");
      const first = startProxy(binary, [...base(), root, "--config-file=~/svp.toml"], { env });
      try {
        await waitSynced((await first.ready).http);
      } finally {
        assert.deepEqual(await stopProxy(first), { code: 0, signal: null });
      }
      assert.match(first.output(), new RegExp(`Launching Sorvel verified proxy .*dataDir: ok\\(${escaped(data)}\\)`));
      assert.match(first.output(), new RegExp(`Persisting light client checkpoint .*dataDir=${escaped(data)}\\b`));
      assert.ok(existsSync(path.join(data, "svp_mainnet.sqlite3")), `no checkpoint in ${data}`);
      await restartsFromCheckpoint([...base(), "--data-dir=~/svp-data"], { env });
      assert.equal(existsSync(path.join(process.cwd(), "~")), false, `a folder named ~ in ${process.cwd()}`);
    });

  // Mistakes a server may still heal: one actionable line, then quiet
  // retries.
  const failing = await httpServer((req, res) => {
    res.writeHead(500, { "content-type": "text/plain" });
    res.end("database is locked");
  });
  helpers.push(() => failing.server.close());
  // A beacon server behind a rate limit, and one that accepts requests and
  // never answers them.
  const limited = await httpServer((req, res) => {
    res.writeHead(429, { "content-type": "text/plain", "retry-after": "5" });
    res.end("rate limited, slow down\n");
  });
  helpers.push(() => limited.server.close());
  const silent = await httpServer(() => {});
  helpers.push(() => {
    silent.server.closeAllConnections();
    silent.server.close();
  });
  // A read's refusal while the light client has not synced: it names each
  // failing beacon server with what it answered.
  const refusalNames = (server, failure) => async (urls) => {
    const want = "UnavailableDataError -> light client doesn't know the current and next sync committees, sync " +
      `first; beacon servers failing: ${server}: ${failure}`;
    await until("the refusal naming the beacon server", async () =>
      (await rpc(urls.http, "eth_getBalance", ["0x" + "11".repeat(20), "latest"])).error?.data === want, { ms: 20000 });
  };
  const limitedSaid = "Unsuccessful response received, http code [429]: rate limited, slow down (Retry-After: 5s)";
  const silentSaid = "no answer within 2 s (--backend-timeout)";
  const unreachable = await closedPortUrl();
  const unreachableKeyed = `${unreachable}/v2/secret-key`;
  // A sepolia execution server, for a proxy on sepolia whose beacon server
  // follows mainnet.
  const sepolia = await startAnvil({ chainId: 11155111 });
  helpers.push(() => sepolia.proc.kill("SIGTERM"));
  const wrongRoot = "0x" + "12".repeat(32);
  const l2Listen = await closedPortUrl();
  const sameSchedule = mainnetScheduleNetwork(path.join(work, "same-schedule"));
  const rows = [
    ["a trusted root the beacon server does not know", [...base(), `--trusted-block-root=${wrongRoot}`],
      new RegExp(`trusted block root ${wrongRoot} at ${chain.beacon.url}: this server does not know this block root ` +
        "\\(Unsuccessful response received, http code \\[404\\][^)]*\\); check --trusted-block-root, or that the " +
        "server keeps light-client data for it")],
    ["a beacon server answering 500 in plain text", [...base(chain.anvil.url, failing.url), root],
      new RegExp(`LC sync failed .*Error response \\(500\\) \\[database is locked\\].* url=${failing.url}`)],
    // The server's own words and its Retry-After, in the log and in the
    // refusal a client gets; it is not asked again sooner.
    ["a beacon server answering 429 with a Retry-After", [...base(chain.anvil.url, limited.url), root],
      new RegExp(`LC sync failed .*err="${escaped(limitedSaid)}" url=${limited.url}`),
      refusalNames(limited.url, limitedSaid),
      (output) => {
        const failing = output.split("\n").filter((l) => /Beacon server failing/.test(l));
        assert.equal(failing.length, 1, failing.join("\n"));
        assert.match(failing[0], new RegExp(`url=${limited.url} request=/eth/v1/beacon/genesis ` +
          `err="${escaped(limitedSaid)}"`));
      }],
    // A server that accepts and never answers is cut at --backend-timeout,
    // which the line names, with the request it was asked.
    ["a beacon server that never answers", [...base(chain.anvil.url, silent.url), root, "--backend-timeout=2"],
      new RegExp(`LC sync failed .*err="${escaped(silentSaid)}" url=${silent.url}`),
      refusalNames(silent.url, silentSaid),
      (output) => assert.match(output, new RegExp(`Beacon server failing .*url=${silent.url} ` +
        `request=/eth/v1/beacon/genesis err="${escaped(silentSaid)}"`))],
    ["a network that does not match the beacon server", [...base(sepolia.url), root, "--network=sepolia"],
      new RegExp(`LC sync failed .*${chain.beacon.url} follows mainnet \\(genesis validators root ${MAINNET_ROOT}\\), ` +
        "not sepolia, which this proxy follows: check --network")],
    // Its light-client objects are of the right forks; only their
    // signatures, under another genesis, tell them apart.
    ["a network of the beacon server's fork schedule but another genesis",
      [...base(), root, `--network=${sameSchedule}`],
      new RegExp(`LC sync failed .*${chain.beacon.url} follows mainnet \\(genesis validators root ${MAINNET_ROOT}\\), ` +
        `not ${sameSchedule}, which this proxy follows: check --network`)],
    // An L1 (the local chain's anvil) without op-mainnet's contracts: the
    // call that found no code, where, and what to check; the L2 URL says
    // it is syncing, as it has nothing to serve.
    ["an L1 without the OP-stack contracts",
      [...base(), root, "--network=op-mainnet", `--op-execution-api-url=${l2.url}`, `--op-listen-url=${l2Listen}`],
      new RegExp("OP sync failed .*disputeGameFactory\\(\\) found no contract code at " +
        "0x229047fed2591dbec1ef1118d64f7af3db9eb290 on L1 at block \\d+: this L1 chain holds no OP-stack contracts " +
        "of the network there; check --network and the L1 URL \\(--execution-api-url\\)"),
      async (urls) => {
        // Once the L1 side follows, the L2 side, which has no head, still
        // says it syncs.
        await until("the L1 side following", async () => (await rpc(urls.http, "eth_syncing")).result === false,
          { ms: 30000 });
        const syncing = (await rpc(l2Listen, "eth_syncing")).result;
        assert.equal(typeof syncing, "object", JSON.stringify(syncing));
        assert.equal(syncing.currentBlock, "0x0", JSON.stringify(syncing));
        assert.equal(syncing.highestBlock, (await rpc(l2.url, "eth_blockNumber")).result, JSON.stringify(syncing));
        const number = await rpc(l2Listen, "eth_blockNumber");
        assert.match(number.error?.message ?? "", /no verified anchor is available yet/, JSON.stringify(number));
      }],
    // Every client call meets the server out of reach: said once. The
    // client is told why, in the server's words, of the server as logged
    // (its key left out), without the proxy's own vocabulary.
    ["an unreachable execution server", [...base(unreachableKeyed), root],
      new RegExp(`Execution server unreachable .*url=${unreachable}/… err=.*(refused|ECONNREFUSED|connect)`, "i"),
      async (urls) => {
        await until("the light client following", async () => (await rpc(urls.http, "eth_syncing")).result === false,
          { ms: 30000 });
        const errors = [];
        for (let i = 0; i < 5; i++) {
          const j = await rpc(urls.http, "eth_getBalance", ["0x" + "11".repeat(20), "latest"]);
          assert.ok(j.error, JSON.stringify(j));
          errors.push(j.error);
        }
        // The first call meets the server out of reach, the calls after it
        // find it sidelined for that: one text.
        const refused = "Could not connect to remote host: (111) Connection refused";
        const sidelined = `every execution server is out of reach or set aside for now: ${unreachable}/…: ${refused}`;
        for (const e of errors)
          assert.deepEqual(e, { code: -32000, message: `no execution server available: ${sidelined}`,
            data: `BackendError -> ${sidelined}` });
      }],
  ];
  step("mistakes said once while the proxy retries");
  await Promise.all(rows.map(([name, args, line, during, more]) => check(`${name}: said once, retried quietly`,
    async () => {
      const { lines, output } = await linesWithin(args, line, 30000, during);
      once(lines, output);
      if (more) more(output);
    })));

  // A read while no execution server answers gets one text, whichever path
  // found the servers out of reach (the read asked them, or found them
  // sidelined by an earlier read): every server named as logged, its secret
  // left out, with its last error. Each method is asked twice, of a proxy
  // with one server and of one with three (two closed ports and a host
  // name that does not resolve).
  await check("a read while no execution server answers: one text naming every server, for each method asked twice",
    async () => {
      const refused = "Could not connect to remote host: \\(111\\) Connection refused";
      const [a, b] = [await closedPortUrl(), await closedPortUrl()];
      const nowhere = "http://no-such-host.invalid:8545";
      const setups = [
        ["one server", [`${a}/v2/secret-key`], [[`${a}/…`, refused]]],
        ["three servers", [`http://user:secret@${new URL(b).host}`, a, nowhere],
          [[b, refused], [a, refused], [nowhere, "[^;]+"]]],
      ];
      const reads = [["eth_blockNumber", []], ["eth_getBalance", [chain.facts.sender, "latest"]],
        ["eth_getTransactionCount", [chain.facts.sender, "latest"]], ["eth_getBlockByNumber", ["latest", false]],
        ["eth_call", [{ to: chain.facts.sender, data: "0x" }, "latest"]], ["eth_gasPrice", []],
        ["eth_getLogs", [{ fromBlock: "latest", toBlock: "latest" }]], ["eth_feeHistory", ["0x2", "latest", []]]];
      await Promise.all(setups.map(async ([name, urls, named]) => {
        const p = startProxy(binary, [...urls.map((u) => `--execution-api-url=${u}`), `--beacon-api-url=${chain.beacon.url}`,
          `--debug-freeze-at-slot=${chain.freezeSlot}`, root]);
        try {
          const { http } = await p.ready;
          await until("the light client following", async () => (await rpc(http, "eth_syncing")).result === false,
            { ms: 30000 });
          const text = "every execution server is out of reach or set aside for now: " +
            named.map(([url, error]) => `${escaped(url)}: ${error}`).join("; ");
          const answer = new RegExp(`^no execution server available: ${text}$`);
          for (const [method, params] of reads) {
            for (const ask of [1, 2]) {
              const j = await rpc(http, method, params);
              assert.equal(j.error?.code, -32000, `${name}, ${method} #${ask}: ${JSON.stringify(j)}`);
              assert.match(j.error.message, answer, `${name}, ${method} #${ask}`);
              assert.equal(j.error.data, `BackendError -> ${j.error.message.slice("no execution server available: ".length)}`);
            }
          }
        } finally {
          await stopProxy(p);
        }
        assert.doesNotMatch(p.output(), /secret/, `${name}: a URL's secret in the log`);
      }));
    });

  // A beacon server whose updates stop coming while its clock runs on (a
  // live chain of 2 s slots whose blocks are held back): warned once, with
  // the last slot and what the server answered, and said when the light
  // client follows again. Normal slots, a late header among them, warn of
  // nothing.
  await check("a beacon server whose updates stall: warned once with the last slot and its answer, " +
    "and said when it follows again", async () => {
    const live = await startLiveChain({ slotSeconds: 2 });
    const p = startProxy(binary, live.proxyArgs());
    const warnings = () => p.output().split("\n").filter((l) => /No new verified header for several slots/.test(l));
    try {
      const urls = await p.ready;
      await waitSynced(urls.http, 60000);
      await new Promise((r) => setTimeout(r, 12000));
      assert.deepEqual(warnings(), [], "a warning while following");
      const release = live.holdBlocks();
      const [warning] = await until("the stall warning", async () => warnings().length > 0 && warnings(), { ms: 40000 });
      const last = Number(warning.match(/lastSlot=(\d+)/)?.[1]);
      assert.ok(last > 0, warning);
      assert.match(warning, /check the beacon servers, or add another .*wallSlot=\d+ slotsBehind=\d+ answered=/);
      assert.match(warning, new RegExp(`answered="${live.beacon.url}: the optimistic update of slot ${last}, ` +
        "none newer than the light client has\""));
      await new Promise((r) => setTimeout(r, 6000));
      release();
      await until("following again", async () => /Light client follows the chain again/.test(p.output()), { ms: 40000 });
      assert.equal(warnings().length, 1, warnings().join("\n"));
      console.log(`     ${warning.slice(warning.indexOf("No new"))}`);
    } finally {
      await stopProxy(p);
      await live.stop();
    }
  });

  step("servers of other kinds and checkpoints");
  // A front for the chain's beacon server: `answer(req, res)` may answer a
  // request itself (returning true); the rest are passed on JSON-asked,
  // labelled as `contentType(upstream)` says.
  const beaconFront = async (contentType, answer = () => false) => {
    const front = await httpServer(async (req, res) => {
      if (answer(req, res)) return;
      const upstream = await fetch(chain.beacon.url + req.url, { headers: { accept: "application/json" } });
      const headers = { "content-type": contentType(upstream) };
      const version = upstream.headers.get("eth-consensus-version");
      if (version) headers["eth-consensus-version"] = version;
      res.writeHead(upstream.status, headers);
      res.end(Buffer.from(await upstream.arrayBuffer()));
    });
    helpers.push(() => front.server.close());
    return front;
  };
  // A proxy on that beacon server bootstraps and serves a verified read.
  const syncsAndServes = (beaconUrl) =>
    linesWithin([...base(chain.anvil.url, beaconUrl), root], /LC bootstrap verified/, 2000, async (urls) => {
      let j;
      for (let i = 0; i < 150 && (j = await rpc(urls.http, "eth_blockNumber")).error; i++)
        await new Promise((r) => setTimeout(r, 200));
      assert.ok(!j.error, JSON.stringify(j));
    });

  await check("a beacon server whose JSON answers are labelled text/html (a front that labels every answer so): " +
    "read as JSON, the proxy syncs and serves", async () => {
    const front = await beaconFront(() => "text/html; charset=utf-8");
    const { lines, output } = await syncsAndServes(front.url);
    once(lines, output);
    assert.doesNotMatch(output, /an HTML page/);
  });

  await check("a beacon server older than its genesis endpoint (404 there): the proxy syncs and serves", async () => {
    const older = await beaconFront((upstream) => upstream.headers.get("content-type"), (req, res) => {
      if (new URL(req.url, "http://x").pathname !== "/eth/v1/beacon/genesis") return false;
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ code: 404, message: "Not Found" }));
      return true;
    });
    const { lines, output } = await syncsAndServes(older.url);
    once(lines, output);
    assert.match(output, /Beacon server does not name its genesis/);
  });

  await check("an execution server that comes back is asked its chain again: another chain's is not used", async () => {
    const url = await closedPortUrl();
    const p = startProxy(binary, [...base(url), root]);
    try {
      const urls = await p.ready;
      for (let i = 0; i < 300 && (await rpc(urls.http, "eth_blockNumber")).error; i++) await new Promise((r) => setTimeout(r, 200));
      assert.match(p.output(), new RegExp(`Execution server unreachable .*url=${url}`));
      const back = await startAnvil({ chainId: 5, listenPort: Number(new URL(url).port) });
      helpers.push(() => back.proc.kill("SIGTERM"));
      // The server is found again by a probe or a call; on a loaded machine
      // its chain check may come some calls later. Every call meanwhile is
      // refused, and the refusal is said once.
      const refusedLines = () => p.output().split("\n").filter((l) =>
        new RegExp(`Execution server serves another chain, not used .*url=${url} chainId=5 expectedChainId=1`).test(l));
      for (let i = 0; i < 3 || (i < 100 && refusedLines().length === 0); i++) {
        const j = await rpc(urls.http, "eth_getBalance", ["0x" + "11".repeat(20), "latest"]);
        assert.ok(j.error, JSON.stringify(j));
        if (i >= 2) await new Promise((r) => setTimeout(r, 200));
      }
      once(refusedLines(), p.output());
    } finally {
      await stopProxy(p);
    }
  });

  await check("a WebSocket execution server out of reach at start is connected when it comes up, and serves", async () => {
    const url = (await closedPortUrl()).replace("http:", "ws:");
    const p = startProxy(binary, [...base(url), root]);
    let relay;
    try {
      const urls = await p.ready;
      assert.match(p.output(), new RegExp(`Error connecting to backend .*url=${url}`));
      const j = await rpc(urls.http, "eth_getBalance", [chain.facts.sender, "latest"]);
      assert.ok(j.error, JSON.stringify(j) + p.output().slice(-3000));
      // The server comes up on the port the proxy was given: a relay to
      // the chain's anvil, which serves WebSocket on its HTTP port.
      const anvilPort = Number(new URL(chain.anvil.url).port);
      relay = net.createServer((s) => {
        const up = net.connect(anvilPort, "127.0.0.1");
        s.pipe(up).pipe(s);
        s.on("error", () => up.destroy());
        up.on("error", () => s.destroy());
      });
      await new Promise((r) => relay.listen(Number(new URL(url).port), "127.0.0.1", r));
      let got;
      for (let i = 0; i < 100; i++) {
        got = await rpc(urls.http, "eth_getBalance", [chain.facts.sender, "latest"]);
        if (!got.error) break;
        await new Promise((r) => setTimeout(r, 200));
      }
      // The proxy's latest is its verified head, which anvil has passed.
      const head = (await rpc(urls.http, "eth_blockNumber")).result;
      const want = await rpc(chain.anvil.url, "eth_getBalance", [chain.facts.sender, head]);
      assert.equal(got.result, want.result, JSON.stringify(got));
    } finally {
      await stopProxy(p);
      relay?.close();
    }
  });

  await check("of a stored checkpoint and a trusted root the newer is used, and said", async () => {
    const dir = `${work}/kept`;
    const first = startProxy(binary, [...base(), root, `--data-dir=${dir}`]);
    const urls = await first.ready;
    for (let i = 0; i < 300 && (await rpc(urls.http, "eth_blockNumber")).error; i++) await new Promise((r) => setTimeout(r, 200));
    assert.match(first.output(), new RegExp(`Light client starts from the trusted block root .*trustedBlockRoot=${chain.trustedRoot}`));
    await stopProxy(first);
    // The stored checkpoint is the finalized header synced to, newer than
    // the root's bootstrap.
    const { lines, output } = await linesWithin([...base(), root, `--data-dir=${dir}`], /Light client starts from/, 1000);
    once(lines, output);
    assert.match(lines[0], new RegExp("Light client starts from the stored checkpoint, newer than the trusted block " +
      `root's block .*checkpointSlot=${SLOTS.finalized} trustedBlockRoot=${chain.trustedRoot} rootSlot=${SLOTS.bootstrap}`));
    // A root no server knows cannot be compared: the checkpoint is used, and that is said.
    const unknown = await linesWithin([...base(), `--trusted-block-root=${wrongRoot}`, `--data-dir=${dir}`],
      /Light client starts from/, 1000);
    once(unknown.lines, unknown.output);
    assert.match(unknown.lines[0], new RegExp("Light client starts from the stored checkpoint, the trusted block root's " +
      `block unknown .*trustedBlockRoot=${wrongRoot} err=.*this server does not know this block root`));
  });

  await hostChecks();

  // Tools reading the proxy's output.
  step("tools reading the proxy's output");
  await check("--help through a pipe has no escape byte, and names what an operator needs", async () => {
    const help = execFileSync(binary, ["--help"], { encoding: "utf8" });
    assert.equal(help.includes("\x1b"), false);
    assert.match(help, /--trusted-block-root/);
    assert.match(help, /required/i);
    // The environment variable and the TOML key, as the loader reads them.
    const env = `${path.basename(binary).toUpperCase()}_TRUSTED_BLOCK_ROOT`;
    assert.match(help, new RegExp(`${env}=0x`));
    assert.match(help, /trusted-block-root = "0x/);
    assert.match(help, /--execution-api-url\s+Required\./);
    const p = startProxy(binary, base(), { env: { ...process.env, [env]: chain.trustedRoot } });
    await p.ready;
    await stopProxy(p);
    assert.match(p.output(), new RegExp(`Light client starts from the trusted block root .*trustedBlockRoot=${chain.trustedRoot}`));
    for (const level of ["TRACE", "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FATAL"]) assert.match(help, new RegExp(level));
  });
  await hostTrustRows({ binary, chain, base, root, work, helpers, exitsWithin });
  await check("--log-format=json prints one JSON object per line", async () => {
    // The frontends' lines say the proxy serves; a text reader would not see them.
    const p = startProxy(binary, [...base(), root, "--log-format=json"]);
    p.ready.catch(() => {});
    for (let i = 0; i < 300 && p.output().split('"msg":"JSON-RPC frontend serving"').length < 3; i++)
      await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await stopProxy(p), { code: 0, signal: null });
    const lines = p.output().split("\n").filter((l) => l !== "");
    assert.ok(lines.length > 3, lines.join("\n"));
    for (const l of lines) {
      const o = JSON.parse(l);
      assert.equal(typeof o.msg, "string", l);
      assert.equal(typeof o.lvl, "string", l);
    }
  });
} finally {
  step("stopping");
  for (const stop of helpers) stop();
  chain.stop();
  rmSync(work, { recursive: true, force: true });
}
finish();
