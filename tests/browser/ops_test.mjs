// The operations page in a real browser: the system chromium, driven by
// playwright-core, against a copy of the workbench in key-pool mode, the
// account service's stand-in and a real sshd as the relay's exit server and
// the inspected server, all over real sockets on 127.0.0.1.
//
//   node ops_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it as root (the test's sshd logs in as the user that runs it) and with
// a Secret Service of its own (tests/support/secret_service.sh keyring ...).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import {
  PASSWORD, Workbench, freshPage, listening, scaled, shotDir, startBrowser, startSandbox, stopAll, tempDir,
} from "./harness.mjs";
import { Sshd } from "./sshd.mjs";

const EMAIL = "ops@lumaro.example";

// The keys file: the full keys must never reach the page, only their masks.
const HOSTILE_NOTE = '<img src=x onerror="window.__injected=1">备用';
const KEYS = {
  base_url: "http://127.0.0.1:9/v1",
  keys: [
    { key: "sk-ops-primary-0123456789abcd", enabled: true, note: "主力" },
    { key: "sk-short-12", enabled: true, note: HOSTILE_NOTE },
    { key: "sk-ops-disabled-key-zzzz9999", enabled: false, note: "已停用的旧密钥" },
  ],
};

// The masked form the key list shows.
function mask(key) {
  const shown = Math.floor(key.length / 3); // never more than a third of the key
  if (key.length > 14) {
    const tail = Math.min(4, Math.floor((shown * 4) / 11));
    const head = Math.min(7, shown - tail);
    return `${key.slice(0, head)}…${tail ? key.slice(-tail) : ""}`;
  }
  return `${key.slice(0, Math.min(4, shown))}…`;
}

// ---------------------------------------------------------------- the stack

let sshd, sandbox, wb, releaseTarget;

function settings() {
  const base = { host: "127.0.0.1", port: sshd.port, user: sshd.user };
  return {
    servers: [
      { ...sshd.server("backend", "测试后端"), release: path.join(sshd.dir, "current"), services: ["ssh"] },
      // Inspected over HTTP only: the account stand-in's health is its URL.
      { id: "plain", name: "仅 HTTP", ...base, key: "test", ssh: false, health: `${sandbox.base}/health` },
      { id: "keyless", name: "无密钥", ...base, key: "missing", ssh: true },
    ],
    keys: { test: sshd.key, missing: path.join(sshd.dir, "no-such-key") },
    known_hosts: sshd.knownHosts,
    gateway: { enabled: false },
    relay: { required: true, auto_start: false, default_server: "backend" },
    account_health: `${sandbox.base}/health`,
  };
}

before(async () => {
  assert.equal(process.getuid(), 0, "the test's sshd logs in as root: run the test as root");
  await startBrowser();

  sshd = await new Sshd(tempDir("lumaro-ops-sshd-")).start();
  // The deployed release as the status script resolves it: a link to a folder.
  releaseTarget = path.join(sshd.dir, "releases", "2024.06.01");
  fs.mkdirSync(releaseTarget, { recursive: true });
  fs.symlinkSync(releaseTarget, path.join(sshd.dir, "current"));

  sandbox = await startSandbox({ email: EMAIL });
  wb = new Workbench({ config: { "keys.json": KEYS, "tavrel.json": settings() } });
  await wb.start(sandbox.base);
});

after(async () => {
  if (sshd) await sshd.stop();
  await stopAll();
});

// The operations page at the smallest size the workbench is made for. Its
// pages fail a case on any console error or failed request; the workbench's
// own requests cut off when a case goes on to /ops are no fault.
const openPage = () => freshPage({ viewport: { width: 1100, height: 720 } });

async function logIn(page) {
  await page.goto(wb.url("/login"));
  await page.getByLabel("邮箱").fill(EMAIL);
  await page.getByLabel("密码").fill(PASSWORD);
  await page.getByLabel("密码").press("Enter");
  await page.waitForURL((u) => u.pathname === "/");
}

