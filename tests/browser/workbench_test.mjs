// The workbench page in a real browser: the system chromium, driven by
// playwright-core, against a copy of the workbench in a temporary root and
// tavrel-sandbox (account service, gateway and ComfyUI stand-ins) over real
// sockets. Every case fails on a console error or a failed request.
//
//   node workbench_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...), as the login test. The budget figures are printed and kept
// in SCREENSHOT_DIR/budget.json.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  PASSWORD, apiClient, expectWorkbench, freePort, freshPage, finishedJob, handOverFile, iTXt, logOut, openLogin, png, pngChunk, scaled,
  sessionCookie, shotDir, stack, startBrowser, startComfy, startSandbox, stopAll, submitLogin, submitPrompt, tEXt, tempDir,
} from "./harness.mjs";

const POLL_MS = 1000; // the page's poll while a job is queued or running
const budget = {};

before(startBrowser);
after(async () => {
  fs.writeFileSync(path.join(shotDir, "budget.json"), JSON.stringify(budget, null, 2) + "\n");
  console.log("budget", JSON.stringify(budget));
  await stopAll();
});

// ---------------------------------------------------------------- helpers

const SMALL = { width: 1100, height: 720 };
const LARGE = { width: 1920, height: 1080 };

// A page of the workbench with a session made through the API.
async function openBench(s, { email, viewport = SMALL, permissions } = {}) {
  const client = await apiClient(s.wb, { email });
  const { context, page } = s.track(await freshPage({ viewport, cookie: client.cookie, origin: s.wb.origin, permissions }));
  await page.goto(s.wb.url("/"));
  await page.waitForSelector("body[data-ready]");
  return { client, context, page };
}

// Screenshots at each size; the layout must hold there: the columns scroll,
// the page itself never does.
async function shoot(page, name, sizes = [SMALL, LARGE]) {
  const before = page.viewportSize();
  for (const v of sizes) {
    await page.setViewportSize(v);
    await page.waitForTimeout(100);
    await page.screenshot({ path: path.join(shotDir, `${name}-${v.width}x${v.height}.png`) });
    const page_ = await page.evaluate(() => ({
      height: document.documentElement.scrollHeight, width: document.documentElement.scrollWidth,
      y: window.scrollY, inner: [innerWidth, innerHeight],
    }));
    assert.ok(page_.height <= v.height && page_.width <= v.width && page_.y === 0,
      `${name}: the page scrolls at ${v.width}×${v.height}: ${JSON.stringify(page_)}`);
  }
  await page.setViewportSize(before);
}

const job = (page, id) => page.locator(`.job[data-id="${id}"]`);

// Waits for job `id` to show `status`, at most `timeout` ms on a quiet machine.
async function waitStatus(page, id, status, timeout = 20000) {
  await page.waitForFunction(([i, st]) => document.querySelector(`.job[data-id="${i}"]`)?.dataset.status === st,
    [id, status], { timeout: scaled(timeout) });
}

const refCount = (page) => page.locator("#refs-list .ref").count();

async function readyRefs(page, n) {
  await page.waitForFunction((k) => document.querySelectorAll('#refs-list .ref[data-state="ready"] img').length === k &&
    document.querySelectorAll("#refs-list .ref").length === k &&
    Array.from(document.querySelectorAll("#refs-list img")).every((i) => i.complete && i.naturalWidth > 0), n);
}

// History lines as the service writes them, over `outputs` stored images.
function historyFixture(count, outputs) {
  const lines = [];
  const tiers = ["low", "high", "max"];
  const sizes = ["1K", "2K", "3K"];
  const ratios = ["1:1", "4:3", "16:9", "9:16"];
  for (let i = 0; i < count; i++) {
    const results = outputs.slice(i % outputs.length, (i % outputs.length) + 1 + (i % 3))
      .map((id) => ({ id, url: `/files/outputs/${id}`, w: 64, h: 64 }));
    lines.push(JSON.stringify({
      time: `2025-03-01 12:${String(Math.floor(i / 60) % 60).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}`,
      job: `job${String(i).padStart(9, "0")}`,
      mode: "文生图",
      quality: tiers[i % 3],
      prompt: `第 ${i} 条：${i % 2 ? "海边的灯塔，黄昏" : "森林里的小屋，晨雾"}，细节丰富`,
      size: sizes[i % 3],
      ratio: ratios[i % 4],
      refs: [],
      results,
    }));
  }
  return lines.join("\n") + "\n";
}

function outputFiles(n) {
  const files = {};
  const ids = [];
  for (let i = 0; i < n; i++) {
    const id = `20250301_1200${String(i).padStart(2, "0")}_t2i_${(0xa00000 + i).toString(16)}.png`;
    ids.push(id);
    files[`data/outputs/${id}`] = png({ w: 64, h: 64, rgb: [40 + i * 25, 120, 200 - i * 20] });
  }
  return { files, ids };
}

// ------------------------------------------------------------------- cases

