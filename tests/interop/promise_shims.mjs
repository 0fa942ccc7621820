// Promise.withResolvers (ES2024) for Node 20, which lacks it: the stream
// utilities of the protocol's JavaScript packages call it. Imported first
// by the scripts that load those packages; a no-op where it exists.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers() {
    let resolve;
    let reject;
    const promise = new this((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  };
}
