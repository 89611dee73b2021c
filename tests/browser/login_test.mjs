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
import { spawn, execFile } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  console.error("playwright-core is missing: run scripts/install-deps (npm install in tests/browser)");
  throw e;
}

const buildDir = path.resolve(process.argv[2] || path.join(import.meta.dirname, "../../build"));
const shotDir = path.resolve(process.argv[3] || buildDir);
const CHROMIUM = process.env.OVRIN_TEST_CHROMIUM || "/usr/bin/chromium";
const PASSWORD = "lumaro-demo";
const WAIT_MS = 10000;

// ---------------------------------------------------------------- processes

const running = new Set();
const tempDirs = [];

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

// A child whose output is kept; `ready` resolves with the first match of
// `pattern` on its standard output, and rejects when it exits before that.
function startProcess(argv, { env = {}, cwd, pattern }) {
  const child = spawn(argv[0], argv.slice(1), {
    cwd,
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const proc = { child, out: "", err: "", exited: null };
  running.add(proc);
  proc.exitedPromise = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      proc.exited = { code, signal };
      running.delete(proc);
      resolve(proc.exited);
    });
  });
  proc.ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${argv[0]} not ready after ${WAIT_MS} ms:\n${proc.out}${proc.err}`)),
      WAIT_MS);
    const check = () => {
      const m = proc.out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on("data", (d) => { proc.out += d; check(); });
    child.stderr.on("data", (d) => { proc.err += d; });
    proc.exitedPromise.then((x) => {
      clearTimeout(timer);
      reject(new Error(`${argv[0]} exited (${x.code ?? x.signal}) before it was ready:\n${proc.out}${proc.err}`));
    });
  });
  proc.stop = async () => {
    if (proc.exited) return proc.exited;
    child.kill("SIGTERM");
    const late = setTimeout(() => child.kill("SIGKILL"), 5000);
    const x = await proc.exitedPromise;
    clearTimeout(late);
    return x;
  };
  return proc;
}

// The account service's stand-in with one account; on `port` when given.
async function startSandbox({ email, port = 0 }) {
  const proc = startProcess(
    [path.join(buildDir, "tavrel-sandbox"), "--port", String(port), "--email", email, "--password", PASSWORD],
    { pattern: /account service (http:\/\/127\.0\.0\.1:(\d+)\/api)/ });
  const m = await proc.ready;
  return { proc, base: m[1], port: Number(m[2]), email, stop: proc.stop };
}

// A copy of the workbench in a temporary root: the program treats its own
// directory as the root and keeps data/ below it, so that a restart over the
// same root finds the remembered e-mail again.
class Workbench {
  constructor({ product } = {}) {
    this.root = tempDir("lumaro-browser-root-");
    for (const f of ["ovrin-studio", "libovrin-codec.so"]) fs.copyFileSync(path.join(buildDir, f), path.join(this.root, f));
    fs.chmodSync(path.join(this.root, "ovrin-studio"), 0o755);
    for (const d of ["web", "config"]) fs.cpSync(path.join(buildDir, d), path.join(this.root, d), { recursive: true });
    if (product) fs.writeFileSync(path.join(this.root, "config", "product.json"), JSON.stringify(product));
    this.proc = null;
  }

  async start(accountBase) {
    assert.equal(this.proc, null, "the workbench copy already runs");
    this.proc = startProcess([path.join(this.root, "ovrin-studio")], {
      cwd: "/",
      env: { OVRIN_NO_BROWSER: "1", OVRIN_PORT: "0", ACCOUNT_API_BASE: accountBase },
      pattern: /登录地址 (http:\/\/127\.0\.0\.1:(\d+))\/login/,
    });
    const m = await this.proc.ready;
    this.origin = m[1];
    return this;
  }

  async stop() {
    if (!this.proc) return;
    const x = await this.proc.stop();
    this.proc = null;
    return x;
  }

  async restart(accountBase) {
    const x = await this.stop();
    assert.equal(x.code, 0, `the workbench should stop cleanly on SIGTERM (${JSON.stringify(x)})`);
    return this.start(accountBase);
  }

  url(p) {
    return this.origin + p;
  }
}

// A port of 127.0.0.1 that nothing listens on right now.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The token the workbench keeps in the Secret Service for `email`, or null.
function keyringToken(email) {
  return new Promise((resolve, reject) => {
    execFile("secret-tool", ["lookup", "service", "ovrin-image-studio/tavrel", "account", email], (err, stdout, stderr) => {
      if (!err) resolve(stdout.trim() || null);
      else if (err.code === 1 && !stderr.trim()) resolve(null);  // nothing stored
      else reject(new Error(`secret-tool failed (${err.code}): ${stderr}`));
    });
  });
}

// ------------------------------------------------------------------ browser

let browser;

before(async () => {
  for (const f of ["ovrin-studio", "libovrin-codec.so", "tavrel-sandbox", "web/login.html", "config"])
    assert.ok(fs.existsSync(path.join(buildDir, f)), `missing ${f} in the build dir ${buildDir}`);
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, "run under tests/support/secret_service.sh keyring");
  fs.mkdirSync(shotDir, { recursive: true });
  // The browser stays off the session bus: the keyring there is the
  // workbench's, and whatever the browser activated on the bus (the
  // accessibility bus) would outlive the test holding its output open.
  const home = tempDir("lumaro-browser-home-");
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-proxy-server", "--password-store=basic"],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-bus")}`,
      NO_AT_BRIDGE: "1",
    },
  });
});