test("with 50 jobs and 200 history entries the workbench is ready within the budget and stays responsive", async () => {
  const email = "budget@lumaro.example";
  const out = outputFiles(8);
  const files = { ...out.files, "data/history.jsonl": historyFixture(200, out.ids) };
  // One cloud slot and jobs that outlast the case: one runs, 49 wait.
  const s = await stack(email, { files, jobMs: 600000, product: { cloud_concurrency: 1 } });
  const client = await apiClient(s.wb, { email });
  for (let i = 0; i < 50; i++) {
    const r = await client.post("/api/generate", { prompt: `排队任务 ${i}`, count: 1 + (i % 2) });
    assert.equal(r.status, 200, JSON.stringify(r.data));
  }

  const { context, page } = s.track(await freshPage({ viewport: SMALL, cookie: client.cookie, origin: s.wb.origin }));
  await context.addInitScript(() => {
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push({ at: Math.round(e.startTime), ms: Math.round(e.duration) });
    }).observe({ type: "longtask", buffered: true });
  });

  // Navigation start to the jobs and the gallery's first page on screen,
  // three times.
  const ready = [];
  for (let i = 0; i < 3; i++) {
    await page.goto(s.wb.url("/"));
    await page.waitForSelector("body[data-ready]");
    // At that mark the jobs are all drawn and the gallery's first page at
    // least as far as the column shows.
    const shown = await page.evaluate(() => {
      const column = document.querySelector(".bench > .results");
      const tiles = document.querySelectorAll("#gallery-grid .gallery-tile");
      return {
        at: performance.getEntriesByName("lumaro:ready")[0].startTime,
        jobs: document.querySelectorAll("#jobs-list > .job").length,
        gallery: tiles.length,
        records: Number(document.getElementById("gallery-grid").dataset.records),
        filled: tiles.length > 0 && tiles[tiles.length - 1].getBoundingClientRect().top > column.getBoundingClientRect().bottom,
        queued: document.querySelectorAll('#jobs-list > .job[data-status="queued"]').length,
      };
    });
    assert.equal(shown.jobs, 50);
    assert.ok(shown.gallery >= 1 && shown.filled, `gallery drawn at the mark: ${JSON.stringify(shown)}`);
    assert.equal(shown.records, 50, "the gallery's first page");
    assert.ok(shown.queued >= 48, `${shown.queued} queued`);
    ready.push(Math.round(shown.at));
  }
  budget.ready_ms = ready;
  // Times are reported against their goals, not asserted: on a loaded
  // machine they say more of the machine than of the page.
  budget.ready_goal_200ms = Math.max(...ready) < 200 ? "met" : "missed";

  // The newest history entry comes first, its images lazily loaded.
  assert.match(await page.locator("#gallery-grid .gallery-open").first().getAttribute("aria-label"), /^查看大图：第 199 条/);
  const eager = await page.locator("#gallery-grid img:not([loading=lazy])").count();
  assert.equal(eager, 0, "gallery images are lazy-loaded");
  assert.equal(await page.locator("#gallery-count").textContent(), "共 200 条");
  assert.match(await page.locator("#lanes").textContent(), /云端 运行 1 · 排队 49/);
  await page.locator('.job[data-status="queued"]').first().waitFor();
  assert.match(await page.locator('.job[data-status="queued"] .job-meta').last().textContent(), /排队第 1 位/);

  // Work on the page while the poll runs: search, scroll, the viewer.
  const search = page.getByRole("searchbox", { name: "搜索全部历史" });
  await search.fill("灯塔");
  await page.waitForFunction(() => document.getElementById("gallery-count").textContent === "共 100 条");
  await search.fill("第 42 条");
  await page.waitForFunction(() => document.getElementById("gallery-count").textContent === "共 1 条" &&
    document.getElementById("gallery-grid").dataset.records === "1");
  await search.fill("");
  await page.waitForFunction(() => document.getElementById("gallery-count").textContent === "共 200 条");
  await page.locator(".bench > .results").evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await page.locator(".jobs").evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await page.waitForTimeout(3 * POLL_MS + 500);
  await page.locator(".bench > .results").evaluate((el) => { el.scrollTop = 0; });
  await page.locator("#gallery-grid .gallery-open").first().click();
  await page.locator("#viewer").waitFor({ state: "visible" });
  // The list shows thumbnails, so the viewer is the first to load the full
  // image: closed before it arrives, its load would be cut short.
  await page.waitForFunction(() => document.getElementById("viewer-img").naturalWidth > 0);
  await page.keyboard.press("Escape");
  await page.locator("#viewer").waitFor({ state: "hidden" });
  await shoot(page, "workbench-busy");

  const long = await page.evaluate(() => window.__long);
  budget.long_tasks_over_50ms = long.length;
  budget.long_tasks_goal_none = long.some((t) => t.ms > 50) ? "missed" : "met";
  // The observer does see one: a task of 80 ms made on purpose.
  await page.evaluate(() => setTimeout(() => { const end = performance.now() + 80; while (performance.now() < end); }));
  await page.waitForFunction(() => window.__long.some((t) => t.ms >= 75));

  // The page's own code and styles, uncompressed: 200 KiB, which the page
  // with its queue controls, thumbnails, checked restores and the gallery
  // (pages by cursor, blocks that let go of their tiles, marks, compare)
  // keeps under.
  const sizes = {};
  for (const f of ["/app.js", "/style.css"]) sizes[f] = (await (await fetch(s.wb.url(f))).arrayBuffer()).byteLength;
  budget.app_js_bytes = sizes["/app.js"];
  budget.style_css_bytes = sizes["/style.css"];
  assert.ok(sizes["/app.js"] + sizes["/style.css"] < 200 * 1024, JSON.stringify(sizes));

  await s.done();
});

