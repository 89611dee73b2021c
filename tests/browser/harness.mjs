// What the browser tests share: child processes with their output kept,
// temporary directories, free ports and waiting, copies of the workbench in
// temporary roots, tavrel-sandbox (the account service and the gateway's
// stand-in on one port, the local engines' ComfyUI stand-ins when asked),
// the system chromium driven by playwright-core, pages that fail their case
// on any console error or failed request, and small PNG files made here.
// stopAll() ends what is still running and removes the directories.
//
// Every process listens on 127.0.0.1 only.
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { chunk } from "../support/png_chunk.mjs";
import AxeBuilder from "@axe-core/playwright";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  console.error("playwright-core is missing: run scripts/install-deps (npm install in tests/browser)");
  throw e;
}

export const buildDir = path.resolve(process.argv[2] || path.join(import.meta.dirname, "../../build"));
export const shotDir = path.resolve(process.argv[3] || buildDir);
const CHROMIUM = process.env.OVRIN_TEST_CHROMIUM || "/usr/bin/chromium";
export const PASSWORD = "lumaro-demo";

// ------------------------------------------------------- ports and waiting

// How many times longer than on a quiet machine a wait may take here, one
// factor for the whole run, never below 1: the sanitizer the build tree was
// built with (about 2× under the address sanitizer, 5× under the thread
// sanitizer) times the machine's load, OVRIN_TEST_SLOWDOWN when set
// (scripts/check --load sets it) or the one-minute load average per core,
// whichever is larger. tests/support/wait.h is the C++ tests' own.
export function slowdownOf({ sanitizer = "", env = undefined, loadavg = 0, cores = 1 } = {}) {
  const sanitizerFactor = { address: 2, thread: 5 }[sanitizer] ?? 1;
  const asked = Number(env);
  const fromEnv = env !== undefined && env !== "" && Number.isFinite(asked) ? Math.min(Math.max(asked, 1), 100) : 1;
  const perCore = Number.isFinite(loadavg) && cores > 0 ? Math.min(Math.max(loadavg / cores, 1), 10) : 1;
  return sanitizerFactor * Math.max(fromEnv, perCore);
}

// The build tree's sanitizer, as CMake recorded it: "", "address" or "thread".
function sanitizerOf(dir) {
  try {
    return /^OVRIN_SANITIZE:STRING=(.*)$/m.exec(fs.readFileSync(path.join(dir, "CMakeCache.txt"), "utf8"))?.[1].trim() ?? "";
  } catch {
    return "";
  }
}

export const SLOWDOWN = slowdownOf({
  sanitizer: sanitizerOf(buildDir),
  env: process.env.OVRIN_TEST_SLOWDOWN,
  loadavg: os.loadavg()[0],
  cores: os.cpus().length,
});
if (SLOWDOWN > 1) console.log(`# waits are scaled ×${SLOWDOWN.toFixed(2)} for this machine and build`);

// What a wait that takes `ms` on a quiet machine may take here.
export const scaled = (ms) => Math.ceil(ms * SLOWDOWN);

// The limit of a wait that names none (Playwright's own among them).
export const WAIT_MS = scaled(10000);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks `check` every `every` ms until it gives something truthy, which it
// returns; null once `timeout` ms have passed without.
export async function waitUntil(check, { timeout = WAIT_MS, every = 20 } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= until) return null;
    await sleep(every);
  }
}

// A port of 127.0.0.1 that nothing listens on right now: for a service that
// is down, or for one that must be started on a port known beforehand.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Whether something accepts connections on `port` of 127.0.0.1.
export function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port }, () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

// ---------------------------------------------------------------- processes

const running = new Set();
const tempDirs = [];

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

// A child whose output is kept; `ready` resolves with the first match of
// `pattern` on its standard output, and rejects when it exits before that.
export function startProcess(argv, { env = {}, cwd, pattern }) {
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
    const late = setTimeout(() => child.kill("SIGKILL"), scaled(5000));
    const x = await proc.exitedPromise;
    clearTimeout(late);
    return x;
  };
  return proc;
}

