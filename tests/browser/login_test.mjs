// The login page and the login flow in a real browser: the system chromium,
// driven by playwright-core, against a copy of the workbench in a temporary
// root and the account service's stand-in (tavrel-sandbox) over real sockets.
//
//   node login_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...): a remembered login keeps its token there, and the workbench
// copies started here reach it through the inherited session bus.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  PASSWORD, Workbench, expectWorkbench, freePort, freshPage, keyringToken, logOut, openLogin, pathOf,
  sessionCookie, shotDir, stack, startBrowser, startSandbox, stopAll, submitLogin,
} from "./harness.mjs";

before(async () => {
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, "run under tests/support/secret_service.sh keyring");
  await startBrowser();
});
after(stopAll);

// Keeps every answer the pages get from /api/tvl/session in sessionStorage,
// which outlives the navigation the login page starts right after one.
async function recordSessionAnswers(context) {
  await context.addInitScript(() => {
    const plain = window.fetch;
    window.fetch = async (...args) => {
      const res = await plain(...args);
      if (String(args[0]) === "/api/tvl/session") {
        const answers = JSON.parse(sessionStorage.getItem("session-answers") || "[]");
        answers.push({ path: location.pathname, answer: await res.clone().json() });
        sessionStorage.setItem("session-answers", JSON.stringify(answers));
      }
      return res;
    };
  });
}

// ------------------------------------------------------------------- cases

// The login page as a user first sees it; the product's names come from
// /api/product, so a product.json of the copy's own must show too.
const renderCases = [
  { name: "the shipped product", product: null, brand: "Tavrel · Lumaro", title: "登录 · Lumaro", shot: "login.png" },
  { name: "a product.json of its own", product: { name: "Lumaro Atelier", vendor: "Tavrel Studio" },
    brand: "Tavrel Studio · Lumaro Atelier", title: "登录 · Lumaro Atelier", shot: "login-product.png" },
];

for (const c of renderCases) {
  test(`the login page renders (${c.name})`, async () => {
    const s = await stack("render@lumaro.example", { product: c.product });
    const { page } = s;
    const product = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/product");
    const health = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/tvl/health");
    const session = await openLogin(page, s.wb);
    assert.equal((await product).status(), 200);
    assert.equal((await health).status(), 200);
    assert.equal(session.authenticated, false);

    await page.waitForFunction((t) => document.title === t, c.title);
    assert.match(await page.title(), /Lumaro/);
    await page.waitForFunction((b) => document.querySelector("h1.brand").textContent.trim() === b, c.brand);

    // The labels name their fields, in Chinese.
    assert.equal(await page.getByLabel("邮箱").getAttribute("id"), "email");
    assert.equal(await page.getByLabel("密码").getAttribute("id"), "password");
    assert.equal(await page.getByLabel("记住登录").getAttribute("id"), "remember");
    assert.equal(await page.getByLabel("记住登录").isChecked(), false);
    const button = page.getByRole("button", { name: "登录", exact: true });
    assert.equal(await button.getAttribute("id"), "login-button");
    assert.ok(await button.isEnabled());
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");

    // The cursor waits in the e-mail field; no error, no service warning.
    await page.waitForFunction(() => document.activeElement?.id === "email");
    assert.equal(await page.locator("#email").inputValue(), "");
    assert.equal(await page.locator("#login-error").isVisible(), false);
    assert.equal((await page.locator("#service-status").textContent()).trim(), "");
    await page.waitForFunction(() => document.getElementById("account-health").dataset.state === "ok");
    assert.equal(await page.locator("#account-health").textContent(), "账户服务正常");
    assert.equal(await page.locator("#login-note").isVisible(), false, "no note for a first visit with a keyring");

    // The card sits in the middle of the window, and the fonts carry the
    // Chinese text (a missing CJK font shows as boxes in the screenshot).
    const card = await page.locator(".login-card").boundingBox();
    assert.ok(Math.abs(card.x + card.width / 2 - 500) <= 2 && Math.abs(card.y + card.height / 2 - 360) <= 2,
      `login card off centre: ${JSON.stringify(card)}`);
    await page.screenshot({ path: path.join(shotDir, c.shot) });
    await s.done();
  });
}