test("a job from the prompt to its results: references, progress, the viewer, a result as a reference", async () => {
  const email = "flow@lumaro.example";
  const s = await stack(email, { jobMs: 1500, viewport: SMALL, permissions: ["clipboard-read", "clipboard-write"] });
  const { page, context } = s;
  await openLogin(page, s.wb);
  await submitLogin(page, { email, password: PASSWORD });
  await expectWorkbench(page, email);
  await page.waitForSelector("body[data-ready]");
  assert.equal(await page.locator("#results-empty").isVisible(), true);
  await page.waitForFunction(() => document.getElementById("channel-text").textContent === "生成通道已连接");

  // Three references by the file picker, one removed again.
  await page.locator("#ref-file").setInputFiles([
    { name: "red.png", mimeType: "image/png", buffer: png({ rgb: [220, 40, 40] }) },
    { name: "green.png", mimeType: "image/png", buffer: png({ rgb: [40, 200, 60] }) },
    { name: "blue.png", mimeType: "image/png", buffer: png({ rgb: [40, 60, 220] }) },
  ]);
  await readyRefs(page, 3);
  await page.getByRole("button", { name: "移除参考图 3" }).click();
  await readyRefs(page, 2);
  assert.equal(await page.locator("#refs-count").textContent(), "2 / 6");
  const uploaded = await page.locator("#refs-list img").evaluateAll((l) => l.map((i) => new URL(i.src).pathname));
  for (const u of uploaded) assert.match(u, /^\/files\/uploads\/\d{8}_\d{6}_[0-9a-f]{6}\.png$/);

  // Two images, started with Ctrl+Enter.
  const prompt = "雨夜霓虹街头的一只橘猫，电影感";
  await page.getByRole("textbox", { name: "提示词" }).fill(prompt);
  await page.locator("#counts label", { hasText: "2 张" }).click();
  await page.evaluate(() => {
    window.__shown = [];
    const seen = new Map();
    const look = () => {
      for (const el of document.querySelectorAll("#jobs-list > .job")) {
        const now = `${el.dataset.status}/${el.dataset.progress}`;
        if (seen.get(el.dataset.id) !== now) {
          seen.set(el.dataset.id, now);
          window.__shown.push({ id: el.dataset.id, status: el.dataset.status, progress: Number(el.dataset.progress), t: Date.now() });
        }
      }
    };
    new MutationObserver(look).observe(document.getElementById("jobs-list"), {
      subtree: true, childList: true, attributes: true, attributeFilter: ["data-status", "data-progress"],
    });
  });
  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/generate");
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/generate");
  await page.getByRole("textbox", { name: "提示词" }).press("Control+Enter");
  const body = (await sent).postDataJSON();
  const jobId = (await (await answer).json()).job_id;
  assert.deepEqual(body.refs, uploaded.map((u) => u.split("/").pop()));
  assert.equal(body.count, 2);
  assert.equal(body.prompt, prompt);
  assert.equal(body.quality, "low");

  // The service watched beside the page, with the page's own session.
  const watcher = await apiClient(s.wb, { cookie: (await sessionCookie(context)).value });
  const known = [];
  let last = "";
  for (const until = Date.now() + scaled(30000); Date.now() < until;) {
    const v = (await watcher.get(`/api/job?id=${jobId}`)).data;
    const now = `${v.status}/${v.progress}`;
    if (now !== last) known.push({ status: v.status, progress: v.progress, t: Date.now() });
    last = now;
    if (!["queued", "running"].includes(v.status)) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(known.at(-1).status, "done", JSON.stringify(known));
  await waitStatus(page, jobId, "done");
  await page.waitForFunction(() => document.querySelectorAll("#results-grid .result img").length === 2);

  // Each state the service knew showed on the page within one poll.
  const shown = (await page.evaluate(() => window.__shown)).filter((x) => x.id === jobId);
  const rank = (st) => ({ queued: 0, running: 1 })[st] ?? 2;
  const lags = known.filter((k) => k.status !== "queued").map((k) => {
    const on = shown.find((x) => x.progress >= k.progress && rank(x.status) >= rank(k.status));
    assert.ok(on, `never shown: ${JSON.stringify(k)} in ${JSON.stringify(shown)}`);
    return on.t - k.t;
  });
  budget.progress_lag_ms = lags;
  assert.ok(lags.length >= 1, "progress was shown");
  budget.progress_goal_one_poll = lags.every((l) => l <= POLL_MS + 200) ? "met" : "missed";

  // The job's line and its live log.
  const item = job(page, jobId);
  assert.equal(await item.locator(".badge").textContent(), "已完成");
  assert.match(await item.locator(".job-meta").textContent(), /云端 · 2 \/ 2 张 · 用时 \d/);
  await item.locator(".job-log").waitFor({ state: "visible" });
  const log = await item.locator(".job-log").textContent();
  assert.match(log, /已载入 2 张参考图/);
  assert.match(log, /#1 生成完成/);
  assert.match(log, /#2 生成完成/);
  assert.equal(await item.locator(".job-cancel").isVisible(), false);
  await page.waitForFunction(() => document.getElementById("gallery-count").textContent === "共 1 条");
  await shoot(page, "workbench-results");

  // The viewer: arrows, download, Escape back to where it was opened.
  const results = await page.locator("#results-grid .result").evaluateAll((l) => l.map((e) => e.dataset.id));
  const opener = page.locator("#results-grid .result-open").first();
  await opener.click();
  const viewer = page.getByRole("dialog");
  await viewer.waitFor({ state: "visible" });
  await page.waitForFunction(() => document.getElementById("viewer-img").naturalWidth > 0);
  assert.equal(new URL(await page.locator("#viewer-img").getAttribute("src"), s.wb.origin).pathname, `/files/outputs/${results[0]}`);
  assert.equal(await page.locator("#viewer-pos").textContent(), "1 / 2");
  assert.equal(await page.locator("#viewer-prompt").textContent(), prompt);
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator("#viewer-pos").textContent(), "2 / 2");
  assert.ok((await page.locator("#viewer-img").getAttribute("src")).endsWith(results[1]));
  // Shown before the viewer steps back: a step away from an image still on
  // its way cuts its request off.
  await page.waitForFunction(() => document.getElementById("viewer-img").complete && document.getElementById("viewer-img").naturalWidth > 0);
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator("#viewer-pos").textContent(), "2 / 2");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.locator("#viewer-pos").textContent(), "1 / 2");
  const href = await page.locator("#viewer-download").getAttribute("href");
  assert.equal(href, `/files/outputs/${results[0]}?dl=1`);
  const download = await context.request.get(s.wb.url(href));
  assert.equal(download.headers()["content-disposition"], `attachment; filename=${results[0]}`);
  await shoot(page, "viewer", [SMALL]);
  await page.keyboard.press("Escape");
  await viewer.waitFor({ state: "hidden" });
  assert.ok(await opener.evaluate((el) => el === document.activeElement), "focus returns to the image opened");

  // Copy the prompt, then use the second result as a reference.
  await page.locator("#results-grid .result").first().getByRole("button", { name: "复制提示词" }).click();
  await page.waitForFunction((p) => navigator.clipboard.readText().then((t) => t === p), prompt);
  await page.locator("#results-grid .result-open").nth(1).click();
  await viewer.waitFor({ state: "visible" });
  await page.locator("#viewer-ref").click();
  await page.keyboard.press("Escape");
  await readyRefs(page, 3);
  assert.ok((await page.locator("#refs-list img").last().getAttribute("src")).endsWith(`/files/outputs/${results[1]}`));
  // The same image twice is refused.
  await page.locator("#results-grid .result").nth(1).getByRole("button", { name: "用作参考" }).click();
  assert.equal(await refCount(page), 3);

  // The account menu: refresh, the operations page, log-out.
  await page.locator("#account-button").click();
  assert.equal(await page.getByRole("menuitem", { name: "运维页面" }).getAttribute("href"), "/ops");
  await page.getByRole("menuitem", { name: "刷新账户信息" }).click();
  await page.locator(".toast", { hasText: "账户信息已刷新" }).waitFor();
  await logOut(page);
  assert.equal(await sessionCookie(context), null);
  await s.done();
});

