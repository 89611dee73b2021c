// The harness's watch over a page, in the system chromium against a small
// HTTP server of its own on 127.0.0.1: which console lines, script errors,
// failed requests and error answers fail a case, and which are no fault
// (answers a case allows, requests cut off by the page's navigation).
//
//   node harness_test.mjs BUILD_DIR [SCREENSHOT_DIR]
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";

import { freshPage, slowdownOf, startBrowser, stopAll } from "./harness.mjs";

// Each case's page runs `script` (done() marks its end, go() goes on to
// /next); with `goOn` the test itself goes on to /next once the events in
// `waitFor` have come, so that the navigation follows them for certain, and
// then waits for those in `thenWaitFor`.
const cases = [
  { name: "a clean page", script: "done()", problems: [] },
  { name: "a console error", script: 'console.error("boom"); done()', waitFor: ["console"],
    problems: [/^console error: boom /] },
  { name: "a script error", script: 'setTimeout(() => { done(); throw new Error("kaput"); })', waitFor: ["pageerror"],
    problems: [/^script error: Error: kaput$/] },
  { name: "an error answer nobody allowed", script: 'fetch("/missing").then(done)', waitFor: ["console"],
    problems: [/^answer 404: GET http:\/\/127\.0\.0\.1:\d+\/missing$/,
      /^console error: Failed to load resource: .*status of 404.*\/missing\)$/] },
  { name: "an allowed answer and the browser's line for it", script: 'fetch("/missing").then(done)',
    allow: [["/missing", 404]], waitFor: ["console"], problems: [] },
  { name: "an answer allowed by a pattern of paths", script: 'fetch("/missing?x=1").then(done)',
    allow: [[/^\/miss/, 404, "GET"]], waitFor: ["console"], problems: [] },
  { name: "an answer allowed with another status", script: 'fetch("/missing").then(done)',
    allow: [["/missing", 500]], waitFor: ["console"], problems: [/^answer 404: GET /, /^console error: Failed to load/] },
  { name: "an answer allowed for another method", script: 'fetch("/missing").then(done)',
    allow: [["/missing", 404, "POST"]], waitFor: ["console"],
    problems: [/^answer 404: GET /, /^console error: Failed to load/] },
  { name: "a request under way when the page navigates", script: 'fetch("/slow").catch(() => {}); go()',
    waitFor: ["requestfailed"], problems: [] },
  { name: "a request under way when the test navigates", script: 'fetch("/slow").catch(() => {})',
    waitFor: ["request"], goOn: true, thenWaitFor: ["requestfailed"], problems: [] },
  { name: "a request the page aborts itself", waitFor: ["requestfailed"],
    script: 'const c = new AbortController(); fetch("/slow", { signal: c.signal }).catch(done); setTimeout(() => c.abort(), 50)',
    problems: [/^request failed \(net::ERR_ABORTED\): GET http:\/\/127\.0\.0\.1:\d+\/slow$/] },
  { name: "a request aborted before a navigation", goOn: true, waitFor: ["requestfailed"],
    script: 'const c = new AbortController(); fetch("/slow", { signal: c.signal }).catch(() => {}); setTimeout(() => c.abort(), 50)',
    problems: [/^request failed \(net::ERR_ABORTED\): GET .*\/slow$/] },
  { name: "a request that failed otherwise before a navigation", goOn: true, waitFor: ["requestfailed", "console"],
    script: 'fetch("/reset").catch(() => {})',
    problems: [/^request failed \(net::ERR_EMPTY_RESPONSE\): GET .*\/reset$/,
      /^console error: Failed to load resource: net::ERR_EMPTY_RESPONSE \(.*\/reset\)$/] },
];

let server, origin;
const held = new Set();