test("a wrong password shows the service's message and leaves the form usable", async () => {
  const email = "wrong@lumaro.example";
  const s = await stack(email);
  const { page, context } = s;
  await openLogin(page, s.wb);

  page.allowAnswer("/api/tvl/login", 401);
  // Held back a little so that the page's busy state can be seen.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route("**/api/tvl/login", async (route) => { await held; await route.continue(); });
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/tvl/login");
  await submitLogin(page, { email, password: "not-the-password" });
  const button = page.locator("#login-button");
  await page.waitForFunction(() => document.getElementById("login-button").disabled);
  assert.equal(await button.textContent(), "登录中…");
  release();
  assert.equal((await answer).status(), 401);

  const error = page.locator("#login-error");
  await error.waitFor({ state: "visible" });
  assert.equal(await error.textContent(), "邮箱或密码错误");
  assert.equal(await error.getAttribute("role"), "alert");
  assert.equal(pathOf(page), "/login");
  assert.ok(await button.isEnabled());
  assert.equal(await button.textContent(), "登录");
  assert.equal(await sessionCookie(context), null);
  await page.screenshot({ path: path.join(shotDir, "login-wrong-password.png") });
  await page.unroute("**/api/tvl/login");

  // The same form, now with the right password, gets in; the old error goes.
  await page.locator("#password").fill(PASSWORD);
  await button.click();
  await expectWorkbench(page, email);
  assert.ok(await sessionCookie(context));
  await s.done();
});

test("a login lasts across a reload and ends with the logout button", async () => {
  const email = "session@lumaro.example";
  const s = await stack(email);
  const { page, context } = s;
  await openLogin(page, s.wb);
  await submitLogin(page, { email, password: PASSWORD, remember: false });
  await expectWorkbench(page, email);

  const cookie = await sessionCookie(context);
  assert.ok(cookie, "no tvl_session cookie after the login");
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, "Lax");
  assert.equal(cookie.path, "/");
  assert.equal(cookie.domain, "127.0.0.1");
  assert.ok(cookie.value.length >= 16, "a session id that short can be guessed");
  assert.doesNotMatch(await page.evaluate(() => document.cookie), /tvl_session/);
  assert.equal(await keyringToken(email), null, "a login that is not remembered stores no token");
  assert.equal(await page.locator(".topbar .brand").textContent(), "Tavrel · Lumaro");

  await page.screenshot({ path: path.join(shotDir, "workbench.png") });

  await page.reload();
  await expectWorkbench(page, email);
  assert.equal((await sessionCookie(context)).value, cookie.value);

  // The login page sends a logged-in user on to the workbench.
  await page.goto(s.wb.url("/login"));
  await expectWorkbench(page, email);
  assert.equal((await sessionCookie(context)).value, cookie.value);

  await logOut(page);
  assert.equal(await sessionCookie(context), null, "the logout should clear the cookie");
  await page.goto(s.wb.url("/"));
  assert.equal(pathOf(page), "/login");

  // The old session id is dead in the service too, not only in the browser.
  await context.addCookies([{ name: "tvl_session", value: cookie.value, url: s.wb.url("/") }]);
  await page.goto(s.wb.url("/"));
  assert.equal(pathOf(page), "/login");
  await s.done();
});

test("a remembered login is restored by the login page after a restart", async () => {
  const email = "remember@lumaro.example";
  const s = await stack(email);
  await openLogin(s.page, s.wb);
  await submitLogin(s.page, { email, password: PASSWORD, remember: true });
  await expectWorkbench(s.page, email);
  const token = await keyringToken(email);
  assert.ok(token, "a remembered login stores its token in the Secret Service");
  s.page.assertClean();
  await s.context.close();

  // Sessions live in memory: after the restart only the keyring knows us.
  await s.wb.restart(s.sandbox.base);
  const { context, page } = await freshPage();
  await recordSessionAnswers(context);
  const posts = [];
  page.on("request", (r) => { if (r.method() !== "GET") posts.push(r.url()); });
  await page.goto(s.wb.url("/login"));
  await expectWorkbench(page, email);
  const [restored] = await page.evaluate(() => JSON.parse(sessionStorage.getItem("session-answers")));
  assert.equal(restored.path, "/login", "the login page should have asked first");
  assert.equal(restored.answer.restored, true);
  assert.equal(restored.answer.authenticated, true);
  assert.equal(restored.answer.email, email);
  assert.deepEqual(posts, [], "the restore needs no login request");
  const cookie = await sessionCookie(context);
  assert.ok(cookie && cookie.httpOnly, "the restore should set an HttpOnly session cookie");
  assert.equal(await keyringToken(email), token, "the restore keeps the remembered token");
  page.assertClean();
  await context.close();
  await s.wb.stop();
  await s.sandbox.stop();
});