test("a queued job can be cancelled, and the time left comes from the lane's recent jobs", async () => {
  const email = "queue@lumaro.example";
  // One cloud slot, and jobs of about six seconds (the gateway is asked every three).
  const s = await stack(email, { jobMs: 5000, product: { cloud_concurrency: 1 } });
  const { page } = await openBench(s, { email });
  const submit = (text) => submitPrompt(page, text);

  const first = await submit("第一张：海上日出");
  await waitStatus(page, first, "done", 30000);
  assert.equal(await job(page, first).locator(".job-eta").textContent(), "", "no estimate for a finished job");

  const second = await submit("第二张：山间云海");
  const third = await submit("第三张：沙漠星空");
  await waitStatus(page, second, "running");
  await page.waitForFunction((id) => /排队第 1 位/.test(document.querySelector(`.job[data-id="${id}"] .job-meta`)?.textContent), third);
  // Learned from the first job: the running one is done in one job's time,
  // the waiting one in about two.
  const eta = async (id) => job(page, id).locator(".job-eta").textContent();
  await page.waitForFunction((id) => document.querySelector(`.job[data-id="${id}"] .job-eta`).textContent !== "", third);
  const seconds = (t) => Number(/^约 (\d+) 秒$/.exec(t)?.[1]);
  const [e2, e3] = [seconds(await eta(second)), seconds(await eta(third))];
  assert.ok(e2 >= 0 && e2 <= 8 && e3 > e2 && e3 <= 16, `estimates ${e2} s and ${e3} s`);
  assert.match(await page.locator("#lanes").textContent(), /^云端 运行 1 · 排队 1 · 约 \d+ 秒后完成$/);
  await shoot(page, "workbench-queue", [SMALL]);

  // The waiting job is cancelled at once; nothing of it ran.
  await job(page, third).getByRole("button", { name: "取消" }).click();
  await waitStatus(page, third, "cancelled", 5000);
  assert.equal(await job(page, third).locator(".job-cancel").isVisible(), false);
  const client = await apiClient(s.wb, { email });
  const v3 = (await client.get(`/api/job?id=${third}`)).data;
  assert.equal(v3.status, "cancelled");
  assert.equal(v3.started, undefined);

  // The running one finishes the image it has started, and keeps it.
  await job(page, second).getByRole("button", { name: "取消" }).click();
  await page.waitForFunction((id) => /已请求取消/.test(document.querySelector(`.job[data-id="${id}"] .job-meta`)?.textContent), second);
  await waitStatus(page, second, "cancelled", 20000);
  await page.waitForFunction(() => document.querySelectorAll("#results-grid .result").length === 2);
  assert.match(await job(page, second).locator(".job-meta").textContent(), /1 \/ 1 张/);
  assert.equal(await page.locator("#lanes").textContent(), "");
  await s.done();
});

