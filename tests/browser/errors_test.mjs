// Errors the user sees, in a real browser: a refused generation shown where
// the eye is and the channel indicator it names, a failed job's reason on
// its card, a running job whose channel has gone quiet, the local tier while
// its engine starts, and what the operations page says in gateway mode.
// The system chromium, driven by playwright-core, against a copy of the
// workbench and tavrel-sandbox over real sockets; every case fails on a
// console error or a failed request it did not expect, and keeps
// screenshots at the three window sizes.
//
//   node errors_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...), as the other page tests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  apiClient, atEachSize, freePort, freshPage, scaled, stack, startBrowser, startComfy, startSandbox, stopAll,
  tempDir, waitUntil,
} from "./harness.mjs";

before(startBrowser);
after(stopAll);

const CHANNEL_ERR = "无法连接 Tavrel 生成通道，请检查网络后重试";
const LOCAL_NOT_READY = "本机模型未就绪：请先在本机启动本地模型，或改用云端档位";

// ---------------------------------------------------------------- helpers

// A page of the workbench with a session made through the API.
async function openBench(s, { email, install } = {}) {
  const client = await apiClient(s.wb, { email });
  const opened = s.track(await freshPage({ viewport: { width: 1100, height: 720 }, cookie: client.cookie, origin: s.wb.origin }));
  if (install) await install(opened);
  await opened.page.goto(s.wb.url("/"));
  await opened.page.waitForSelector("body[data-ready]");
  return { client, ...opened };
}

// Whether some element that shows `text` is on screen as it is: inside the
// viewport without scrolling, not hidden, and not covered at its middle by
// another element. The innermost elements holding the text are looked at.
function textInView(page, text) {
  return page.evaluate((t) => {
    const holders = Array.from(document.body.querySelectorAll("*")).filter((el) =>
      el.textContent.includes(t) && !Array.from(el.children).some((c) => c.textContent.includes(t)));
    return holders.some((el) => {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || el.closest("[hidden]")) return false;
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && (hit === el || el.contains(hit));
    });
  }, text);
}

// Where each element showing `text` is, for a failure's message.
function whereText(page, text) {
  return page.evaluate((t) => Array.from(document.body.querySelectorAll("*"))
    .filter((el) => el.textContent.includes(t) && !Array.from(el.children).some((c) => c.textContent.includes(t)))
    .map((el) => {
      const r = el.getBoundingClientRect();
      return `${el.tagName.toLowerCase()}#${el.id}.${el.className} at ${Math.round(r.left)},${Math.round(r.top)} ` +
        `${Math.round(r.width)}×${Math.round(r.height)} in ${innerWidth}×${innerHeight}`;
    }), text);
}

async function assertInView(page, text, what) {
  const ok = await waitUntil(() => textInView(page, text), { timeout: scaled(5000) });
  assert.ok(ok, `${what}: "${text}" is not on screen: ${JSON.stringify(await whereText(page, text))}`);
}

// Ctrl+Enter in the prompt, and the answer of the generation route it made.
async function submitByKeyboard(page) {
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/generate");
  await page.getByRole("textbox", { name: "提示词" }).press("Control+Enter");
  return answer;
}

const job = (page, id) => page.locator(`.job[data-id="${id}"]`);

// A local engine's installation folder with its ComfyUI stand-in stopped
// (installed, not running), and the settings that name it.
async function stoppedLocalEngine() {
  const dir = tempDir("lumaro-errors-engines-");
  const port = await freePort();
  await (await startComfy({ dir, qwenPort: port })).stop();
  return {
    dir, port,
    config: { "local_model.json": { enabled: true, engine: "qwen", tamselimage_root: dir, qwen_url: `http://127.0.0.1:${port}` } },
  };
}

// ------------------------------------------------------------------ cases

