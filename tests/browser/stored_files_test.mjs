// Stored files in a real browser: an SVG and an HTML file with script, laid
// straight into data/uploads of a workbench copy, are opened by a logged-in
// user, and no script of theirs runs in the service's origin (nor at all);
// a stored PNG still shows in the workbench page.
//
//   node stored_files_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...), as the other browser tests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  PASSWORD, expectWorkbench, openLogin, png, stack, startBrowser, stopAll, submitLogin,
} from "./harness.mjs";

before(async () => {
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, "run under tests/support/secret_service.sh keyring");
  await startBrowser();
});
after(stopAll);

// Each script, if it ran, would say so three ways: a console line, a
// request back to the service carrying the session's cookie, and the title.
const payload = (kind) =>
  `console.log("stored-script-ran:${kind}");` +
  `fetch("/api/tvl/session?ran=${kind}").catch(() => {});` +
  `document.title = "ran:${kind}";`;

const SVG = `<?xml version="1.0"?>
<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">
  <rect width="40" height="40" fill="red"/>
  <script>${payload("svg")}</script>
</svg>`;
const HTML = `<!DOCTYPE html><html><head><title>stored</title></head>
<body onload='${payload("onload")}'><p>stored page</p><script>${payload("html")}</script></body></html>`;

test("no script of a stored file runs when a logged-in user opens it", async () => {
  const email = "files@lumaro.example";
  const s = await stack(email, {
    files: { "data/uploads/evil.svg": SVG, "data/uploads/evil.html": HTML, "data/uploads/fine.png": png({ w: 24, h: 16 }) },
  });
  const { page, context } = s;
  await openLogin(page, s.wb);
  await submitLogin(page, { email, password: PASSWORD });
  await expectWorkbench(page, email);

  // A stored image still shows in the page.
  const size = await page.evaluate(async () => {
    const img = new Image();
    img.src = "/files/uploads/fine.png";
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  });
  assert.deepEqual(size, [24, 16]);

  // The files opened in a tab of the same browser session, as a link from
  // the page would open them.
  const opened = await context.newPage();
  const ran = [];
  opened.on("console", (m) => { if (m.text().startsWith("stored-script-ran")) ran.push(m.text()); });
  context.on("request", (r) => { if (r.url().includes("ran=")) ran.push(`request ${r.url()}`); });
  const answers = [];
  for (const [name, type] of [["evil.svg", "image/svg+xml"], ["evil.html", "text/html; charset=utf-8"]]) {
    const res = await opened.goto(s.wb.url(`/files/uploads/${name}`));
    assert.equal(res.status(), 200, name);
    assert.equal(res.headers()["content-type"], type, name);
    answers.push([name, res.headers()]);
    // The document is there (not downloaded, not blank) ...
    await opened.waitForLoadState("load");
    assert.equal(new URL(opened.url()).pathname, `/files/uploads/${name}`);
    // ... and had its time to run a script, which would fetch at once.
    await new Promise((resolve) => setTimeout(resolve, 500));
    if (/^ran:/.test(await opened.title())) ran.push(`title of ${name}`);
  }
  await opened.close();
  assert.deepEqual(ran, [], "a stored file's script ran");
  for (const [name, headers] of answers) {
    assert.equal(headers["x-content-type-options"], "nosniff", name);
    assert.equal(headers["content-security-policy"], "sandbox", name);
  }

  // The session is as it was: nothing the files did reached it.
  const session = await page.evaluate(async () => (await fetch("/api/tvl/session")).json());
  assert.equal(session.authenticated, true);
  await s.done();
});