test("the gallery searches the history, and an entry restores prompt, tier, size, ratio and references", async () => {
  const email = "history@lumaro.example";
  const ups = ["20250301_142233_aaaaaa.png", "20250301_142234_bbbbbb.png"];
  const outs = ["20250301_142240_t2i_cccccc.png", "20250301_142250_i2i_dddddd.png", "20250301_142250_i2i_eeeeee.png"];
  const files = {};
  ups.forEach((id, i) => { files[`data/uploads/${id}`] = png({ rgb: [250, 200 - i * 100, 40] }); });
  outs.forEach((id, i) => { files[`data/outputs/${id}`] = png({ w: 48, h: 36, rgb: [30, 90 + i * 60, 200] }); });
  const rec = (i, o) => ({ time: `2025-03-01 14:2${i}:00`, job: `hist0000000${i}`, mode: "文生图", quality: "low",
    size: "1K", ratio: "1:1", refs: [], results: [], ...o });
  const result = (id, w, h) => ({ id, url: `/files/outputs/${id}`, w, h });
  const edit = rec(3, { mode: "图生图", quality: "max", prompt: "把照片里的猫换成冬天的雪景，其余不变", size: "2K", ratio: "3:4",
    refs: [ups[0], ups[1], "https://images.example/cat.png"], results: [result(outs[1], 48, 36), result(outs[2], 48, 36)] });
  const cat = rec(1, { prompt: "雨夜街头的橘猫，霓虹灯", quality: "high", size: "2K", ratio: "16:9", results: [result(outs[0], 48, 36)] });
  files["data/history.jsonl"] = [
    cat,
    rec(2, { prompt: "A lighthouse at dusk, oil painting", quality: "low", ratio: "4:3" }), // no image: counted, no tile
    "{\"time\": \"cut off",  // a line the service skips
    edit,
  ].map((x) => (typeof x === "string" ? x : JSON.stringify(x))).join("\n") + "\n";

  const s = await stack(email, { files, jobMs: 1000 });
  const { page } = await openBench(s, { email });
  const tiles = page.locator("#gallery-grid .gallery-tile");
  const count = () => page.locator("#gallery-count").textContent();
  await page.waitForFunction(() => document.getElementById("gallery-state").textContent === "");
  assert.equal(await tiles.count(), 3, "the images of the three lines");
  assert.equal(await count(), "共 3 条");
  const open = tiles.first().locator(".gallery-open");
  assert.equal(await open.getAttribute("aria-label"), `查看大图：${edit.prompt}`, "newest first");
  assert.equal(await open.getAttribute("title"), `${edit.prompt}\n2025-03-01 14:23:00 · Max · 2K · 3:4 · 图生图 · 3 张参考图`);
  assert.equal(await page.locator("#gallery-grid img:not([loading=lazy])").count(), 0);

  // Searching the prompts through the service, case and all.
  const search = page.getByRole("searchbox", { name: "搜索全部历史" });
  const cases = [
    { q: "猫", tiles: 3, count: "共 2 条" },
    { q: "LIGHTHOUSE", tiles: 0, count: "共 1 条" },
    { q: "不存在的词", tiles: 0, count: "共 0 条" },
    { q: "", tiles: 3, count: "共 3 条" },
  ];
  for (const c of cases) {
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/gallery" &&
      (new URL(r.url()).searchParams.get("q") ?? "") === c.q);
    await search.fill(c.q);
    await (await answered).finished();
    await page.waitForFunction((t) => document.getElementById("gallery-count").textContent === t, c.count);
    assert.equal(await tiles.count(), c.tiles, c.q);
  }

  // A gallery image opens in the viewer, and serves as a reference by its id.
  await tiles.nth(1).locator(".gallery-open").click();
  assert.equal(await page.locator("#viewer-pos").textContent(), "2 / 3");
  await page.locator("#viewer-ref").click();
  await page.keyboard.press("Escape");
  await readyRefs(page, 1);
  assert.ok((await page.locator("#refs-list img").getAttribute("src")).endsWith(`/files/outputs/${outs[2]}`));

  // Restoring the edit job: prompt, tier, size, ratio and its three references.
  await tiles.first().getByRole("button", { name: "复用设置" }).click();
  assert.equal(await page.getByRole("textbox", { name: "提示词" }).inputValue(), edit.prompt);
  const checked = async (name) => page.locator(`input[name="${name}"]:checked`).getAttribute("value");
  assert.deepEqual([await checked("tier"), await checked("size"), await checked("ratio")], ["max", "2K", "3:4"]);
  await page.waitForFunction(() => document.querySelectorAll("#refs-list .ref").length === 3);
  const thumbs = await page.locator("#refs-list img").evaluateAll((l) => l.map((i) => new URL(i.src).pathname));
  assert.deepEqual(thumbs, ups.map((id) => `/files/uploads/${id}`));
  assert.equal(await page.locator("#refs-list .ref-link").textContent(), "images.example", "an outside address is named, not loaded");

  // Generating now sends exactly what that job had, and the history grows.
  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/generate");
  await page.keyboard.press("Control+Enter");
  const body = (await sent).postDataJSON();
  assert.deepEqual(body.refs, edit.refs);
  assert.deepEqual([body.quality, body.size, body.ratio, body.prompt], ["max", "2K", "3:4", edit.prompt]);
  await page.waitForFunction(() => document.getElementById("gallery-count").textContent === "共 4 条", null, { timeout: scaled(20000) });

  // An older entry with no references clears the references again.
  await tiles.nth(2).getByRole("button", { name: "复用设置" }).click();
  assert.equal(await refCount(page), 0);
  assert.deepEqual([await checked("tier"), await checked("size"), await checked("ratio")], ["high", "2K", "16:9"]);
  await s.done();
});

