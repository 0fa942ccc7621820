// The README against the program it describes: every option --help lists
// is in the README's tables and every option the README names is the
// program's, with the default --help shows; the value lists of --log-level
// and --network are the ones the program takes and completes; the count and
// the list of served methods are the methods the proxy answers; and the
// quick start's commands (the root from a beacon server, the start, the curl
// call) run against the local chain (local_chain.mjs) and answer in the form
// the README shows.
//
// usage: node readme.mjs <proxy binary>
// Exits 0 when every check passed; prints each failed check.

import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { startLocalChain, SLOTS } from "./local_chain.mjs";
import { check, finish } from "./checks.mjs";
import { startProxy, stopProxy, lcArgs, rpc, waitSynced, wsClient } from "./proxy_process.mjs";
import { step, within } from "./driver.mjs";

const [binary] = process.argv.slice(2);
const root = new URL("../../", import.meta.url).pathname;
const readme = readFileSync(path.join(root, "README.md"), "utf8");
const run = promisify(execFile);

// Flags of other programs the README names (curl, scripts/check-format, prlimit,
// bench/, anvil).
const OTHER_PROGRAMS_FLAGS = new Set(["data", "fix", "call", "number", "before", "as", "rounds", "runs", "seconds",
  "only", "round-trips", "table-before"]);

// The program without a terminal, in an environment of `env` only; its
// output streams together.
async function program(args, env = {}) {
  try {
    const { stdout, stderr } = await run(binary, args, { env: { PATH: process.env.PATH, ...env }, timeout: 30000 });
    return { code: 0, out: stdout + stderr };
  } catch (e) {
    if (e.killed) throw new Error(`${binary} ${args.join(" ")} (${JSON.stringify(env)}) still ran after 30 s`);
    if (typeof e.code !== "number") throw e;
    return { code: e.code, out: e.stdout + e.stderr };
  }
}

// --help's entries: name -> { desc, default } (the default is the "[=...]"
// the description ends with, null without one).
async function helpEntries() {
  const { out } = await program(["--help"], { COLUMNS: "200" });
  const entries = new Map();
  let current = null;
  for (const line of out.split("\n")) {
    const m = /^ --([a-z0-9-]+)\s*(.*)$/.exec(line);
    if (m) {
      current = { desc: m[2] };
      entries.set(m[1], current);
    } else if (current && /^ {8,}\S/.test(line)) {
      current.desc += " " + line.trim();
    } else {
      current = null;
    }
  }
  for (const e of entries.values()) e.default = /\[=([^\]]*)\]\.$/.exec(e.desc)?.[1] ?? null;
  return { text: out, entries };
}

// The README's table rows of options: name -> { default, meaning }.
function readmeRows() {
  const rows = new Map();
  for (const line of readme.split("\n")) {
    const cells = line.split("|").slice(1, -1).map((c) => c.trim());
    const m = /^`--([a-z0-9-]+)`$/.exec(cells[0] ?? "");
    if (!m || cells.length < 3) continue;
    assert.equal(rows.has(m[1]), false, `--${m[1]} has two rows in the README`);
    rows.set(m[1], { default: cells[1].replaceAll("`", ""), meaning: cells[2] });
  }
  return rows;
}

// The candidates completion offers for `line` (the cursor at its end).
async function completions(line) {
  const { out } = await program([], { COMP_LINE: line, COMP_POINT: String(line.length) });
  return out.split("\n").filter((l) => l !== "");
}

// The README's fenced blocks, in order.
const blocks = [...readme.matchAll(/```(\w*)\n([\s\S]*?)```/g)].map((m) => ({ lang: m[1], text: m[2] }));

// The README's section under the heading `title`, up to the next one.
function section(title) {
  const start = readme.indexOf(`\n## ${title}\n`);
  assert.notEqual(start, -1, `the README has no section "${title}"`);
  const end = readme.indexOf("\n## ", start + 1);
  return readme.slice(start, end === -1 ? readme.length : end);
}