test("a refused generation stays on screen at every size until dismissed", async () => {
  const email = "refused-local@lumaro.example";
  const engine = await stoppedLocalEngine();
  const s = await stack(email, { config: engine.config });
  // The page's timers run on a clock the case can move on, so that "stays"
  // is seen without waiting for it.
  const { page } = await openBench(s, { email, install: ({ context }) => context.clock.install() });
  page.allowAnswer("/api/generate", 503, "POST");
  await page.locator(".tier-local label").click();
  assert.equal(await page.getByRole("radio", { name: /本地/ }).isChecked(), true);
  await page.getByRole("textbox", { name: "提示词" }).fill("一只在窗台上晒太阳的猫");

  await atEachSize(page, "errors-refused-local", async (size) => {
    const answer = await submitByKeyboard(page);
    assert.equal(answer.status(), 503);
    assert.equal((await answer.json()).error, LOCAL_NOT_READY);
    await assertInView(page, LOCAL_NOT_READY, `${size.width}×${size.height}`);
    // Longer than a passing note stays (those go after a few seconds): it is still there.
    await page.clock.fastForward(9000);
    await assertInView(page, LOCAL_NOT_READY, `${size.width}×${size.height}, 9 s later`);
  });
  // One note for the one refusal, however often it came; dismissed, it goes.
  const note = page.getByRole("alert").filter({ hasText: LOCAL_NOT_READY });
  assert.equal(await note.count(), 1, "a repeated refusal replaces its note");
  await note.getByRole("button", { name: "关闭" }).click();
  await waitUntil(async () => !(await textInView(page, LOCAL_NOT_READY)));
  assert.equal(await textInView(page, LOCAL_NOT_READY), false, "the dismissed note is gone");
  // A submission that is accepted takes a refusal's note away.
  assert.equal((await submitByKeyboard(page)).status(), 503);
  await assertInView(page, LOCAL_NOT_READY, "refused again");
  await page.locator("#tiers label.opt").first().click();
  assert.equal((await submitByKeyboard(page)).status(), 200);
  await waitUntil(async () => !(await textInView(page, LOCAL_NOT_READY)));
  assert.equal(await textInView(page, LOCAL_NOT_READY), false, "an accepted job clears the refusal");
  await s.done();
});

test("a refusal of any length keeps its note on screen, cut to a few lines, with its close button in reach", async () => {
  const email = "refused-long@lumaro.example";
  const s = await stack(email);
  const { page } = await openBench(s, { email });
  // The service's words are whatever its answer holds: here far longer than
  // a screen, with markup in them.
  const words = `<b id="loud">拒绝</b>${"很长的拒绝理由，".repeat(2000)}`;
  await page.route("**/api/generate", (route) => route.fulfill({
    status: 500, contentType: "application/json", body: JSON.stringify({ error: words }),
  }));
  page.allowAnswer("/api/generate", 500, "POST");
  await page.getByRole("textbox", { name: "提示词" }).fill("一片麦田");
  assert.equal((await submitByKeyboard(page)).status(), 500);
  const note = page.locator('.toast[data-key="refusal"]');
  await note.waitFor();
  assert.equal(await note.locator(".toast-text").getAttribute("title"), words, "the whole text is at hand");
  assert.equal(await page.locator("#loud").count(), 0, "markup in the words stays text");
  await atEachSize(page, "errors-refused-long", async (size) => {
    const box = await note.boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= size.height && box.height <= size.height / 4,
      `the note keeps to a few lines at ${size.width}×${size.height}: ${JSON.stringify(box)}`);
    await assertInView(page, "关闭", `the close button at ${size.width}×${size.height}`);
  });
  await note.getByRole("button", { name: "关闭" }).click();
  await note.waitFor({ state: "detached" });
  await s.done();
});