test("polishing shows the old and the new prompt side by side, and both revert and undo bring the old one back", async () => {
  const email = "polish@lumaro.example";
  const s = await stack(email, { product: { ops_mode: false } });
  const { page } = await openBench(s, { email });
  const box = page.getByRole("textbox", { name: "提示词" });
  const polishes = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/polish") polishes.push(r.postDataJSON()); });

  // Nothing to polish: the page says so and asks nothing.
  await page.getByRole("button", { name: "润色", exact: true }).click();
  assert.equal(await page.locator("#compose-error").textContent(), "请先写一句想法");
  assert.equal(polishes.length, 0);

  // Snippets: by click and by keyboard, each undoable (they are folded away at first).
  await box.fill("一只猫");
  await page.getByText("常用片段").click();
  await page.getByRole("button", { name: "电影感" }).click();
  assert.equal(await box.inputValue(), "一只猫，电影级打光，浅景深，胶片颗粒，冷暖对比色调");
  await page.getByRole("button", { name: "撤销", exact: true }).click();
  assert.equal(await box.inputValue(), "一只猫");
  await page.locator('#presets .chip[tabindex="0"]').focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "只改背景");
  await page.keyboard.press("Enter");
  assert.equal(await box.inputValue(), "一只猫，只替换背景，主体人物或物体保持完全不变");
  await box.press("Control+z");
  assert.equal(await box.inputValue(), "一只猫");

  // A polish without references, then reverted with one click.
  await page.getByRole("button", { name: "润色", exact: true }).click();
  await page.locator("#polish-compare").waitFor({ state: "visible" });
  const fresh = "An image of [NEW image] 一只猫, clear composition, natural lighting.";
  assert.equal(await page.locator("#polish-old").textContent(), "一只猫");
  assert.equal(await page.locator("#polish-new").textContent(), fresh);
  assert.equal(await box.inputValue(), fresh);
  assert.deepEqual(polishes.at(-1), { prompt: "一只猫", has_ref: false });
  await shoot(page, "workbench-polish", [SMALL]);
  await page.getByRole("button", { name: "恢复原文" }).click();
  assert.equal(await box.inputValue(), "一只猫");
  assert.equal(await page.locator("#polish-compare").isVisible(), false);

  // With a reference the request says so; the kept text undoes with Ctrl+Z.
  await page.locator("#ref-file").setInputFiles({ name: "ref.png", mimeType: "image/png", buffer: png() });
  await readyRefs(page, 1);
  await page.getByRole("button", { name: "润色", exact: true }).click();
  await page.locator("#polish-compare").waitFor({ state: "visible" });
  assert.deepEqual(polishes.at(-1), { prompt: "一只猫", has_ref: true });
  assert.match(await box.inputValue(), /^An image of \[EDIT an existing reference image\] 一只猫/);
  await page.getByRole("button", { name: "保留润色" }).click();
  assert.equal(await page.locator("#polish-compare").isVisible(), false);
  await box.press("Control+z");
  assert.equal(await box.inputValue(), "一只猫");

  // Operations mode is off: the menu has no link to it.
  await page.locator("#account-button").click();
  assert.equal(await page.getByRole("menuitem", { name: "运维页面" }).count(), 0);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#account-menu").isVisible(), false);
  await s.done();
});