const methodNames = (text) => [...text.matchAll(/`((?:eth|net|web3)_[A-Za-z0-9]+)/g)].map((m) => m[1]);

const help = await helpEntries();
const rows = readmeRows();

step("the options, beside --help");
await check("every option --help lists has a row in the README's tables, and every row is an option of --help", () => {
  assert.ok(help.entries.size > 40, `only ${help.entries.size} options read from --help:\n${help.text}`);
  const missing = [...help.entries.keys()].filter((n) => !rows.has(n));
  const extra = [...rows.keys()].filter((n) => !help.entries.has(n));
  assert.deepEqual({ missing, extra }, { missing: [], extra: [] });
});

await check("each row's default is the one --help shows", () => {
  const wrong = [];
  for (const [name, row] of rows) {
    const shown = help.entries.get(name)?.default;
    if (shown === undefined) continue;
    const ok = shown ? row.default === shown || row.default.startsWith(shown + " ")
                     : row.default === "" || row.default.startsWith("none");
    if (!ok) wrong.push(`--${name}: README "${row.default}", --help "${shown ?? "(none)"}"`);
  }
  assert.deepEqual(wrong, []);
});

await check("every --option the README names anywhere is an option of the program", () => {
  const named = new Set([...readme.matchAll(/(?<![\w-])--([a-z][a-z0-9-]*)/g)].map((m) => m[1]));
  const unknown = [...named].filter((n) => !help.entries.has(n) && !OTHER_PROGRAMS_FLAGS.has(n));
  assert.deepEqual(unknown, []);
});

await check("--help through a pipe and with NO_COLOR has no escape byte, nor has --version", async () => {
  assert.equal(help.text.includes("\x1b"), false);
  for (const args of [["--version"], ["--help"]]) {
    const { code, out } = await program(args, { NO_COLOR: "1" });
    assert.equal(code, 0);
    assert.equal(out.includes("\x1b"), false, `${args}: ${JSON.stringify(out.slice(-40))}`);
  }
});

await check("the log levels of the README, of --help and of completion are the same, and the program takes each", async () => {
  const fromHelp = /Log levels \(--log-level\): ([A-Z, ]+) or ([A-Z]+);/.exec(help.text.replace(/\s+/g, " "));
  assert.ok(fromHelp, "--help names no log levels");
  const helpLevels = [...fromHelp[1].split(", "), fromHelp[2]];
  const readmeLevels = /^([A-Z, ]+) or ([A-Z]+);/.exec(rows.get("log-level").meaning);
  assert.ok(readmeLevels, `the README's --log-level row names no levels: ${rows.get("log-level").meaning}`);
  assert.deepEqual([...readmeLevels[1].split(", "), readmeLevels[2]], helpLevels);
  assert.deepEqual(await completions("sorvel_verified_proxy --log-level="), helpLevels);
  assert.deepEqual(await completions("sorvel_verified_proxy --log-level=w"), ["WARN"]);
  for (const level of helpLevels) {
    // Without an execution URL a loaded configuration stops at the start's first check.
    const { code, out } = await program([`--log-level=${level}`]);
    assert.equal(code, 1);
    assert.doesNotMatch(out, /Invalid value for --log-level/, level);
  }
});

await check("the networks of the README's --network row are those completion offers, and the program knows each", async () => {
  const offered = await completions("sorvel_verified_proxy --network ");
  const inRow = [...rows.get("network").meaning.matchAll(/`([a-z-]+)`/g)].map((m) => m[1]);
  assert.deepEqual(inRow.sort(), [...offered].sort());
  assert.deepEqual(await completions("sorvel_verified_proxy --network=op"), ["op-mainnet", "op-sepolia"]);
  for (const name of offered) {
    const { code, out } = await program([`--network=${name}`]);
    assert.equal(code, 1);
    assert.match(out, /Need at least one execution api url/, name);
  }
  // A name the program does not know is taken for a directory, and refused.
  const { out } = await program(["--network=mainnett"]);
  assert.doesNotMatch(out, /Need at least one execution api url/);
});