test("a refusal that names the channel turns the indicator red at once; the next check turns it back", async () => {
  const email = "refused-channel@lumaro.example";
  const port = await freePort();
  let gateway = await startSandbox({ email: "gateway@lumaro.example", port });
  const config = { "tavrel.json": { gateway: { enabled: true, base: `http://127.0.0.1:${port}/api/predict/v1` } } };
  const s = await stack(email, { config });
  const { page, client } = await openBench(s, { email });
  page.allowAnswer("/api/generate", 503, "POST");
  await page.waitForFunction(() => document.getElementById("channel").dataset.state === "ok");

  // The gateway goes; the service learns of it (an API client's reconnect
  // probes afresh), the page not yet: its own check is 30 s away.
  await gateway.stop();
  assert.equal((await client.post("/api/channel/reconnect")).status, 503);
  assert.equal(await page.locator("#channel").getAttribute("data-state"), "ok");
  await page.getByRole("textbox", { name: "提示词" }).fill("雨夜里的霓虹街道");

  await atEachSize(page, "errors-refused-channel", async (size) => {
    const answer = await submitByKeyboard(page);
    assert.equal(answer.status(), 503);
    assert.equal((await answer.json()).error, CHANNEL_ERR);
    await assertInView(page, CHANNEL_ERR, `${size.width}×${size.height}`);
    await page.waitForFunction(() => document.getElementById("channel").dataset.state === "error", null, { timeout: scaled(3000) });
    assert.equal(await page.locator("#channel-text").textContent(), "生成通道未连接");
  });

  // Back up: the indicator's next check (here its reconnect) shows it.
  gateway = await startSandbox({ email: "gateway@lumaro.example", port });
  await page.getByRole("button", { name: "重新连接" }).click();
  await page.waitForFunction(() => document.getElementById("channel").dataset.state === "ok");
  await s.done();
  await gateway.stop();
});

test("a failed job's card shows its reason as text, cut to the card's shape", async () => {
  const email = "failed@lumaro.example";
  const s = await stack(email);
  const client = await apiClient(s.wb, { email });
  // A reference that is not stored fails the job at once, with its name in
  // the reason: markup there stays text, and a long name stays in the card.
  const name = `<img src=x onerror="window.__injected=1">${"很长的文件名".repeat(60)}.png`;
  const r = await client.post("/api/generate", { prompt: "参考图不存在的任务", refs: [name] });
  assert.equal(r.status, 200, JSON.stringify(r.data));
  const id = r.data.job_id;
  const ended = await waitUntil(async () => {
    const v = await client.get(`/api/job?id=${id}`);
    return v.data.status === "error" && v.data;
  }, { timeout: scaled(15000) });
  assert.ok(ended, "the job should have failed");
  const reason = ended.error;
  assert.ok(reason.includes("找不到图片"), reason);

  // Opened after the job ended, the page shows the reason without its log.
  const { page } = await openBench(s, { email });
  const card = job(page, id);
  await card.waitFor();
  assert.equal(await card.getAttribute("data-status"), "error");
  const error = card.locator(".job-error");
  await page.waitForFunction((i) => !!document.querySelector(`.job[data-id="${i}"] .job-error`)?.textContent, id,
    { timeout: scaled(5000) }).catch(() => {});
  assert.equal(await error.textContent(), reason, "the card shows the job's error");
  assert.equal(await error.getAttribute("title"), reason, "the whole reason is at hand");
  assert.equal(await card.locator(".job-log").isVisible(), false, "the log stays closed");
  assert.equal(await card.locator("img").count(), 0, "the reason is text, not markup");
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  await atEachSize(page, "errors-failed-job", async (size) => {
    assert.ok(await error.isVisible(), `the reason is shown at ${size.width}×${size.height}`);
    const shape = await card.evaluate((el) => {
      const list = el.parentElement.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      const e = el.querySelector(".job-error").getBoundingClientRect();
      const line = parseFloat(getComputedStyle(el.querySelector(".job-error")).lineHeight) || 18;
      return { left: r.left, right: r.right, listLeft: list.left, listRight: list.right, scroll: el.scrollWidth - el.clientWidth,
        errorHeight: e.height, line };
    });
    assert.ok(shape.left >= shape.listLeft - 1 && shape.right <= shape.listRight + 1 && shape.scroll <= 0,
      `the card keeps within its list at ${size.width}×${size.height}: ${JSON.stringify(shape)}`);
    assert.ok(shape.errorHeight <= shape.line * 3 + 2,
      `a long reason is cut to three lines at ${size.width}×${size.height}: ${JSON.stringify(shape)}`);
  });
  await s.done();
});