test("a PNG made here gives back its prompt when dropped; other images become references", async () => {
  const email = "drop@lumaro.example";
  const s = await stack(email, { jobMs: 500 });
  const client = await apiClient(s.wb, { email });
  const made = await finishedJob(client, { prompt: "雪山下的小木屋，清晨的薄雾", count: 1 });
  assert.equal(made.status, "done");
  const real = Buffer.from(await (await fetch(s.wb.url(made.results[0].url))).arrayBuffer());

  const badCrc = png({ chunks: [tEXt("Prompt", "never read")] });
  badCrc[33 + 8 + "Prompt\0never read".length] ^= 0xff;  // the tEXt chunk's CRC
  const tooLong = png({ chunks: [pngChunk("tEXt", Buffer.from("Prompt\0x"))] });
  tooLong.writeUInt32BE(0x7ffffff0, 33);  // a length far past the end of the file

  const { page } = await openBench(s, { email });
  const box = page.getByRole("textbox", { name: "提示词" });
  const cases = [
    { name: "an image of this workbench (iTXt, UTF-8)", bytes: real, prompt: "雪山下的小木屋，清晨的薄雾" },
    { name: "a tEXt tag in Latin-1", bytes: png({ chunks: [tEXt("Prompt", "café at dusk, 35mm")] }), prompt: "café at dusk, 35mm" },
    { name: "a compressed iTXt tag", bytes: png({ chunks: [iTXt("Prompt", "压缩过的提示词", { compressed: true })] }), prompt: "压缩过的提示词" },
    { name: "a tag under another keyword", bytes: png({ chunks: [tEXt("Comment", "not a prompt")] }), prompt: null },
    { name: "a Prompt tag with a wrong CRC", bytes: badCrc, prompt: null },
    // No image either: the browser cannot decode it, so it is turned away by name.
    { name: "a chunk longer than the file", bytes: tooLong, prompt: null, refused: true },
    { name: "a PNG without text", bytes: png({ rgb: [90, 90, 90] }), prompt: null },
  ];
  let refs = 0;
  for (const c of cases) {
    await box.fill("之前的提示词");
    await handOverFile(page, { name: `${c.name}.png`, bytes: c.bytes }, "drop", ".results");
    if (c.prompt) {
      await page.waitForFunction((p) => document.getElementById("prompt").value === p, c.prompt);
      assert.equal(await refCount(page), refs, c.name);
      await page.locator(".toast", { hasText: "已从图片找回提示词" }).last().getByRole("button", { name: "撤销" }).click();
      assert.equal(await box.inputValue(), "之前的提示词", c.name);
    } else if (c.refused) {
      await page.locator(".toast", { hasText: `${c.name}.png` }).last().waitFor();
      assert.equal(await refCount(page), refs, c.name);
      assert.equal(await box.inputValue(), "之前的提示词", c.name);
    } else {
      refs++;
      await page.waitForFunction((k) => document.querySelectorAll('#refs-list .ref[data-state="ready"]').length === k, refs);
      assert.equal(await box.inputValue(), "之前的提示词", c.name);
    }
  }

  // On the references a PNG made here is a reference, and so is a pasted one.
  await handOverFile(page, { name: "made-here.png", bytes: real }, "drop", "#refs");
  await page.waitForFunction((k) => document.querySelectorAll('#refs-list .ref[data-state="ready"]').length === k, ++refs);
  assert.equal(await box.inputValue(), "之前的提示词");
  await box.focus();
  await handOverFile(page, { name: "pasted.png", bytes: png({ rgb: [10, 10, 10] }) }, "paste", "#prompt");
  await page.waitForFunction((k) => document.querySelectorAll('#refs-list .ref[data-state="ready"]').length === k, ++refs);
  await handOverFile(page, { name: "sixth.png", bytes: png({ rgb: [30, 30, 30] }) }, "drop", "#refs");
  await page.waitForFunction((k) => document.querySelectorAll('#refs-list .ref[data-state="ready"]').length === k, ++refs);
  assert.equal(refs, 6);
  // A seventh is turned away, and a file that is no image too.
  await handOverFile(page, { name: "seventh.png", bytes: png() }, "drop", ".results");
  await page.locator(".toast", { hasText: "最多 6 张参考图" }).waitFor();
  await handOverFile(page, { name: "notes.txt", type: "text/plain", bytes: Buffer.from("hello") }, "drop", ".results");
  await page.locator(".toast", { hasText: "只能拖入图片" }).waitFor();
  assert.equal(await refCount(page), 6);
  assert.equal(await page.locator("#refs-add").isVisible(), false, "the picker goes once six are attached");
  await s.done();
});

test("the local tier shows its state, starts the local model and generates on it", async () => {
  const email = "local@lumaro.example";
  const dir = tempDir("lumaro-local-engines-");
  const port = await freePort();
  // The stand-in lays out the installation folder; stopped, the engine is installed but not running.
  await (await startComfy({ dir, qwenPort: port })).stop();
  const config = { "local_model.json": { enabled: true, engine: "qwen", tamselimage_root: dir, qwen_url: `http://127.0.0.1:${port}` } };
  const s = await stack(email, { config, jobMs: 500 });
  const { page } = await openBench(s, { email });

  const card = page.locator(".tier-local");
  assert.equal(await card.getAttribute("data-state"), "idle");
  assert.equal(await page.locator("#local-state").textContent(), "未启动");
  assert.equal(await page.getByRole("radio", { name: /本地/ }).isEnabled(), true);
  const start = page.getByRole("button", { name: "启动本地模型" });
  const started = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/local/start");
  await start.click();
  assert.equal((await started).status(), 202);
  await page.waitForFunction(() => document.querySelector(".tier-local").dataset.state === "busy");
  assert.equal(await start.isVisible(), false);
  await shoot(page, "workbench-local-starting", [SMALL]);

  // The engine comes up; the page's polling notices.
  const comfy = await startComfy({ dir, qwenPort: port, renderMs: 200 });
  await page.waitForFunction(() => document.querySelector(".tier-local").dataset.state === "ok", null, { timeout: scaled(15000) });
  assert.equal(await page.locator("#local-state").textContent(), "已就绪");

  await page.locator(".tier-local label").click();
  assert.equal(await page.getByRole("radio", { name: /本地/ }).isChecked(), true);
  await page.getByRole("textbox", { name: "提示词" }).fill("本机显卡画的一碗拉面");
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/generate");
  await page.getByRole("button", { name: /^生成/ }).click();
  const id = (await (await answer).json()).job_id;
  await waitStatus(page, id, "done", 20000);
  assert.match(await job(page, id).locator(".job-meta").textContent(), /^本地 · 1 \/ 1 张/);
  await page.waitForFunction(() => document.querySelectorAll("#results-grid .result img").length === 1);
  await s.done();
  await comfy.stop();
});