// Opens /ops and waits until the page has shown the keys, the relay and the
// first inspection.
async function openOps(page) {
  const inspected = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/servers/status", { timeout: scaled(60000) });
  await page.goto(wb.url("/ops"));
  assert.equal(new URL(page.url()).pathname, "/ops");
  await page.waitForFunction(() => !document.getElementById("keys-body").textContent.includes("读取中") &&
    document.getElementById("relay-badge").textContent !== "读取中…");
  await inspected;
  await page.waitForFunction(() => document.getElementById("servers-grid").getAttribute("aria-busy") === "false");
}

const cellTexts = (row) => row.locator("td").allTextContents();

// curl as an independent SOCKS5 client through the relay; the HTTP status.
function curlThrough(port, url) {
  return new Promise((resolve, reject) => {
    execFile("curl", ["-q", "-s", "-S", "--max-time", "20", "--socks5-hostname", `127.0.0.1:${port}`,
      "-o", "/dev/null", "-w", "%{http_code}", url], (err, stdout, stderr) => {
      if (err) reject(new Error(`curl through the relay: ${stderr || err.message}`));
      else resolve(Number(stdout));
    });
  });
}

async function relayStatus(context) {
  const r = await context.request.get(wb.url("/api/relay/status"));
  assert.equal(r.status(), 200);
  return r.json();
}

// ------------------------------------------------------------------- cases