// The account service's stand-in with one account and the gateway's
// stand-in below it, on `port` when given; image jobs take `jobMs`. With
// `state` (a file path) its sessions are kept in that file, so that a
// stand-in started later over the same file still takes their tokens.
// `others` are further accounts, with the same password.
export async function startSandbox({ email, port = 0, jobMs, state, others = [] } = {}) {
  const argv = [path.join(buildDir, "tavrel-sandbox"), "--port", String(port), "--email", email, "--password", PASSWORD];
  for (const other of others) argv.push("--also-email", other);
  if (jobMs !== undefined) argv.push("--job-ms", String(jobMs));
  if (state !== undefined) argv.push("--state", state);
  const proc = startProcess(argv, { pattern: /account service (http:\/\/127\.0\.0\.1:(\d+)\/api)/ });
  const m = await proc.ready;
  return { proc, base: m[1], port: Number(m[2]), email, stop: proc.stop };
}

// The local engines' ComfyUI stand-ins alone, over the installation folder
// `dir` (laid out by the stand-in), the qwen engine on `qwenPort`.
export async function startComfy({ dir, qwenPort = 0, renderMs = 200 }) {
  const proc = startProcess(
    [path.join(buildDir, "tavrel-sandbox"), "--no-account", "--comfy-dir", dir, "--qwen-port", String(qwenPort),
      "--render-ms", String(renderMs)],
    { pattern: /comfyui qwen http:\/\/127\.0\.0\.1:(\d+)/ });
  const m = await proc.ready;
  return { proc, port: Number(m[1]), stop: proc.stop };
}

