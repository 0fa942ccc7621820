// A fake beacon REST server in front of an upstream one (the local chain's,
// local_chain.mjs) that misbehaves on a cue, as beacon servers and the
// providers in front of them fail: the rig of beacon servers that answer,
// then do not, uses it.

import http from "node:http";
import { withCues } from "./cues.mjs";

// What a request asks, by its path: "genesis", "bootstrap", "updates",
// "finality", "optimistic", or "other".
function kindOf(pathname) {
  const lc = "/eth/v1/beacon/light_client/";
  if (pathname === "/eth/v1/beacon/genesis") return "genesis";
  if (pathname.startsWith(lc + "bootstrap/")) return "bootstrap";
  if (pathname === lc + "updates") return "updates";
  if (pathname === lc + "finality_update") return "finality";
  if (pathname === lc + "optimistic_update") return "optimistic";
  return "other";
}

// A server in front of `upstream`, misbehaving on a cue (cues.mjs: `cue`,
// `steady`, `cues`), a request's method being its kind (above). The acts:
//   forward   the request goes upstream with its accept header, the answer
//             comes back as it is (status, Content-Type, the fork header),
//             `delayMs` later when given (a slower server)
//   hang      the request is read and never answered, its connection left
//             open even once the server answers again
//   status    HTTP `status` with `body` (text/plain unless `type` says),
//             and `headers` (a Retry-After among them)
//   gateway   a gateway in front that passes JSON alone: a request whose
//             Accept names SSZ is refused with `status` (406 unless given)
//             and a JSON error body; one that asks for JSON is forwarded
// `forward` with `dropFork` is a proxy in front that drops the
// Eth-Consensus-Version header of every answer.
//   lie       a server that answers a light-client object (or each of an
//             updates answer) whose attested header it altered, in JSON: its
//             proposer index moved on, so that the committee's signature no
//             longer signs it
//   relabel   the answer in JSON, unaltered, named the fork `version` (in
//             the body and the fork header; `dropFork` drops the header)
// `asked` counts the requests by kind, `at` holds each request's time (ms).
// A light-client answer of `upstream`, in JSON, altered as `lie` or
// `relabel` says.
async function lie(upstream, req, res, step) {
  try {
    const r = await fetch(upstream + req.url, { headers: { accept: "application/json" } });
    const text = await r.text();
    if (r.status !== 200) {
      res.writeHead(r.status, { "content-type": r.headers.get("content-type") ?? "application/json" });
      return res.end(text);
    }
    const body = JSON.parse(text);
    const objects = Array.isArray(body) ? body : [body];
    for (const o of objects) {
      const beacon = o.data?.attested_header?.beacon;
      if (beacon && step.act === "lie") beacon.proposer_index = String(BigInt(beacon.proposer_index) + 1n);
      if (step.version) o.version = step.version;
    }
    const headers = { "content-type": "application/json" };
    const fork = step.version ?? r.headers.get("eth-consensus-version");
    if (fork && !step.dropFork) headers["eth-consensus-version"] = fork;
    res.writeHead(200, headers);
    return res.end(JSON.stringify(body));
  } catch {
    return req.socket.destroy();
  }
}

export async function fakeBeaconServer(upstream) {
  const s = withCues({ held: new Set(), asked: {}, at: [], log: [] });
  const server = http.createServer(async (req, res) => {
    const kind = kindOf(new URL(req.url, "http://x").pathname);
    s.asked[kind] = (s.asked[kind] ?? 0) + 1;
    s.at.push(Date.now());
    const step = s.next(kind);
    s.log.push(`${kind} ${step.act}`);
    switch (step.act) {
      case "hang":
        s.held.add(req.socket);
        return undefined;
      case "status":
        res.writeHead(step.status, { "content-type": step.type ?? "text/plain", ...(step.headers ?? {}) });
        return res.end(step.body ?? "");
      case "gateway":
        if ((req.headers.accept ?? "").includes("application/octet-stream")) {
          const status = step.status ?? 406;
          res.writeHead(status, { "content-type": "application/json" });
          return res.end(JSON.stringify({ code: status, message: "Not Acceptable" }));
        }
      // fall through: JSON is forwarded
      default: {
        if (step.act === "lie" || step.act === "relabel") return lie(upstream, req, res, step);
        if (step.delayMs) await new Promise((r) => setTimeout(r, step.delayMs));
        try {
          const r = await fetch(upstream + req.url, { headers: { accept: req.headers.accept ?? "*/*" } });
          const headers = { "content-type": r.headers.get("content-type") ?? "application/json" };
          const fork = r.headers.get("eth-consensus-version");
          if (fork && !step.dropFork) headers["eth-consensus-version"] = fork;
          res.writeHead(r.status, headers);
          return res.end(Buffer.from(await r.arrayBuffer()));
        } catch {
          return req.socket.destroy();
        }
      }
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  s.url = `http://127.0.0.1:${server.address().port}`;
  // The requests that came at or after `since` (ms), and before `until`.
  s.requestsBetween = (since, until = Infinity) => s.at.filter((t) => t >= since && t < until).length;
  s.close = () => {
    for (const socket of s.held) socket.destroy();
    server.closeAllConnections();
    server.close();
  };
  return s;
}