test("the operations page lists the keys, drives the relay and inspects the servers", async () => {
  const { context, page } = await openPage();
  await logIn(page);
  await openOps(page);
  assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
  assert.equal(await page.title(), "运维 · Lumaro");
  await page.waitForFunction((e) => document.getElementById("ops-who").textContent === e, EMAIL);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, "rgb(14, 16, 20)", "the page's background is the window's");

  // --- keys: masks only, flags, counters, notes as text.
  const rows = page.locator("#keys-body tr");
  assert.equal(await rows.count(), KEYS.keys.length);
  const cells = await Promise.all(KEYS.keys.map((_, i) => cellTexts(rows.nth(i))));
  assert.deepEqual(cells.map((c) => c.slice(0, 8)), [
    ["通道 1", mask(KEYS.keys[0].key), "是", "可用", "0", "0", "0", "主力"],
    ["通道 2", mask(KEYS.keys[1].key), "是", "可用", "0", "0", "0", HOSTILE_NOTE],
    ["通道 3", mask(KEYS.keys[2].key), "否", "未使用", "0", "0", "0", "已停用的旧密钥"],
  ]);
  assert.equal(await page.locator("#keys-summary").textContent(), "可用 2 / 共 3");
  const html = await page.content();
  for (const k of KEYS.keys) assert.ok(!html.includes(k.key), `the full key ${mask(k.key)} reached the page`);
  assert.equal(await page.locator("#keys-body img").count(), 0, "a note became markup");
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  // The reload reads the file again: a key added there shows up.
  const more = { ...KEYS, keys: [...KEYS.keys, { key: "sk-ops-added-later-5555aaaa", note: "新增" }] };
  wb.writeConfig("keys.json", more);
  await page.getByRole("button", { name: "重新读取密钥文件" }).click();
  await page.waitForFunction(() => document.querySelectorAll("#keys-body tr").length === 4);
  assert.equal((await cellTexts(rows.nth(3)))[1], mask(more.keys[3].key));
  assert.equal(await page.locator("#keys-message").textContent(), "已重新读取密钥文件，计数已清零。");
  wb.writeConfig("keys.json", KEYS);

  // --- the relay: stopped, the picker offers only servers it can use.
  const badge = page.locator("#relay-badge");
  assert.equal(await badge.textContent(), "已停止");
  const picker = page.getByLabel("出口服务器");
  assert.equal(await picker.getAttribute("id"), "relay-server");
  const options = await picker.locator("option").evaluateAll((os) => os.map((o) => [o.value, o.disabled, o.textContent]));
  assert.deepEqual(options.map(([v, d]) => [v, d]), [["backend", false], ["plain", true], ["keyless", true]]);
  assert.match(options[1][2], /不支持 SSH 中转/);
  assert.match(options[2][2], /未配置私钥/);
  assert.equal(await picker.inputValue(), "backend");
  assert.ok(await page.locator("#relay-stop").isDisabled());

  // Start it from the keyboard: the controls are reachable with Tab and show
  // where the focus is.
  await page.locator("#relay-server").focus();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "relay-start");
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(outline, "none", "the focused button shows no focus ring");
  const started = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/relay/on");
  await page.keyboard.press("Enter");
  assert.equal((await started).status(), 200);
  await page.waitForFunction(() => document.getElementById("relay-badge").textContent === "运行中");
  const on = await relayStatus(context);
  assert.equal(on.active, true);
  assert.equal(on.server, "backend");
  assert.equal(await page.locator("#relay-port").textContent(), String(on.port));
  assert.equal(await page.locator("#relay-server-name").evaluate((n) => n.firstChild.textContent), "测试后端");
  assert.equal(await page.locator("#relay-server-name .ops-sub").textContent(), "127.0.0.1");
  assert.equal(await page.locator("#relay-ssh").textContent(), "已连接");
  assert.equal(await page.locator("#relay-message").textContent(), `中转已启动，本地端口 ${on.port}。`);
  assert.ok(await listening(on.port), "nothing listens on the relay's port");

  // Traffic through the relay shows in its counters at the page's next look.
  assert.equal(await curlThrough(on.port, `${sandbox.base}/health`), 200);
  await page.waitForFunction(() => document.getElementById("relay-conn").textContent === "1", null, { timeout: scaled(15000) });
  assert.match(await page.locator("#relay-down").textContent(), /^[1-9]\d* B$|KB$/);
  await page.screenshot({ path: path.join(shotDir, "ops-1100x720.png") });

  // Stop it with the button.
  await page.getByRole("button", { name: "停止中转" }).click();
  await page.waitForFunction(() => document.getElementById("relay-badge").textContent === "已停止");
  assert.equal(await page.locator("#relay-port").textContent(), "—");
  assert.equal((await relayStatus(context)).active, false);
  assert.equal(await listening(on.port), false, "the relay's port still listens after the stop");
  assert.ok(await page.locator("#relay-stop").isDisabled());
  assert.equal(await page.locator("#relay-conn").textContent(), "1", "the last run's counters stay");

  // --- the servers grid, from the inspection made when the page opened.
  const card = (id) => page.locator(`#servers-grid [data-server="${id}"]`);
  const fact = (id, key) => card(id).locator(`[data-fact="${key}"] dd`);
  assert.deepEqual(await page.locator("#servers-grid [data-server]").evaluateAll((cs) => cs.map((c) => c.dataset.server)),
    ["backend", "plain", "keyless"]);
  assert.equal(await fact("backend", "hostname").textContent(), os.hostname());
  assert.equal(await fact("backend", "release").textContent(), releaseTarget);
  assert.equal(await fact("backend", "cpus").textContent(), String(os.cpus().length));
  assert.match(await fact("backend", "mem_used_pct").textContent(), /^\d+% · 共 [\d.]+ GB$/);
  assert.equal(await card("backend").locator(".ops-badge").first().textContent(), "正常");
  assert.match(await card("backend").locator('[data-unit="ssh"]').textContent(), /^ssh：\S+/);
  assert.match(await card("backend").locator(".ops-where").textContent(), /耗时 \d+ ms/);
  assert.match(await card("plain").locator(".ops-health").textContent(), /^健康检查：正常 · HTTP 200 · \d+ ms$/);
  assert.match(await card("plain").locator(".ops-body").textContent(), /"status":"ok"/);
  assert.equal(await card("keyless").locator(".ops-error").textContent(), "未配置私钥路径（config/tavrel.json → keys.missing）");
  assert.equal(await card("keyless").locator(".ops-badge").first().textContent(), "异常");
  assert.equal(await page.locator("#account-badge").textContent(), "正常");
  assert.match(await page.locator("#account-health").textContent(), /^正常 · HTTP 200 · \d+ ms$/);
  assert.match(await page.locator("#servers-checked").textContent(), /^巡检于 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

  // A refresh shows its progress and keeps the old grid until the new one
  // arrives; the answer is held back so that the wait can be seen.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route("**/api/servers/status", async (route) => { await held; await route.continue(); });
  await page.evaluate(() => { document.querySelector('#servers-grid [data-server="backend"]').dataset.old = "1"; });
  const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/servers/status", { timeout: scaled(60000) });
  await page.getByRole("button", { name: "重新巡检" }).click();
  await page.locator("#servers-progress").waitFor({ state: "visible" });
  assert.match(await page.locator("#servers-progress-text").textContent(), /^正在巡检 3 台服务器，已用 \d+ 秒/);
  assert.ok(await page.locator("#servers-refresh").isDisabled());
  assert.equal(await page.locator("#servers-grid").getAttribute("aria-busy"), "true");
  assert.equal(await card("backend").getAttribute("data-old"), "1");
  assert.equal(await fact("backend", "hostname").textContent(), os.hostname(), "the old grid went before the new one came");
  // The elapsed time counts up.
  await page.waitForFunction(() => /已用 [1-9]\d* 秒/.test(document.getElementById("servers-progress-text").textContent));
  await page.locator("#servers-title").scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shotDir, "ops-refreshing.png") });
  release();
  assert.equal((await refreshed).status(), 200);
  await page.locator("#servers-progress").waitFor({ state: "hidden" });
  await page.unroute("**/api/servers/status");
  assert.equal(await card("backend").getAttribute("data-old"), null, "the grid was not redrawn");
  assert.equal(await fact("backend", "hostname").textContent(), os.hostname());
  assert.ok(await page.locator("#servers-refresh").isEnabled());

  // The layout holds at the smallest size and at full HD, without sideways scrolling.
  const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(await overflow(), 0, "the page scrolls sideways at 1100×720");
  await page.screenshot({ path: path.join(shotDir, "ops-1100x720-full.png"), fullPage: true });
  await page.setViewportSize({ width: 1920, height: 1080 });
  assert.equal(await overflow(), 0, "the page scrolls sideways at 1920×1080");
  await page.screenshot({ path: path.join(shotDir, "ops-1920x1080.png") });

  // The way back to the workbench.
  assert.equal(await page.getByRole("link", { name: "返回工作台" }).getAttribute("href"), "/");
  page.assertClean();
  await context.close();
});

