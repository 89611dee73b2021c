// "记住登录" across a restart of everything, as scripts/run restarts the demo:
// the workbench copy and the account service's stand-in (tavrel-sandbox)
// both stop and start again, the stand-in over the same session file and on
// a new port, the workbench over the same data folder. The remembered login
// then opens the workbench with no password; a session file damaged between
// the two runs leaves the login form with its note instead.
//
//   node remember_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...): the remembered token is kept there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  PASSWORD, Workbench, atEachSize, expectWorkbench, freshPage, keyringToken, openLogin, pathOf, sessionCookie,
  startBrowser, startSandbox, stopAll, submitLogin, tempDir,
} from "./harness.mjs";

before(async () => {
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, "run under tests/support/secret_service.sh keyring");
  await startBrowser();
});
after(stopAll);

// Logs in with "记住登录" through the page, then stops the workbench and the
// stand-in; what the next run starts from.
async function rememberedRun(email, state) {
  const sandbox = await startSandbox({ email, state });
  const wb = await new Workbench().start(sandbox.base);
  const { context, page } = await freshPage();
  await openLogin(page, wb);
  await submitLogin(page, { email, password: PASSWORD, remember: true });
  await expectWorkbench(page, email);
  const token = await keyringToken(email);
  assert.ok(token, "a remembered login stores its token in the Secret Service");
  page.assertClean();
  await context.close();
  const stopped = await wb.stop();
  assert.equal(stopped.code, 0, `the workbench should stop cleanly (${JSON.stringify(stopped)})`);
  const gone = await sandbox.stop();
  assert.equal(gone.code, 0, `the stand-in should stop cleanly (${JSON.stringify(gone)})`);
  assert.equal(fs.statSync(state).mode & 0o777, 0o600, "the session file is for its owner alone");
  assert.ok(!sandbox.proc.err.includes(token), "the stand-in logs no token");
  return { wb, token, port: sandbox.port };
}

test("a remembered login opens the workbench after both the workbench and the stand-in restart", async () => {
  const email = "kept@lumaro.example";
  const state = path.join(tempDir("lumaro-remember-"), "tavrel-sandbox-sessions.json");
  const { wb, token, port } = await rememberedRun(email, state);

  const sandbox = await startSandbox({ email, state });
  assert.notEqual(sandbox.port, port, "the stand-in comes back on a port of its own, as under scripts/run");
  await wb.start(sandbox.base);
  const { context, page } = await freshPage();
  const posts = [];
  page.on("request", (r) => { if (r.method() !== "GET") posts.push(new URL(r.url()).pathname); });
  await page.goto(wb.url("/"));
  await expectWorkbench(page, email);
  assert.deepEqual(posts, [], "the workbench opens with no login request");
  assert.ok(await sessionCookie(context), "the restore sets a session cookie");
  assert.equal(await keyringToken(email), token, "the remembered token stays as it was");
  assert.match(sandbox.proc.err, /1 session\(s\) taken from /);
  assert.match(sandbox.proc.err, /GET \/api\/auth\/session 200/);
  await atEachSize(page, "remember-restored", async () => {
    assert.equal(pathOf(page), "/");
    assert.equal(await page.locator("#who").textContent(), email);
    assert.ok(await page.locator("#who").isVisible(), "the top bar names the account");
    assert.ok(await page.locator("main.bench").isVisible(), "the workbench itself is shown");
  });
  page.assertClean();
  await context.close();
  await wb.stop();
  await sandbox.stop();
});

test("a session file damaged between the runs leaves the login form with the remembered e-mail", async () => {
  const email = "damaged@lumaro.example";
  const state = path.join(tempDir("lumaro-remember-"), "tavrel-sandbox-sessions.json");
  const { wb } = await rememberedRun(email, state);
  fs.writeFileSync(state, fs.readFileSync(state, "utf8").replace(/"expires_at": \d+/, '"expires_at": "\u0007"'));

  const sandbox = await startSandbox({ email, state });
  await wb.start(sandbox.base);
  const { context, page } = await freshPage();
  const session = await openLogin(page, wb);
  assert.equal(session.authenticated, false);
  assert.equal(session.expired, true, "the stand-in knows the token no more");
  await page.locator("#login-note").waitFor({ state: "visible" });
  assert.match(await page.locator("#login-note").textContent(), /记住的登录已失效/);
  assert.equal(await page.locator("#email").inputValue(), email);
  const lines = sandbox.proc.err.split("\n").filter((l) => l.startsWith("tavrel-sandbox: "));
  assert.equal(lines.length, 1, sandbox.proc.err);
  assert.match(lines[0], /is damaged: .*; starting with no sessions$/);
  await atEachSize(page, "remember-damaged", async () => {
    assert.equal(pathOf(page), "/login");
    assert.ok(await page.locator("#login-note").isVisible());
  });
  page.assertClean();
  await context.close();
  await wb.stop();
  await sandbox.stop();
});