const chain = await within(120000, "starting the local chain", startLocalChain());
step("the served methods, asked of the proxy");
const work = mkdtempSync(path.join(tmpdir(), "svp-readme-"));
try {
  // A short walk, for the history reach; the methods are asked without parameters.
  const walk = 2;
  const proxy = startProxy(binary, [...lcArgs(chain, chain.anvil.url), `--trusted-block-root=${chain.trustedRoot}`,
    `--debug-max-walk=${walk}`]);
  const urls = await within(60000, "starting the proxy", proxy.ready);
  await waitSynced(urls.http);
  const ws = await within(20000, "connecting to the proxy over WebSocket", wsClient(urls.ws));
  // Whether the proxy serves `method`: over HTTP or WebSocket it answers
  // anything but "method not found".
  const notFound = (a) => a.error?.code === -32601;
  const served = async (method) => !notFound(await rpc(urls.http, method, [], 20000)) ||
    !notFound(await within(20000, `asking ${method} over WebSocket`, ws.rpc(method, [])));

  // Every method name the README, the binary and the execution API's tests
  // know of; each is asked.
  const apiTests = path.join(root, "../shared/testdata/execution-apis/tests");
  const fromTests = existsSync(apiTests) ? readdirSync(apiTests).filter((n) => /^[a-z]+_[A-Za-z0-9]+$/.test(n)) : [];
  if (fromTests.length === 0) console.log(`(no ${apiTests}: the candidates come from the README and the binary)`);
  const fromBinary = [...readFileSync(binary, "latin1").matchAll(/\b(?:eth|net|web3|debug|trace|txpool|admin)_[A-Za-z0-9]+/g)]
    .map((m) => m[0]);
  const candidates = [...new Set([...methodNames(readme), ...fromTests, ...fromBinary])].sort();
  const answered = new Set();
  for (const m of candidates) if (await served(m)) answered.add(m);
  const servedEth = [...answered].filter((m) => m.startsWith("eth_"));

  const served_ = section("Served methods");
  const notServedAt = served_.indexOf("**Not served.**");
  assert.notEqual(notServedAt, -1, "the README's served methods have no \"Not served\" paragraph");
  const notServedText = served_.slice(notServedAt, served_.indexOf("\n\n", notServedAt));
  const listed = new Set(methodNames(served_.slice(0, notServedAt) + served_.slice(notServedAt + notServedText.length)));

  await check("the README's served methods are exactly the methods the proxy answers", () => {
    assert.ok(candidates.length > 60, `only ${candidates.length} method names to ask`);
    const unlisted = [...answered].filter((m) => !listed.has(m));
    const unserved = [...listed].filter((m) => !answered.has(m));
    assert.deepEqual({ unlisted, unserved }, { unlisted: [], unserved: [] });
  });
  await check("the README's count of eth_* methods is the number the proxy serves", () => {
    const counts = [...readme.matchAll(/serves (\d+) `eth_\*`\s+methods/g)].map((m) => Number(m[1]));
    assert.ok(counts.length > 0, "the README states no count of eth_* methods");
    for (const n of counts) assert.equal(n, servedEth.length, `the proxy serves ${servedEth.join(", ")}`);
  });
  await check("every method of the README's \"Not served\" answers -32601", async () => {
    const names = [...notServedText.matchAll(/`([a-z]+_[A-Za-z0-9]*\*?)`/g)].map((m) => m[1]);
    assert.ok(names.length >= 10, notServedText);
    for (const name of names) {
      // A family none of whose names is known is asked by its bare prefix.
      const prefix = name.slice(0, -1);
      const family = candidates.filter((c) => c.startsWith(prefix));
      const asked = !name.endsWith("*") ? [name] : family.length > 0 ? family : [prefix];
      for (const m of asked) {
        const known = answered.has(m) || candidates.includes(m);
        assert.equal(known ? answered.has(m) : await served(m), false, `${m} (of ${name}) is served`);
      }
    }
  });
  await check("a block further below the finalized one than --debug-max-walk is refused as \"History reach\" says", async () => {
    const quoted = /refused \((-\d+) "(limit exceeded: Cannot query more than) 1000 ([^"]+)"\)/.exec(
      section("Served methods").replace(/\s+/g, " "));
    assert.ok(quoted, "\"History reach\" quotes no refusal");
    const finalized = Number((await rpc(urls.http, "eth_getBlockByNumber", ["finalized", false], 20000)).result?.number);
    assert.ok(finalized < chain.facts.latest && finalized > walk + 1, `finalized ${finalized}`);
    const a = await rpc(urls.http, "eth_getBlockByNumber", ["0x" + (finalized - walk - 1).toString(16), false], 20000);
    assert.deepEqual([a.error?.code, a.error?.message], [Number(quoted[1]), `${quoted[2]} ${walk} ${quoted[3]}`]);
    const inReach = await rpc(urls.http, "eth_getBlockByNumber", ["0x" + (finalized - walk).toString(16), false], 20000);
    assert.equal(inReach.error, undefined, JSON.stringify(inReach));
  });
  ws.close();
  await within(30000, "stopping the proxy", stopProxy(proxy));

  // ---- the quick start, on the local chain ----
  step("the quick start, on the local chain");
  const start = blocks.find((b) => b.text.includes("ROOT=$(") && b.text.includes("sorvel_verified_proxy"));
  assert.ok(start, "the README has no quick-start block with ROOT=$(...)");
  const rewrite = (text) => text.replaceAll("https://beacon.example", chain.beacon.url)
    .replaceAll("https://execution.example/key", chain.anvil.url);
  const [rootCommand, startCommand] = start.text.split(/^(?=\.\/build\/release\/sorvel_verified_proxy)/m);
  let trustedRoot;
  await check("the quick start's root command gives the beacon server's finalized root", async () => {
    const { stdout } = await run("sh", ["-c", `${rewrite(rootCommand)}\nprintf %s "$ROOT"`], { timeout: 30000 });
    trustedRoot = stdout;
    assert.equal(trustedRoot, chain.trustedRoot);
  });
  let quick = null;
  await check("the quick start's command starts the proxy from that root", async () => {
    const words = rewrite(startCommand).replace(/\\\n/g, " ").trim().split(/\s+/).slice(1)
      .map((w) => w.replace("$ROOT", trustedRoot).replace("$HOME/.svp", path.join(work, "svp")));
    for (const w of words) assert.match(w, /^--[a-z0-9-]+=\S+$/, "a word of the start command");
    // Its listeners are the test's own on free ports; the local chain's
    // beacon clock is frozen at its last slot.
    const args = [...words.filter((w) => !w.startsWith("--listen-url=")), `--debug-freeze-at-slot=${chain.freezeSlot}`];
    quick = startProxy(binary, args);
    await within(60000, "starting the quick start's proxy", quick.ready);
    assert.match(quick.output(), new RegExp(`Light client starts from the trusted block root .*trustedBlockRoot=${trustedRoot}`));
    // The root's slot, once its block is known.
    let line;
    for (let i = 0; i < 300 && !line; i++) {
      line = quick.output().split("\n").find((l) => /LC bootstrap verified/.test(l));
      if (!line) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(line, `no "LC bootstrap verified" within 30 s:\n${quick.output()}`);
    assert.match(line, new RegExp(`rootSlot=${SLOTS.bootstrap}\\b`));
  });
  await check("the quick start's curl call answers in the form the README shows", async () => {
    assert.ok(quick, "no proxy started");
    const urls = await within(60000, "starting the quick start's proxy", quick.ready);
    const at = blocks.findIndex((b) => b.text.includes("curl") && b.text.includes("\"jsonrpc\"") && b.text.includes("http://127.0.0.1:8545"));
    assert.notEqual(at, -1, "the README has no curl call of the proxy");
    const shown = blocks[at + 1];
    assert.equal(shown?.lang, "json", "the curl call is not followed by its answer");
    const command = blocks[at].text.replaceAll("http://127.0.0.1:8545", urls.http);
    // Until the light client has caught up the answer is the refusal the README names.
    let answer;
    for (let i = 0; ; i++) {
      const { stdout } = await run("sh", ["-c", command], { timeout: 30000 });
      answer = stdout.trim();
      const error = JSON.parse(answer).error;
      if (!error) break;
      assert.equal(error.code, -32000, answer);
      assert.match(readme, new RegExp(error.message.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/ /g, "\\s+")), answer);
      assert.ok(i < 300, `still refused after 60 s: ${answer}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    const expected = shown.text.trim();
    assert.equal(answer.replace(/"result":"0x[0-9a-f]+"/, "<result>"), expected.replace(/"result":"0x[0-9a-f]+"/, "<result>"));
    assert.match(JSON.parse(answer).result, /^0x(0|[1-9a-f][0-9a-f]*)$/);
    assert.equal(JSON.parse(answer).result, (await rpc(chain.anvil.url, "eth_blockNumber", [], 20000)).result);
  });
  if (quick) await within(30000, "stopping the quick start's proxy", stopProxy(quick));
} finally {
  step("stopping");
  chain.stop();
  rmSync(work, { recursive: true, force: true });
}
finish();