test("failures on the operations page are shown and leave it usable", async () => {
  const { context, page } = await openPage();
  await logIn(page);
  await openOps(page);
  const rows = page.locator("#keys-body tr");
  const before = await Promise.all([0, 1, 2].map((i) => cellTexts(rows.nth(i))));
  // The answers this case provokes; any other is a fault.
  page.allowAnswer("/api/reload-keys", 500, "POST");
  page.allowAnswer("/api/relay/on", 502, "POST");
  page.allowAnswer("/api/keys", 401, "GET");

  // A keys file that is not JSON: the message says so and the keys stay.
  wb.writeConfig("keys.json", "{ not json");
  const reload = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/reload-keys");
  await page.getByRole("button", { name: "重新读取密钥文件" }).click();
  assert.equal((await reload).status(), 500);
  await page.waitForFunction(() => document.getElementById("keys-message").dataset.tone === "bad");
  assert.match(await page.locator("#keys-message").textContent(), /^重新读取失败，仍在使用原有密钥：.+/);
  assert.deepEqual(await Promise.all([0, 1, 2].map((i) => cellTexts(rows.nth(i)))), before);
  assert.ok(await page.locator("#keys-reload").isEnabled());
  wb.writeConfig("keys.json", KEYS);

  // The exit server is down: the start fails with the service's message.
  await sshd.stop();
  try {
    const start = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/relay/on", { timeout: scaled(30000) });
    await page.getByRole("button", { name: "启动中转" }).click();
    assert.equal((await start).status(), 502);
    await page.waitForFunction(() => document.getElementById("relay-message").dataset.tone === "bad");
    assert.match(await page.locator("#relay-message").textContent(), /^中转启动失败：.+/);
    await page.waitForFunction(() => document.getElementById("relay-badge").textContent === "已停止");
    assert.ok(await page.locator("#relay-start").isEnabled(), "the start button stays usable after a failure");
    await page.screenshot({ path: path.join(shotDir, "ops-failures.png") });
  } finally {
    await sshd.start();
  }

  // The login ends elsewhere: the next call follows the answer's `next`.
  const out = await context.request.post(wb.url("/api/tvl/logout"), { data: {} });
  assert.equal(out.status(), 200);
  await page.getByRole("button", { name: "刷新" }).click();
  await page.waitForURL((u) => u.pathname === "/login");

  page.assertClean();
  await context.close();
});