test("a running job whose channel has gone quiet says so on its card, with the time since the last news", async () => {
  const email = "quiet@lumaro.example";
  const s = await stack(email, { jobMs: 600000 });
  const { page } = await openBench(s, { email });
  await page.getByRole("textbox", { name: "提示词" }).fill("等待中的灯塔");
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/generate");
  await page.getByRole("button", { name: /^生成/ }).click();
  const id = (await (await answer).json()).job_id;
  await page.waitForFunction((i) => document.querySelector(`.job[data-id="${i}"]`)?.dataset.status === "running", id);
  await page.waitForFunction((i) => /第 1 次尝试/.test(document.querySelector(`.job[data-id="${i}"] .job-log`)?.textContent), id);
  const quiet = job(page, id).locator(".job-quiet");
  assert.ok(!(await quiet.isVisible()), "a job that has just had news is not waiting");

  // The gateway stops a moment into the job: its polls go unanswered and
  // nothing new comes to the log.
  await s.sandbox.stop();
  await page.waitForFunction((i) => /^等待生成通道响应…/.test(document.querySelector(`.job[data-id="${i}"] .job-quiet`)?.textContent || ""),
    id, { timeout: scaled(60000) });
  const first = await quiet.textContent();
  assert.match(first, /^等待生成通道响应…（(\d+ 分 )?\d+ 秒没有新消息）$/);
  await page.waitForFunction(([i, t]) => {
    const now = document.querySelector(`.job[data-id="${i}"] .job-quiet`)?.textContent;
    return now && now !== t;
  }, [id, first], { timeout: scaled(5000) });
  // "25 秒" or "1 分 05 秒"
  const secs = (t) => {
    const m = /（(?:(\d+) 分 )?(\d+) 秒没有新消息）/.exec(t);
    return Number(m[1] || 0) * 60 + Number(m[2]);
  };
  assert.ok(secs(await quiet.textContent()) > secs(first), "the time since the last news goes on");
  assert.equal(await job(page, id).getAttribute("data-status"), "running");
  await atEachSize(page, "errors-quiet-job", async (size) => {
    assert.ok(await quiet.isVisible(), `the note is on the card at ${size.width}×${size.height}`);
  });
  await s.done();
});

test("while the local engine starts the local tier says so and generate waits with the reason shown", async () => {
  const email = "starting@lumaro.example";
  const engine = await stoppedLocalEngine();
  const s = await stack(email, { config: engine.config, jobMs: 500 });
  const { page } = await openBench(s, { email });
  const generate = page.locator("#generate");
  const started = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/local/start");
  await page.getByRole("button", { name: "启动本地模型" }).click();
  assert.equal((await started).status(), 202);
  await page.waitForFunction(() => document.querySelector(".tier-local").dataset.state === "busy");
  assert.equal(await page.locator("#local-state").textContent(), "启动中…（约 1–3 分钟）");
  assert.equal(await generate.isEnabled(), true, "a cloud tier still generates while the engine starts");

  await page.locator(".tier-local label").click();
  await page.getByRole("textbox", { name: "提示词" }).fill("本机显卡画的一碗拉面");
  await page.waitForFunction(() => document.getElementById("generate").disabled);
  const why = await generate.textContent();
  assert.match(why, /本地模型启动中/, `the button says why it waits: ${why}`);
  let posted = 0;
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/generate") posted++; });
  await page.getByRole("textbox", { name: "提示词" }).press("Control+Enter");
  await atEachSize(page, "errors-local-starting", async (size) => {
    assert.ok(await generate.isDisabled(), `generate waits at ${size.width}×${size.height}`);
    await assertInView(page, "本地模型启动中", `${size.width}×${size.height}`);
  });
  assert.equal(posted, 0, "nothing is submitted while the engine starts");

  // Another tier generates at once; back on the local tier the button waits again.
  await page.locator("#tiers label.opt").first().click();
  assert.equal(await generate.isEnabled(), true);
  await page.locator(".tier-local label").click();
  assert.equal(await generate.isDisabled(), true);

  // A reload while the engine starts still knows that it starts.
  await page.reload();
  await page.waitForSelector("body[data-ready]");
  await page.waitForFunction(() => document.querySelector(".tier-local").dataset.state === "busy");
  assert.equal(await page.locator("#local-state").textContent(), "启动中…（约 1–3 分钟）");
  await page.locator(".tier-local label").click();
  await page.getByRole("textbox", { name: "提示词" }).fill("本机显卡画的一碗拉面");
  await page.waitForFunction(() => document.getElementById("generate").disabled);

  // The engine comes up: the tier is ready and the button generates.
  const comfy = await startComfy({ dir: engine.dir, qwenPort: engine.port, renderMs: 200 });
  await page.waitForFunction(() => document.querySelector(".tier-local").dataset.state === "ok", null, { timeout: scaled(15000) });
  assert.equal(await generate.isEnabled(), true);
  assert.match(await generate.textContent(), /^生成/);
  const answer = await submitByKeyboard(page);
  assert.equal(answer.status(), 200);
  await s.done();
  await comfy.stop();
});

