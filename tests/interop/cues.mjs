// Misbehaviours on a cue, for the fake servers of the rigs
// (fake_exec_server.mjs, fake_beacon_server.mjs): `cue(steps)` queues steps,
// each `{ act, times, method }` and whatever else its act takes, taken in
// order by the requests they apply to (those of `method` only, when given),
// `times` each; once they are taken the server behaves as `steady(act)`
// says ("forward" unless set). `next(method)` is the step of one request.
// They are put on the server's record `s`, which holds the queue (`cues`)
// and the steady act (`steadyAct`); `s` is returned.
export function withCues(s) {
  s.cues ??= [];
  s.steadyAct ??= { act: "forward" };
  s.next = (method) => {
    const head = s.cues[0];
    if (head && (!head.method || head.method === method)) {
      if (--head.times <= 0) s.cues.shift();
      return head;
    }
    return s.steadyAct;
  };
  s.cue = (steps) => s.cues.push(...steps.map((x) => ({ times: 1, ...x })));
  s.steady = (act, more = {}) => {
    s.steadyAct = { act, ...more };
  };
  return s;
}