function pageOf(script) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>watch</title><script>
    const done = () => { document.body.dataset.done = "1"; };
    const go = () => { location.href = "/next"; };
    addEventListener("DOMContentLoaded", () => { ${script}; });
  </script></head><body></body></html>`;
}

before(async () => {
  await startBrowser();
  server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const html = (status, body) => { res.writeHead(status, { "Content-Type": "text/html; charset=utf-8" }); res.end(body); };
    const m = /^\/case\/(\d+)$/.exec(url.pathname);
    if (m && cases[Number(m[1])]) html(200, pageOf(cases[Number(m[1])].script));
    else if (url.pathname === "/next") html(200, pageOf("done()"));
    else if (url.pathname === "/slow") { held.add(res); res.on("close", () => held.delete(res)); }  // never answered
    else if (url.pathname === "/reset") req.socket.destroy();
    else if (url.pathname === "/favicon.ico") { res.writeHead(204); res.end(); }
    else { res.writeHead(404, { "Content-Type": "text/plain" }); res.end("no such page"); }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});

after(async () => {
  for (const res of held) res.destroy();
  if (server) await new Promise((resolve) => server.close(resolve));
  await stopAll();
});

cases.forEach((c, i) => {
  test(`the watch over a page: ${c.name}`, async () => {
    const { context, page } = await freshPage();
    for (const a of c.allow ?? []) page.allowAnswer(...a);
    const wanted = { console: (m) => m.type() === "error", request: (r) => !r.isNavigationRequest() };
    const events = (list) => (list ?? []).map((e) => page.waitForEvent(e, wanted[e]));
    const seen = events(c.waitFor);
    const seenLater = events(c.thenWaitFor);
    await page.goto(`${origin}/case/${i}`);
    await Promise.all(seen);
    if (c.goOn) await page.goto(`${origin}/next`);
    await Promise.all(seenLater);
    await page.waitForSelector("body[data-done]", { state: "attached" });
    const problems = page.problems();
    assert.equal(problems.length, c.problems.length, `problems: ${JSON.stringify(problems)}`);
    c.problems.forEach((p, k) => assert.match(problems[k], p));
    if (c.problems.length === 0) page.assertClean();
    else assert.throws(() => page.assertClean(), /the page had errors or failed requests/);
    await context.close();
  });
});

test("an allowance names its status", async () => {
  const { context, page } = await freshPage();
  assert.throws(() => page.allowAnswer("/missing"), /names no status/);
  await context.close();
});

// The one factor by which every wait of the browser tests is stretched.
test("waits are stretched by the build's sanitizer and the machine's load, never shortened", () => {
  const cases = [
    { why: "a quiet machine", given: { loadavg: 2, cores: 8 }, factor: 1 },
    { why: "no load average at all", given: { loadavg: NaN, cores: 8 }, factor: 1 },
    { why: "the address sanitizer", given: { sanitizer: "address" }, factor: 2 },
    { why: "the thread sanitizer", given: { sanitizer: "thread" }, factor: 5 },
    { why: "a sanitizer the harness does not know", given: { sanitizer: "memory" }, factor: 1 },
    { why: "a load of 60 on 15 cores", given: { loadavg: 60, cores: 15 }, factor: 4 },
    { why: "a load past all reason is held to 10", given: { loadavg: 900, cores: 1 }, factor: 10 },
    { why: "the environment's factor", given: { env: "3", loadavg: 1, cores: 15 }, factor: 3 },
    { why: "the load when it says more than the environment", given: { env: "2", loadavg: 60, cores: 15 }, factor: 4 },
    { why: "both, under the thread sanitizer", given: { sanitizer: "thread", env: "3" }, factor: 15 },
    { why: "a factor below 1 is 1", given: { env: "0.1" }, factor: 1 },
    { why: "a negative factor is 1", given: { env: "-5" }, factor: 1 },
    { why: "a factor that is no number is 1", given: { env: "fast" }, factor: 1 },
    { why: "an empty factor is 1", given: { env: "" }, factor: 1 },
    { why: "an endless factor is 1", given: { env: "Infinity" }, factor: 1 },
    { why: "a huge factor is held to 100", given: { env: "1e9" }, factor: 100 },
  ];
  for (const c of cases) assert.equal(slowdownOf(c.given), c.factor, c.why);
});