// A copy of the workbench in a temporary root: the program treats its own
// directory as the root and keeps data/ below it, so that a restart over the
// same root finds the remembered e-mail again. `files` are written below the
// root before the start (e.g. "data/history.jsonl"), `config` into config/
// (e.g. {"product.json": {...}}), `product` as config/product.json.
export class Workbench {
  constructor({ product, config = {}, files = {} } = {}) {
    this.root = tempDir("lumaro-browser-root-");
    for (const f of ["ovrin-studio", "libovrin-codec.so"]) fs.copyFileSync(path.join(buildDir, f), path.join(this.root, f));
    fs.chmodSync(path.join(this.root, "ovrin-studio"), 0o755);
    for (const d of ["web", "config"]) fs.cpSync(path.join(buildDir, d), path.join(this.root, d), { recursive: true });
    const all = { ...config };
    if (product) all["product.json"] = product;
    for (const [name, value] of Object.entries(all)) this.writeConfig(name, value);
    for (const [name, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(this.root, name)), { recursive: true });
      fs.writeFileSync(path.join(this.root, name), content);
    }
    this.proc = null;
  }

  // A file below config/: a string as it is (a file that is not JSON, say),
  // anything else as JSON.
  writeConfig(name, value) {
    const text = typeof value === "string" ? value : JSON.stringify(value, null, 2);
    fs.writeFileSync(path.join(this.root, "config", name), text);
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

// The token the workbench keeps in the Secret Service for `email`, or null.
export function keyringToken(email) {
  return new Promise((resolve, reject) => {
    execFile("secret-tool", ["lookup", "service", "ovrin-image-studio/tavrel", "account", email], (err, stdout, stderr) => {
      if (!err) resolve(stdout.trim() || null);
      else if (err.code === 1 && !stderr.trim()) resolve(null);  // nothing stored
      else reject(new Error(`secret-tool failed (${err.code}): ${stderr}`));
    });
  });
}

// The JSON API as a plain client with a session of its own (or the cookie
// of a browser context): for setting a case up and for watching the
// service beside the page.
export async function apiClient(wb, { email, cookie } = {}) {
  let header = cookie ? `tvl_session=${cookie}` : null;
  const call = async (method, p, body) => {
    const res = await fetch(wb.url(p), {
      method,
      headers: { ...(header ? { Cookie: header } : {}), ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
      body: body !== undefined ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    let data = null;
    try { data = JSON.parse(text); } catch { data = text; }
    return { status: res.status, data, headers: res.headers };
  };
  if (!header) {
    const r = await call("POST", "/api/tvl/login", { email, password: PASSWORD });
    assert.equal(r.status, 200, `API login failed: ${JSON.stringify(r.data)}`);
    header = r.headers.get("set-cookie").split(";")[0];
  }
  return {
    cookie: header.split("=")[1],
    get: (p) => call("GET", p),
    post: (p, body = {}) => call("POST", p, body),
  };
}

// ------------------------------------------------------------- PNG files

// A w×h RGB PNG of one colour; `chunks` are inserted after IHDR as given:
// {type, data} with data a Buffer, or helpers tEXt/iTXt below.
export function png({ w = 32, h = 32, rgb = [200, 90, 40], chunks = [] } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  const row = Buffer.alloc(1 + w * 3);
  for (let x = 0; x < w; x++) row.set(rgb, 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    ...chunks.map((c) => (Buffer.isBuffer(c) ? c : chunk(c.type, c.data))),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export const tEXt = (key, text) => ({ type: "tEXt", data: Buffer.concat([Buffer.from(key + "\0", "latin1"), Buffer.from(text, "latin1")]) });
export const iTXt = (key, text, { compressed = false } = {}) => ({
  type: "iTXt",
  data: Buffer.concat([
    Buffer.from(key + "\0", "latin1"),
    Buffer.from([compressed ? 1 : 0, 0]),
    Buffer.from("\0\0"),  // empty language tag and translated keyword
    compressed ? zlib.deflateSync(Buffer.from(text, "utf8")) : Buffer.from(text, "utf8"),
  ]),
});
export { chunk as pngChunk };

// ------------------------------------------------------------------ browser

export let browser;

// What the copies and the pages are made of, in the build tree.
const BUILT = ["ovrin-studio", "libovrin-codec.so", "tavrel-sandbox", "config", "web/login.html", "web/index.html",
  "web/ops.html"];

export async function startBrowser() {
  for (const f of BUILT) assert.ok(fs.existsSync(path.join(buildDir, f)), `missing ${f} in the build dir ${buildDir}`);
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
  return browser;
}

// Closes the browser, stops every child still running and removes the
// temporary directories; what runs on its own (an sshd) is stopped first by
// its owner.
export async function stopAll() {
  try {
    if (browser) await browser.close();
  } finally {
    browser = undefined;
    await Promise.all([...running].map((p) => p.stop()));
    for (const d of tempDirs.splice(0)) fs.rmSync(d, { recursive: true, force: true });
  }
}

// Watches a page for what must not happen: script errors, console errors,
// requests that fail and answers of 400 or more. A case that expects an
// error answer says so beforehand or afterwards with
// page.allowAnswer(path, status[, method]), path a string or a RegExp over
// the URL's path; the browser's console line for that answer is then no
// fault either.
//
// A request that fails because the page navigated away while it was under
// way is no fault: it was aborted, and a navigation of the page's main frame
// began after the request started and before it failed. Requests are
// ordered as the page made them, not by the clock, so that two in the same
// millisecond are still told apart.
function watch(page) {
  let made = 0;  // requests made so far, navigations among them
  const order = new Map();  // request → its place in that order
  let lastNavigation = 0;  // the place of the newest navigation of the main frame
  const failed = [];
  const bad = [];
  const consoleErrors = [];
  const scriptErrors = [];
  const allowed = [];
  page.on("pageerror", (e) => scriptErrors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push({ text: m.text(), url: m.location().url || "" });
  });
  page.on("request", (r) => {
    order.set(r, ++made);
    if (r.isNavigationRequest() && r.frame() === page.mainFrame()) lastNavigation = made;
  });
  page.on("requestfailed", (r) => {
    const error = r.failure()?.errorText || "";
    const at = order.get(r);
    const cutOff = error.includes("ERR_ABORTED") && at !== undefined && lastNavigation > at;
    if (!cutOff) failed.push({ method: r.method(), url: r.url(), error });
  });
  page.on("response", (r) => {
    if (r.status() >= 400) bad.push({ method: r.request().method(), url: r.url(), status: r.status() });
  });
  const isAllowed = (b) => {
    let p;
    try { p = new URL(b.url).pathname; } catch { return false; }
    return allowed.some((a) => (a.path instanceof RegExp ? a.path.test(p) : a.path === p) && a.status === b.status &&
      (a.method === undefined || a.method === b.method));
  };
  page.allowAnswer = (p, status, method) => {
    assert.ok(Number.isInteger(status), `allowAnswer(${p}) names no status`);
    allowed.push({ path: p, status, method });
  };
  page.scriptErrors = scriptErrors;
  page.problems = () => {
    const out = scriptErrors.map((e) => `script error: ${e}`);
    for (const b of bad) if (!isAllowed(b)) out.push(`answer ${b.status}: ${b.method} ${b.url}`);
    for (const f of failed) out.push(`request failed (${f.error}): ${f.method} ${f.url}`);
    for (const c of consoleErrors) {
      // The browser's own line for an answer of 400 or more: "Failed to load
      // resource: the server responded with a status of 401 (Unauthorized)".
      const status = /^Failed to load resource: .*status of (\d+)/.exec(c.text)?.[1];
      const known = status !== undefined &&
        bad.some((b) => b.url === c.url && b.status === Number(status) && isAllowed(b));
      if (!known) out.push(`console error: ${c.text} (${c.url})`);
    }
    return out;
  };
  page.assertClean = () => assert.deepEqual(page.problems(), [], "the page had errors or failed requests");
  return page;
}

// A context with no cookies (or the given session cookie) and a watched page.
export async function freshPage({ viewport = { width: 1000, height: 720 }, cookie, origin, permissions } = {}) {
  const context = await browser.newContext({ viewport, locale: "zh-CN", permissions });
  context.setDefaultTimeout(WAIT_MS);
  if (cookie) await context.addCookies([{ name: "tvl_session", value: cookie, url: origin + "/" }]);
  const page = watch(await context.newPage());
  return { context, page };
}

// ---------------------------------------------------------------- the pages

export const pathOf = (page) => new URL(page.url()).pathname;

// axe-core's rules that run by default (WCAG 2.0–2.2 A and AA, and its
// best practices) over the page as it is now.
export async function assertAxeClean(page, what) {
  const r = await new AxeBuilder({ page }).analyze();
  const found = r.violations.map((v) => ({
    rule: v.id, impact: v.impact, help: v.help,
    nodes: v.nodes.slice(0, 6).map((n) => `${n.target.join(" ")}: ${n.failureSummary.split("\n").slice(1).join(" ").trim()}`),
  }));
  assert.deepEqual(found, [], `axe-core on ${what}: ${JSON.stringify(found, null, 2)}`);
  assert.ok(r.passes.length > 10, `axe-core ran on ${what} (${r.passes.length} rules passed)`);
}

// The window sizes the pages are checked at: the desktop window's minimum, a
// common laptop and a common desktop screen.
export const SIZES = [
  { width: 1100, height: 720 },
  { width: 1366, height: 768 },
  { width: 1920, height: 1080 },
];

// Resizes the page to each of SIZES in turn, calls `check(size)` there and
// keeps a screenshot "<name>-<width>x<height>.png" in the shot directory.
export async function atEachSize(page, name, check = async () => {}) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await check(size);
    await page.screenshot({ path: path.join(shotDir, `${name}-${size.width}x${size.height}.png`) });
  }
}

export async function sessionCookie(context) {
  return (await context.cookies()).find((c) => c.name === "tvl_session") || null;
}

// Opens /login and waits for the page's own session check to answer. Only a
// check the new document makes counts: one still in flight from the page being
// left would lose its body to the navigation.
export async function openLogin(page, wb) {
  let committed = false;
  const fresh = new Set();
  const onNavigated = (frame) => {
    if (frame === page.mainFrame()) committed = true;
  };
  const onRequest = (r) => {
    if (committed && new URL(r.url()).pathname === "/api/tvl/session") fresh.add(r);
  };
  page.on("framenavigated", onNavigated);
  page.on("request", onRequest);
  try {
    const session = page.waitForResponse((r) => fresh.has(r.request()));
    await page.goto(wb.url("/login"));
    return await (await session).json();
  } finally {
    page.off("framenavigated", onNavigated);
    page.off("request", onRequest);
  }
}

export async function submitLogin(page, { email, password, remember = false }) {
  await page.locator("#email").fill(email);
  await page.locator("#password").fill(password);
  await page.locator("#remember").setChecked(remember);
  await page.locator("#login-button").click();
}

// Waits for the workbench page and its top bar's e-mail.
export async function expectWorkbench(page, email) {
  await page.waitForURL((u) => u.pathname === "/");
  await page.waitForFunction((e) => document.getElementById("who")?.textContent === e, email);
}

// Logs out through the account menu and waits for the login page.
export async function logOut(page) {
  await page.locator("#account-button").click();
  await page.getByRole("menuitem", { name: "退出登录" }).click();
  await page.waitForURL((u) => u.pathname === "/login");
}

// One account service, one workbench copy and one browser context per case
// (`config` may be a function of the sandbox, for settings that name it;
// `page: false` opens no context, for cases that open their own).
export async function stack(email, { product, config, files, jobMs, viewport, permissions, others, page: withPage = true } = {}) {
  const sandbox = await startSandbox({ email, jobMs, others });
  const settings = typeof config === "function" ? config(sandbox) : config;
  const wb = await new Workbench({ product, config: settings, files }).start(sandbox.base);
  const { context, page } = withPage ? await freshPage({ viewport, permissions }) : {};
  const opened = withPage ? [{ context, page }] : [];
  return {
    sandbox, wb, context, page,
    // A further page of this case, checked and closed with it.
    track(other) {
      opened.push(other);
      return other;
    },
    async done() {
      for (const o of opened) o.page.assertClean();
      for (const o of opened) await o.context.close();
      await wb.stop();
      await sandbox.stop();
    },
  };
}

// Submits through the API client and waits until the job has ended, at most
// `timeout` ms on a quiet machine; the job's last view.
export async function finishedJob(client, body, timeout = 30000) {
  const r = await client.post("/api/generate", body);
  assert.equal(r.status, 200, JSON.stringify(r.data));
  const until = Date.now() + scaled(timeout);
  for (;;) {
    const v = await client.get(`/api/job?id=${r.data.job_id}`);
    if (!["queued", "running"].includes(v.data.status)) return v.data;
    assert.ok(Date.now() < until, `job ${r.data.job_id} still ${v.data.status}`);
    await new Promise((res) => setTimeout(res, 200));
  }
}

// Types `text` as the prompt, presses 生成 and gives the new job's id.
export async function submitPrompt(page, text) {
  await page.getByRole("textbox", { name: "提示词" }).fill(text);
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/generate");
  await page.getByRole("button", { name: /^生成/ }).click();
  return (await (await answer).json()).job_id;
}

// Hands one file to the page as the browser would: dropped on `selector`
// (how = "drop"), pasted into it ("paste"), or picked in the reference
// picker ("pick").
export async function handOverFile(page, { name, type = "image/png", bytes }, how = "drop", selector = "#refs") {
  if (how === "pick") {
    await page.locator("#ref-file").setInputFiles({ name, mimeType: type, buffer: bytes });
    return;
  }
  await page.evaluate(({ selector, name, type, b64, how }) => {
    const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([data], name, { type }));
    const target = document.querySelector(selector);
    if (how === "paste") {
      target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
      return;
    }
    for (const kind of ["dragenter", "dragover", "drop"])
      target.dispatchEvent(new DragEvent(kind, { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, { selector, name, type, b64: Buffer.from(bytes).toString("base64"), how });
}