test("a remembered login the account service no longer knows leaves the form with the e-mail", async () => {
  const email = "expired@lumaro.example";
  const s = await stack(email);
  const { page } = s;
  await openLogin(page, s.wb);
  await submitLogin(page, { email, password: PASSWORD, remember: true });
  await expectWorkbench(page, email);
  const first = await keyringToken(email);
  assert.ok(first);

  // Logging out forgets: the token, the e-mail, and the token at the service.
  await logOut(page);
  assert.equal(await keyringToken(email), null, "the logout should forget the remembered token");
  const revoked = await fetch(`${s.sandbox.base}/auth/session`, { headers: { Authorization: `Bearer ${first}` } });
  assert.equal(revoked.status, 401, "the logout should end the token at the account service");
  const afterLogout = await openLogin(page, s.wb);
  assert.equal(afterLogout.last_email, "");
  assert.equal(await page.locator("#email").inputValue(), "");

  await submitLogin(page, { email, password: PASSWORD, remember: true });
  await expectWorkbench(page, email);
  const second = await keyringToken(email);
  assert.ok(second && second !== first, "the second remembered login stores its own token");
  s.page.assertClean();
  await s.context.close();

  // A new account service process knows no old token: the restore gets 401.
  const port = s.sandbox.port;
  await s.sandbox.stop();
  const sandbox = await startSandbox({ email, port });
  await s.wb.restart(sandbox.base);
  const { context, page: fresh } = await freshPage();
  const session = await openLogin(fresh, s.wb);
  assert.equal(session.authenticated, false);
  assert.equal(session.expired, true);
  assert.equal(session.last_email, email);
  await fresh.waitForFunction((e) => document.getElementById("email").value === e, email);
  await fresh.locator("#login-note").waitFor({ state: "visible" });
  assert.match(await fresh.locator("#login-note").textContent(), /记住的登录已失效/);
  assert.equal(await fresh.locator("#remember").isChecked(), true, "a remembered e-mail keeps remember me ticked");
  await fresh.waitForFunction(() => document.activeElement?.id === "password");
  assert.match(sandbox.proc.err, /GET \/api\/auth\/session 401/);
  assert.equal(await keyringToken(email), null, "a token the service refused should be forgotten");
  // Give a wrongly started navigation time to happen before looking.
  await fresh.waitForTimeout(500);
  assert.equal(pathOf(fresh), "/login");
  assert.equal(await sessionCookie(context), null);
  assert.equal(await fresh.locator("#login-form").isVisible(), true);

  // The prefilled form logs in with the password alone.
  await fresh.locator("#password").fill(PASSWORD);
  await fresh.locator("#login-button").click();
  await expectWorkbench(fresh, email);
  fresh.assertClean();
  await context.close();
  await s.wb.stop();
  await sandbox.stop();
});

test("with the account service down the page warns and the login says why", async () => {
  const wb = await new Workbench().start(`http://127.0.0.1:${await freePort()}/api`);
  const { context, page } = await freshPage();
  page.allowAnswer("/api/tvl/login", 502);
  const health = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/tvl/health");
  await openLogin(page, wb);
  const h = await (await health).json();
  assert.equal(h.status, "error");

  const status = page.locator("#service-status");
  await page.waitForFunction(() => document.getElementById("service-status").textContent !== "");
  const warning = await status.textContent();
  assert.ok(warning.startsWith("账户服务暂不可用："), warning);
  assert.ok(warning.length > "账户服务暂不可用：".length, "the warning should say what failed");
  assert.ok(await status.isVisible());
  assert.equal(await page.locator("#account-health").getAttribute("data-state"), "error");

  await submitLogin(page, { email: "down@lumaro.example", password: PASSWORD });
  const error = page.locator("#login-error");
  await error.waitFor({ state: "visible" });
  const text = await error.textContent();
  assert.ok(text.startsWith("无法连接账户服务："), text);
  assert.equal(pathOf(page), "/login");
  assert.ok(await page.locator("#login-button").isEnabled());
  assert.equal(await sessionCookie(context), null);
  await page.screenshot({ path: path.join(shotDir, "login-service-down.png") });
  page.assertClean();
  await context.close();
  await wb.stop();
});