test("the channel indicator shows a gateway that is down and reconnects once it is up", async () => {
  const email = "channel@lumaro.example";
  const port = await freePort();
  const config = { "tavrel.json": { gateway: { enabled: true, base: `http://127.0.0.1:${port}/api/predict/v1` } } };
  const s = await stack(email, { config });
  const { page } = await openBench(s, { email });
  page.allowAnswer("/api/channel/reconnect", 503);
  page.allowAnswer("/api/generate", 503);

  await page.waitForFunction(() => document.getElementById("channel").dataset.state === "error");
  assert.equal(await page.locator("#channel-text").textContent(), "生成通道未连接");
  const reconnect = page.getByRole("button", { name: "重新连接" });
  await reconnect.click();
  await page.locator(".toast.error", { hasText: "无法连接 Tavrel 生成通道，请检查网络后重试" }).waitFor();
  assert.equal(await page.locator("#channel").getAttribute("data-state"), "error");

  // Generating says why it cannot, in a note that stays until dismissed.
  await page.getByRole("textbox", { name: "提示词" }).fill("一座桥");
  await page.getByRole("button", { name: /^生成/ }).click();
  await page.locator('.toast[data-sticky="true"]', { hasText: "无法连接 Tavrel 生成通道，请检查网络后重试" }).waitFor();

  const gateway = await startSandbox({ email: "other@lumaro.example", port });
  await reconnect.click();
  await page.waitForFunction(() => document.getElementById("channel").dataset.state === "ok");
  assert.equal(await page.locator("#channel-text").textContent(), "生成通道已连接");
  assert.equal(await reconnect.isVisible(), false);
  await s.done();
  await gateway.stop();
});

test("every control has a name, the keyboard reaches generate, and focus is visible", async () => {
  const email = "keys@lumaro.example";
  const s = await stack(email);
  const { page, client } = await openBench(s, { email });

  // Accessible names: a label, aria-label or aria-labelledby, or the text of a button.
  const unnamed = await page.evaluate(() => {
    const byIds = (ids) => (ids || "").split(/\s+/).map((id) => document.getElementById(id)?.textContent || "").join(" ");
    const name = (el) => [
      el.getAttribute("aria-label"),
      byIds(el.getAttribute("aria-labelledby")),
      el.labels ? Array.from(el.labels).map((l) => l.textContent).join(" ") : "",
      el.tagName === "BUTTON" || el.tagName === "A" ? el.textContent : "",
    ].join("").trim();
    return Array.from(document.querySelectorAll("input, textarea, select, button, a[href]"))
      .filter((el) => !name(el)).map((el) => el.outerHTML.slice(0, 100));
  });
  assert.deepEqual(unnamed, []);
  for (const [role, name] of [["textbox", "提示词"], ["searchbox", "搜索全部历史"], ["radio", /^Low/], ["radio", /^2K/],
    ["radio", /^16:9/], ["radio", /^3 张/], ["button", /^生成/], ["button", "润色"]])
    assert.equal(await page.getByRole(role, { name, exact: typeof name === "string" }).count(), 1, `${role} ${name}`);
  assert.match(await page.getByLabel(/添加参考图/).getAttribute("type"), /^file$/);

  // From the prompt, Tab goes through the compose column to generate, each
  // stop visibly focused; the radio groups are one stop each.
  await page.getByRole("textbox", { name: "提示词" }).focus();
  const stops = [];
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      const shown = el.classList.contains("sr") ? el.nextElementSibling || el.parentElement : el;
      const style = getComputedStyle(shown);
      const box = shown.getBoundingClientRect();
      return {
        what: el.id || el.name || el.textContent.trim().slice(0, 12),
        outlined: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0,
        visible: box.width > 0 && box.height > 0,
      };
    });
    stops.push(stop);
    if (stop.what === "generate") break;
  }
  assert.equal(stops.at(-1).what, "generate", `tab stops: ${stops.map((x) => x.what).join(" → ")}`);
  assert.deepEqual(stops.filter((x) => !x.outlined || !x.visible), [], "stops without a visible focus");
  await shoot(page, "workbench-keyboard", [SMALL]);  // focus scrolled through the column, the page stays put
  const names = stops.map((x) => x.what);
  for (const group of ["tier", "size", "ratio", "count"]) assert.equal(names.filter((n) => n === group).length, 1, group);

  // Arrows move within a group.
  await page.locator('input[name="size"]:checked').focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator('input[name="size"]:checked').getAttribute("value"), "2K");

  // The account menu by keyboard: open, move, close, back to its button.
  await page.locator("#account-button").focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement?.id === "account-refresh");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.id), "ops-link");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.activeElement.id), "account-button");
  assert.equal(await page.locator("#account-menu").isVisible(), false);

  // The login page: e-mail, password, remember me, log in.
  const { context, page: login } = await freshPage();
  await openLogin(login, s.wb);
  await login.locator("#email").focus();
  const order = [];
  for (let i = 0; i < 3; i++) {
    await login.keyboard.press("Tab");
    order.push(await login.evaluate(() => document.activeElement.id));
  }
  assert.deepEqual(order, ["password", "remember", "login-button"]);
  login.assertClean();
  await context.close();

  // The session ends elsewhere: the next answer names the login page, and
  // the workbench goes there.
  page.allowAnswer(/^\/api\//, 401);
  assert.equal((await client.post("/api/tvl/logout")).status, 200);
  await page.getByRole("textbox", { name: "提示词" }).fill("再来一张");
  await page.keyboard.press("Control+Enter");
  await page.waitForURL((u) => u.pathname === "/login");
  await s.done();
});