after(async () => {
  if (browser) await browser.close();
  await Promise.all([...running].map((p) => p.stop()));
  for (const d of tempDirs) fs.rmSync(d, { recursive: true, force: true });
});

// A context with no cookies and the page's console errors collected: a
// script error on the page fails the case that caused it.
async function freshPage() {
  const context = await browser.newContext({ viewport: { width: 1000, height: 720 }, locale: "zh-CN" });
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  page.scriptErrors = [];
  page.on("pageerror", (e) => page.scriptErrors.push(String(e)));
  return { context, page };
}

// Opens /login and waits for the page's own session check to answer.
async function openLogin(page, wb) {
  const session = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/tvl/session");
  await page.goto(wb.url("/login"));
  return (await session).json();
}

async function submitLogin(page, { email, password, remember = false }) {
  await page.locator("#email").fill(email);
  await page.locator("#password").fill(password);
  await page.locator("#remember").setChecked(remember);
  await page.locator("#login-button").click();
}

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

const pathOf = (page) => new URL(page.url()).pathname;

async function sessionCookie(context) {
  return (await context.cookies()).find((c) => c.name === "tvl_session") || null;
}

// Waits for the workbench page and its top bar's e-mail.
async function expectWorkbench(page, email) {
  await page.waitForURL((u) => u.pathname === "/");
  await page.waitForFunction((e) => document.getElementById("who")?.textContent === e, email);
}

// One account service, one workbench copy and one browser context per case.
async function stack(email, { product } = {}) {
  const sandbox = await startSandbox({ email });
  const wb = await new Workbench({ product }).start(sandbox.base);
  const { context, page } = await freshPage();
  return {
    sandbox, wb, context, page,
    async done() {
      assert.deepEqual(page.scriptErrors, [], "script errors on the page");
      await context.close();
      await wb.stop();
      await sandbox.stop();
    },
  };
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

  await page.getByRole("button", { name: "退出登录" }).click();
  await page.waitForURL((u) => u.pathname === "/login");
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
  assert.deepEqual(s.page.scriptErrors, []);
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
  assert.deepEqual(page.scriptErrors, []);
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
  await page.getByRole("button", { name: "退出登录" }).click();
  await page.waitForURL((u) => u.pathname === "/login");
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
  assert.deepEqual(s.page.scriptErrors, []);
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
  assert.deepEqual(fresh.scriptErrors, []);
  await context.close();
  await s.wb.stop();
  await sandbox.stop();
});

test("with the account service down the page warns and the login says why", async () => {
  const wb = await new Workbench().start(`http://127.0.0.1:${await closedPort()}/api`);
  const { context, page } = await freshPage();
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

  await submitLogin(page, { email: "down@lumaro.example", password: PASSWORD });
  const error = page.locator("#login-error");
  await error.waitFor({ state: "visible" });
  const text = await error.textContent();
  assert.ok(text.startsWith("无法连接账户服务："), text);
  assert.equal(pathOf(page), "/login");
  assert.ok(await page.locator("#login-button").isEnabled());
  assert.equal(await sessionCookie(context), null);
  await page.screenshot({ path: path.join(shotDir, "login-service-down.png") });
  assert.deepEqual(page.scriptErrors, []);
  await context.close();
  await wb.stop();
});
