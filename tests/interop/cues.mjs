// Misbehaviours on a cue, for the fake servers of the rigs
// (fake_exec_server.mjs, fake_beacon_server.mjs): `cue(steps)` queues steps,
// each `{ act, times, method, match }` and whatever else its act takes,
// taken in order by the requests they apply to (those of `method` only, and
// whose body holds the text `match`, when given), `times` each; once they
// are taken the server behaves as `steady(act)` says ("forward" unless
// set). `rule(step)` adds a step that stays (a request it applies to takes
// it before any cue) until the function it returns drops it.
// `next(method, body)` is the step of one request. They are put on the
// server's record `s`, which holds the queue (`cues`), the rules (`rules`)
// and the steady act (`steadyAct`); `s` is returned.
export function withCues(s) {
  s.cues ??= [];
  s.rules ??= [];
  s.steadyAct ??= { act: "forward" };
  const applies = (step, method, body) => (!step.method || step.method === method) &&
    (!step.match || body.includes(step.match));
  s.next = (method, body = "") => {
    const rule = s.rules.find((r) => applies(r, method, body));
    if (rule) return rule;
    const head = s.cues[0];
    if (head && applies(head, method, body)) {
      if (--head.times <= 0) s.cues.shift();
      return head;
    }
    return s.steadyAct;
  };
  s.cue = (steps) => s.cues.push(...steps.map((x) => ({ times: 1, ...x })));
  s.steady = (act, more = {}) => {
    s.steadyAct = { act, ...more };
  };
  s.rule = (step) => {
    s.rules.push(step);
    return () => {
      s.rules = s.rules.filter((r) => r !== step);
    };
  };
  return s;
}