test("in gateway mode the operations page says that no relay server and no key file are in use", async () => {
  const email = "ops-gateway@lumaro.example";
  // Gateway mode (no key file) with no servers configured and the account
  // service's health at its stand-in, so that the inspection asks nothing
  // beyond this machine.
  const s = await stack(email, { page: false, config: (sandbox) => ({ "tavrel.json": { servers: [], account_health: `${sandbox.base}/health` } }) });
  const client = await apiClient(s.wb, { email });
  // What API clients rely on stays: the key list's shape in gateway mode.
  const keys = await client.post("/api/reload-keys");
  assert.equal(keys.status, 200);
  assert.deepEqual({ keys: keys.data.keys, live: keys.data.live }, { keys: [], live: 1 });
  const { page } = s.track(await freshPage({ viewport: { width: 1100, height: 720 }, cookie: client.cookie, origin: s.wb.origin }));
  const inspected = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/servers/status", { timeout: scaled(60000) });
  await page.goto(s.wb.url("/ops"));
  await page.waitForFunction(() => !document.getElementById("keys-body").textContent.includes("读取中"));
  await inspected;
  await page.waitForFunction(() => document.getElementById("servers-grid").getAttribute("aria-busy") === "false");

  // The reload says what is true: there is no key file to read.
  const reload = page.locator("#keys-reload");
  const message = page.locator("#keys-message");
  if (await reload.isEnabled()) {
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/reload-keys");
    await reload.click();
    await answered;
    await page.waitForFunction(() => !/正在重新读取/.test(document.getElementById("keys-message").textContent));
  }
  const said = (await message.textContent()) + " " + ((await reload.getAttribute("title")) || "");
  assert.doesNotMatch(said, /已重新读取密钥文件/, "gateway mode reads no key file");
  assert.match(said, /网关模式/, `the page says why: ${said}`);
  assert.match(said, /不使用密钥文件/, `the page says why: ${said}`);

  // No relay server is used; the relay's empty picker and the server grid say so.
  assert.deepEqual((await client.get("/api/servers/list")).data, { servers: [] });
  assert.equal(await page.locator("#relay-start").isDisabled(), true);
  const picker = await page.locator("#relay-server").textContent();
  assert.match(picker, /网关模式不使用中转服务器/, `the relay's picker: ${picker}`);
  const grid = await page.locator("#servers-grid").textContent();
  assert.match(grid, /网关模式不使用中转服务器/, `the server grid: ${grid}`);
  assert.equal(await page.locator("#relay-message").textContent(), "当前为网关模式：生成请求经 Tavrel 网关发出，不经中转。");
  await atEachSize(page, "errors-ops-gateway", async (size) => {
    await assertInView(page, "网关模式", `${size.width}×${size.height}`);
  });
  await s.done();
});
