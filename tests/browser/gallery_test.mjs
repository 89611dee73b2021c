// The gallery in the workbench's centre, in a real browser (the system
// chromium, driven by playwright-core) against a copy of the workbench and
// tavrel-sandbox over real sockets, over a history written into the
// workbench's root before it starts (with real small PNG files for its
// images): the search of the whole history and the filters with their true
// totals, favourites and hidden images across a reload, the viewer stepping
// past the last image loaded, the comparison of two images, 再来一次 and
// 复用设置, the queue's moves beside it, and pages by cursor far past 500
// records. Then the scale: 100,000 history lines scroll without a long task,
// and the window's memory (the renderer's JavaScript heap and the browser's
// anonymous memory) after 2,000 images stays within 1.5× of its memory with
// the first 50. Every case fails on a console error or a failed request.
//
//   node gallery_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...), as the other page tests. The scale figures are printed and
// kept in SCREENSHOT_DIR/gallery-scale.json.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  apiClient, assertAxeClean, atEachSize, freshPage, png, scaled, shotDir, slowdownOf, stack, startBrowser, stopAll, waitUntil,
} from "./harness.mjs";

before(startBrowser);
after(stopAll);

const VIEW = { width: 1366, height: 768 };
const PAGE = 50; // records of a page, as the page asks
const TIERS = ["low", "high", "max"];
const SIZES = ["1K", "2K", "3K"];
const RATIOS = ["1:1", "4:3", "16:9", "9:16"];

// ---------------------------------------------------------------- fixtures

const pad = (n, w = 2) => String(n).padStart(w, "0");
const dayOf = (i, perDay) => new Date(Date.UTC(2024, 0, 1) + Math.floor(i / perDay) * 86400000).toISOString().slice(0, 10);
const outputId = (day, i, k) => `${day.replace(/-/g, "")}_${pad(i % 24)}${pad(i % 60)}${pad(k % 60)}_t2i_${(0x100000 + k).toString(16)}.png`;

const UPLOAD = "20240409_101010_abcdef.png"; // a reference stored here
const AGAIN = 9998; // the line 再来一次 and 复用设置 are tried on
const OLD = 7; // the only line with the word below
const OLD_WORD = "琥珀色的独角鲸";
const MARK = "五十张之一"; // in the newest lines of the scale test's history

// `count` history lines as the service writes them, the oldest first: one
// day per `perDay` lines from 2024-01-01, tiers, modes, sizes and ratios in
// turn, 1 to 4 images a line (or `each`). The newest `distinct` lines have
// images of their own (marks are by image, so the lines that are marked
// share none); older lines reuse a pool of `pool`. The newest `marked`
// lines carry MARK in their prompt. Files of every image are written with it.
function historyOf(count, { perDay = 100, distinct = 300, pool = 40, each = null, marked = 0 } = {}) {
  const files = {};
  const lines = [];
  const recs = [];
  let k = 0;
  const shared = [];
  for (let p = 0; p < pool; p++) {
    const id = outputId("2024-01-01", p, k++);
    shared.push(id);
    files[`data/outputs/${id}`] = png({ w: 40, h: 40, rgb: [30 + p * 5, 110, 220 - p * 4] });
  }
  for (let i = 0; i < count; i++) {
    const day = dayOf(i, perDay);
    const n = each ?? 1 + (i % 4);
    const ids = [];
    for (let j = 0; j < n; j++) {
      if (i >= count - distinct) {
        const id = outputId(day, i, k++);
        files[`data/outputs/${id}`] = png({ w: 40, h: 40, rgb: [(i * 7) % 256, (j * 60) % 256, 140] });
        ids.push(id);
      } else {
        ids.push(shared[(i + j) % pool]);
      }
    }
    const within = i % perDay;
    const rec = {
      time: `${day} ${pad(8 + Math.floor(within / 60) % 16)}:${pad(within % 60)}:${pad(i % 60)}`,
      job: `job${pad(i, 9)}`,
      mode: i % 4 === 0 ? "图生图" : "文生图",
      quality: TIERS[i % 3],
      prompt: i === OLD ? `第 ${i} 条：${OLD_WORD}在冰川下游动` : `第 ${i} 条：${i % 2 ? "海边的灯塔，黄昏" : "森林里的小屋，晨雾"}`,
      size: SIZES[i % 3],
      ratio: RATIOS[i % 4],
      refs: [],
      results: ids.map((id) => ({ id, url: `/files/outputs/${id}`, w: 40, h: 40 })),
    };
    if (i === AGAIN) Object.assign(rec, { mode: "图生图", quality: "max", size: "2K", ratio: "3:4", refs: [UPLOAD] });
    if (i >= count - marked) rec.prompt += `（${MARK}）`;
    recs.push(rec);
    lines.push(JSON.stringify(rec));
  }
  files["data/history.jsonl"] = lines.join("\n") + "\n";
  return { files, recs };
}

// ---------------------------------------------------------------- helpers

const scroller = ".bench > .results";
const tiles = (page) => page.locator("#gallery-grid .gallery-tile");
const tileOf = (page, i) => page.locator(`#gallery-grid .gallery-tile[data-at="${i}"]`);

// The gallery as the page holds it now.
const state = (page) => page.evaluate(() => {
  const g = document.getElementById("gallery-grid");
  return {
    images: Number(g.dataset.count), records: Number(g.dataset.records), end: g.dataset.end === "true",
    total: document.getElementById("gallery-count").textContent, note: document.getElementById("gallery-state").textContent,
    empty: !document.getElementById("gallery-empty").hidden,
  };
});

// Runs `act` (a change of search or filter) and waits for the first page
// it asks for to be on the page; the gallery's state then.
async function searched(page, act) {
  const first = page.waitForResponse((r) => {
    const u = new URL(r.url());
    return u.pathname === "/api/gallery" && u.searchParams.get("limit") === String(PAGE) && !u.searchParams.has("cursor");
  });
  await act();
  await (await first).finished();
  await page.waitForFunction(() => document.getElementById("gallery-count").textContent !== "" &&
    document.getElementById("gallery-grid").dataset.records !== undefined);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  return state(page);
}

// Waits until the index has caught up: no note of its progress, nor of the
// fallback to the newest lines.
async function indexed(page, timeout = 60000) {
  await page.waitForFunction(() => document.getElementById("gallery-state").textContent === "" &&
    document.getElementById("gallery-count").textContent !== "", null, { timeout: scaled(timeout) });
}

// After a change of the window's size: the page's frame that follows it,
// where the gallery lays its blocks out again.
const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));

// The first page's prompt of tile `i` (its label names it).
const labelOf = (page, i) => tileOf(page, i).locator(".gallery-open").getAttribute("aria-label");

const checkedValue = (page, name) => page.locator(`input[name="${name}"]:checked`).getAttribute("value");

// ------------------------------------------------------------------- cases

test("a gallery of 10,000 history lines: search, filters, marks, viewer, compare, 再来一次, queue moves, no cliff", async (t) => {
  const email = "gallery@lumaro.example";
  const { files, recs } = historyOf(10000);
  files[`data/uploads/${UPLOAD}`] = png({ w: 24, h: 24, rgb: [250, 200, 40] });
  // One cloud slot and jobs that outlast the case: 再来一次's job runs, the
  // ones after it wait to be moved.
  const s = await stack(email, { files, jobMs: 600000, product: { cloud_concurrency: 1 }, page: false });
  const client = await apiClient(s.wb, { email });
  const { page } = s.track(await freshPage({ viewport: VIEW, cookie: client.cookie, origin: s.wb.origin }));
  const firstPages = [];
  page.on("request", (r) => { if (r.url().endsWith(`/api/gallery?limit=${PAGE}`)) firstPages.push(r.url()); });
  await page.goto(s.wb.url("/"));
  await page.waitForSelector("body[data-ready]");
  assert.equal(firstPages.length, 1, "the page's early request is the gallery's first page");
  await indexed(page);
  const newest = recs.slice().reverse();
  const started = []; // jobs to cancel at the end
  const visible = (rs) => rs.reduce((n, r) => n + r.results.length, 0);

  await t.test("the first page: the true total, thumbnails only, lazily", async () => {
    const st = await state(page);
    assert.equal(st.total, "共 10000 条");
    assert.equal(st.records, PAGE);
    assert.equal(st.images, visible(newest.slice(0, PAGE)));
    assert.match(await labelOf(page, 0), /^查看大图：第 9999 条/, "newest first");
    const imgs = await page.locator("#gallery-grid img").evaluateAll((l) => l.map((i) => ({
      src: new URL(i.src).pathname, lazy: i.loading, decoding: i.decoding,
    })));
    assert.ok(imgs.length > 0 && imgs.length <= st.images);
    for (const i of imgs) {
      assert.match(i.src, /^\/files\/thumbs\/outputs\/\d{8}_\d{6}_t2i_[0-9a-f]{6}\.png$/);
      assert.deepEqual([i.lazy, i.decoding], ["lazy", "async"]);
    }
    assert.equal(await page.getByRole("button", { name: "加载更多" }).count(), 0);
    assert.equal(await page.locator(".history, #history-list").count(), 0, "the history sidebar is gone");
    await atEachSize(page, "gallery", async (size) => {
      await settled(page);
      await page.waitForFunction(() => {
        const i = document.querySelector("#gallery-grid img");
        return i && i.complete && i.naturalWidth > 0;
      });
      const box = await tileOf(page, 0).boundingBox();
      assert.ok(box.width >= 140 && Math.abs(box.width - box.height) < 2, `a square tile of ${box.width}×${box.height}`);
      const doc = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
      assert.ok(doc[0] <= size.width && doc[1] <= size.height, `the page itself scrolls at ${size.width}: ${doc}`);
      await assertAxeClean(page, `the gallery at ${size.width}×${size.height}`);
    });
    await page.setViewportSize(VIEW);
  });

  await t.test("the search looks through the whole history, with the true total", async () => {
    const box = page.getByRole("searchbox", { name: "搜索全部历史" });
    const cases = [
      { q: OLD_WORD, why: "a word only in an old line, far past the first page" },
      { q: "第 99", why: "a term of 111 lines" },
      { q: "灯塔", why: "half of them" },
      { q: "没有这句话", why: "nothing" },
      { q: "", why: "no search again" },
    ];
    for (const c of cases) {
      const want = c.q ? recs.filter((r) => r.prompt.includes(c.q)) : recs;
      const st = await searched(page, () => box.fill(c.q));
      assert.equal(st.total, `共 ${want.length} 条`, c.why);
      assert.equal(st.records, Math.min(PAGE, want.length), c.why);
      assert.equal(st.empty, want.length === 0, c.why);
      if (want.length) assert.equal(await labelOf(page, 0), `查看大图：${want.at(-1).prompt}`, c.why);
    }
    const old = await searched(page, () => box.fill(OLD_WORD));
    assert.equal(old.images, recs[OLD].results.length);
    await atEachSize(page, "gallery-search");
    await searched(page, () => box.fill(""));
    await page.setViewportSize(VIEW);
  });

  await t.test("the filters: tier, mode, dates, favourites only, together", async () => {
    const set = async (f) => searched(page, async () => {
      if (f.tier !== undefined) await page.getByRole("combobox", { name: "画质档位" }).selectOption(f.tier);
      if (f.mode !== undefined) await page.getByRole("combobox", { name: "模式" }).selectOption(f.mode);
      if (f.from !== undefined) await page.getByLabel("起始日期").fill(f.from);
      if (f.to !== undefined) await page.getByLabel("结束日期").fill(f.to);
      if (f.fav !== undefined) await page.getByLabel("只看收藏").setChecked(f.fav);
    });
    const date = (r) => r.time.slice(0, 10);
    const rows = [
      { f: { tier: "max" }, keep: (r) => r.quality === "max", why: "one tier" },
      { f: { tier: "", mode: "图生图" }, keep: (r) => r.mode === "图生图", why: "one mode" },
      { f: { mode: "", from: "2024-02-01", to: "2024-02-01" }, keep: (r) => date(r) === "2024-02-01", why: "one day, both ends inclusive" },
      { f: { from: "2024-02-01", to: "2024-02-10" }, keep: (r) => date(r) >= "2024-02-01" && date(r) <= "2024-02-10", why: "ten days" },
      { f: { tier: "high", mode: "文生图" },
        keep: (r) => r.quality === "high" && r.mode === "文生图" && date(r) >= "2024-02-01" && date(r) <= "2024-02-10", why: "all at once" },
      { f: { tier: "", mode: "", from: "", to: "", fav: true }, keep: () => false, why: "no favourite yet" },
      { f: { fav: false }, keep: () => true, why: "every filter off again" },
    ];
    for (const row of rows) {
      const want = recs.filter(row.keep);
      const st = await set(row.f);
      assert.equal(st.total, `共 ${want.length} 条`, row.why);
      assert.equal(st.records, Math.min(PAGE, want.length), row.why);
      assert.equal(st.empty, want.length === 0, row.why);
      if (want.length) assert.equal(await labelOf(page, 0), `查看大图：${want.at(-1).prompt}`, row.why);
      if (row.why === "all at once") await atEachSize(page, "gallery-filters");
    }
    await page.setViewportSize(VIEW);
  });

  await t.test("a favourite and hidden images last across a reload, and come back when shown", async () => {
    const top = newest[0]; // four images of its own
    const two = newest[2]; // two images of its own
    const ids = top.results.map((r) => r.id);
    const mark = async (act) => {
      const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/gallery/mark");
      await act();
      const r = await answer;
      assert.equal(r.status(), 200, await r.text());
      return r.request().postDataJSON();
    };
    const star = tileOf(page, 0).getByRole("button", { name: "收藏" });
    assert.equal(await star.getAttribute("aria-pressed"), "false");
    assert.deepEqual(await mark(() => star.click()), { id: ids[0], fav: true });
    await page.waitForFunction(() => document.querySelector('#gallery-grid .gallery-tile[data-at="0"] .gallery-fav')
      .getAttribute("aria-pressed") === "true");
    // By keyboard: the star of the next tile.
    await tileOf(page, 1).locator(".gallery-open").focus();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.className), "gallery-fav");
    await mark(() => page.keyboard.press("Enter"));
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab"); // back on the star, which stayed
    await mark(() => page.keyboard.press("Enter")); // and off again
    await page.waitForFunction(() => document.querySelector('#gallery-grid .gallery-tile[data-at="1"] .gallery-fav')
      .getAttribute("aria-pressed") === "false");

    // Hiding the second image of the newest line: its tile goes, the line stays.
    const before = await state(page);
    assert.deepEqual(await mark(() => tileOf(page, 1).getByRole("button", { name: "隐藏", exact: true }).click()), { id: ids[1], hidden: true });
    await page.waitForFunction((n) => Number(document.getElementById("gallery-grid").dataset.count) === n, before.images - 1);
    assert.equal(await page.locator(`#gallery-grid .gallery-tile[data-id="${ids[1]}"]`).count(), 0);
    // Every image of a line hidden: the line leaves the total.
    for (const r of two.results) {
      const at = await page.locator(`#gallery-grid .gallery-tile[data-id="${r.id}"]`).getAttribute("data-at");
      await mark(() => tileOf(page, Number(at)).getByRole("button", { name: "隐藏", exact: true }).click());
      await page.waitForFunction((id) => !document.querySelector(`#gallery-grid .gallery-tile[data-id="${id}"]`), r.id);
    }
    await page.waitForFunction(() => document.getElementById("gallery-count").textContent === "共 9999 条");

    await page.reload();
    await page.waitForSelector("body[data-ready]");
    await indexed(page);
    const after = await state(page);
    assert.equal(after.total, "共 9999 条", "the line of hidden images alone stays out");
    assert.equal(await tileOf(page, 0).getAttribute("data-id"), ids[0]);
    assert.equal(await star.getAttribute("aria-pressed"), "true", "the favourite is kept");
    assert.equal(await page.locator(`#gallery-grid .gallery-tile[data-id="${ids[1]}"]`).count(), 0, "the hidden image too");
    assert.equal(await tileOf(page, 1).getAttribute("data-id"), ids[2]);

    // Favourites only: the one image.
    const favs = await searched(page, () => page.getByLabel("只看收藏").setChecked(true));
    assert.deepEqual([favs.total, favs.images], ["共 1 条", 1]);
    assert.equal(await tileOf(page, 0).getAttribute("data-id"), ids[0]);
    // Shown hidden: the hidden ones are back, with 取消隐藏.
    await searched(page, () => page.getByLabel("只看收藏").setChecked(false));
    const all = await searched(page, () => page.getByLabel("显示已隐藏").setChecked(true));
    assert.equal(all.total, "共 10000 条");
    const hiddenTile = page.locator(`#gallery-grid .gallery-tile[data-id="${ids[1]}"]`);
    assert.equal(await hiddenTile.getAttribute("data-hidden"), "true");
    await atEachSize(page, "gallery-marks", (size) => assertAxeClean(page, `hidden images shown at ${size.width}×${size.height}`));
    await page.setViewportSize(VIEW);
    await mark(() => hiddenTile.getByRole("button", { name: "取消隐藏" }).click());
    await page.waitForFunction((id) => document.querySelector(`#gallery-grid .gallery-tile[data-id="${id}"]`).dataset.hidden === "false", ids[1]);
    assert.equal(await hiddenTile.getByRole("button", { name: "隐藏", exact: true }).count(), 1);
    await searched(page, () => page.getByLabel("显示已隐藏").setChecked(false));
    assert.equal(await tileOf(page, 1).getAttribute("data-id"), ids[1], "shown again without hidden ones shown");
  });

  await t.test("a refused mark is shown and the old one kept", async () => {
    const star = tileOf(page, 2).getByRole("button", { name: "收藏" });
    const was = await star.getAttribute("aria-pressed");
    // The request turned into one for an id that is no file's: the
    // service's own refusal.
    page.allowAnswer("/api/gallery/mark", 400, "POST");
    await page.route("**/api/gallery/mark", (route) => route.continue({ postData: JSON.stringify({ id: "../x", fav: true }) }), { times: 1 });
    await star.click();
    await page.locator(".toast.error").first().waitFor();
    assert.equal(await star.getAttribute("aria-pressed"), was);
    await page.unroute("**/api/gallery/mark");
  });

  await t.test("the viewer steps through the whole gallery, past the first page's last image", async () => {
    const first = await state(page);
    const p1 = (await client.get(`/api/gallery?limit=${PAGE}`)).data;
    const p2 = (await client.get(`/api/gallery?limit=${PAGE}&cursor=${encodeURIComponent(p1.next)}`)).data;
    const nextId = p2.items[0].results.find((r) => !r.hidden).id;
    await tileOf(page, 0).locator(".gallery-open").click();
    const viewer = page.getByRole("dialog", { name: /×|大图/ });
    await viewer.waitFor({ state: "visible" });
    assert.equal(await page.locator("#viewer-pos").textContent(), `1 / ${first.images}+`);
    // Each image shown before the next step, so that none is cut off.
    const shownAt = (n) => page.waitForFunction((k) => {
      const img = document.getElementById("viewer-img");
      return document.getElementById("viewer-pos").textContent.startsWith(`${k} / `) && img.complete && img.naturalWidth > 0;
    }, n);
    await shownAt(1);
    for (let i = 1; i < first.images; i++) {
      await page.keyboard.press("ArrowRight");
      await shownAt(i + 1);
    }
    assert.equal(await page.locator("#viewer-pos").textContent(), `${first.images} / ${first.images}+`);
    assert.equal(await page.locator("#viewer-next").isDisabled(), false, "more to come");
    // Past the last image loaded: the next page comes, and its first image.
    await page.keyboard.press("ArrowRight");
    await shownAt(first.images + 1);
    assert.equal(new URL(await page.locator("#viewer-img").evaluate((i) => i.src)).pathname, `/files/outputs/${nextId}`);
    assert.ok((await state(page)).records === 2 * PAGE, "the second page is in the grid too");
    await page.locator("#viewer-next").click();
    await shownAt(first.images + 2);
    await page.keyboard.press("ArrowLeft");
    await shownAt(first.images + 1);
    await page.keyboard.press("ArrowLeft");
    await shownAt(first.images);
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "hidden" });
    // The focus is on the tile the viewer stopped at, in view.
    assert.equal(await page.evaluate(() => document.activeElement.closest(".gallery-tile")?.dataset.at), String(first.images - 1));
  });

  await t.test("two chosen images side by side; Escape closes the comparison", async () => {
    await page.locator(scroller).evaluate((el) => { el.scrollTop = 0; });
    const a = await tileOf(page, 0).getAttribute("data-id");
    const b = await tileOf(page, 2).getAttribute("data-id");
    const compare = page.locator("#gallery-compare");
    assert.equal(await compare.isDisabled(), true);
    await tileOf(page, 3).getByRole("button", { name: "选择对比" }).click();
    await tileOf(page, 0).getByRole("button", { name: "选择对比" }).click();
    await tileOf(page, 2).getByRole("button", { name: "选择对比" }).click();
    assert.equal(await tileOf(page, 3).locator(".gallery-pick").getAttribute("aria-pressed"), "false", "a third choice lets go of the first");
    assert.equal(await compare.textContent(), "对比（2/2）");
    await compare.click();
    const view = page.getByRole("dialog", { name: "对比" });
    await view.waitFor({ state: "visible" });
    await page.waitForFunction(() => ["compare-a", "compare-b"].every((k) => document.getElementById(k).naturalWidth > 0));
    const srcs = await page.locator(".compare-pane img").evaluateAll((l) => l.map((i) => new URL(i.src).pathname));
    assert.deepEqual(srcs, [`/files/outputs/${a}`, `/files/outputs/${b}`], "the full images, in the order chosen");
    const [ra, rb] = await page.locator(".compare-pane img").evaluateAll((l) => l.map((i) => i.getBoundingClientRect().toJSON()));
    assert.ok(ra.right <= rb.left && Math.abs(ra.top - rb.top) < 2, `side by side: ${JSON.stringify([ra, rb])}`);
    await atEachSize(page, "gallery-compare", (size) => assertAxeClean(page, `the comparison at ${size.width}×${size.height}`));
    await page.setViewportSize(VIEW);
    await page.keyboard.press("Escape");
    await view.waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement.id), "gallery-compare", "the focus goes back");
  });

  await t.test("复用设置 takes a line's settings; 再来一次 starts a job with them at once", async () => {
    const rec = recs[AGAIN];
    const tile = page.locator("#gallery-grid .gallery-tile", { has: page.locator(`[aria-label="查看大图：${rec.prompt}"]`) }).first();
    const generates = [];
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/generate") generates.push(r.postDataJSON()); });
    await tile.getByRole("button", { name: "复用设置" }).click();
    await page.waitForFunction((p) => document.getElementById("prompt").value === p, rec.prompt);
    assert.deepEqual([await checkedValue(page, "tier"), await checkedValue(page, "size"), await checkedValue(page, "ratio"),
      await checkedValue(page, "count")], ["max", "2K", "3:4", "3"]);
    await page.waitForFunction(() => document.querySelectorAll('#refs-list .ref[data-state="ready"] img').length === 1);
    assert.equal(generates.length, 0, "复用设置 only fills the form");

    // Another line's settings first, so that 再来一次 is seen to take its own.
    await tileOf(page, 0).getByRole("button", { name: "复用设置" }).click();
    await page.waitForFunction(() => document.querySelectorAll("#refs-list .ref").length === 0);
    const sent = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/generate");
    const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/generate");
    await tile.getByRole("button", { name: "再来一次" }).click();
    const body = (await sent).postDataJSON();
    assert.deepEqual({ prompt: body.prompt, quality: body.quality, size: body.size, ratio: body.ratio, count: body.count, refs: body.refs },
      { prompt: rec.prompt, quality: "max", size: "2K", ratio: "3:4", count: 3, refs: [UPLOAD] });
    const jobId = (await (await answer).json()).job_id;
    started.push(jobId);
    await page.locator(`.job[data-id="${jobId}"]`).waitFor();
    assert.equal(generates.length, 1);
  });

  await t.test("the queue's moves still work beside the gallery", async () => {
    const submit = async (prompt) => (await client.post("/api/generate", { prompt })).data.job_id;
    const a = await submit("等着的第一张");
    const b = await submit("等着的第二张");
    const place = async (id) => (await client.get(`/api/job?id=${id}`)).data.queue_pos;
    assert.deepEqual([await place(a), await place(b)], [1, 2]);
    await page.waitForFunction((id) => /排队第 2 位/.test(document.querySelector(`.job[data-id="${id}"] .job-meta`)?.textContent ?? ""),
      b, { timeout: scaled(10000) });
    const moved = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/job/move");
    await page.locator(`.job[data-id="${b}"]`).getByRole("button", { name: "下一个运行" }).click();
    assert.equal((await moved).status(), 200);
    assert.deepEqual([await place(a), await place(b)], [2, 1]);
    await page.getByRole("button", { name: "取消全部排队" }).click();
    for (const id of [a, b]) {
      await page.waitForFunction((i) => document.querySelector(`.job[data-id="${i}"]`)?.dataset.status === "cancelled", id,
        { timeout: scaled(10000) });
    }
    await atEachSize(page, "gallery-jobs");
    await page.setViewportSize(VIEW);
  });

  await t.test("a page the service does not give is asked for again by itself, and the error shows meanwhile", async () => {
    await searched(page, () => page.getByRole("searchbox", { name: "搜索全部历史" }).fill("灯塔"));
    const before = await state(page);
    assert.equal(before.records, PAGE);
    // The next page's first request answered 503 in the service's place.
    page.allowAnswer("/api/gallery", 503, "GET");
    const asked = [];
    const later = (u) => u.pathname === "/api/gallery" && u.searchParams.has("cursor");
    await page.route(later, (route) => {
      asked.push(route.request().url());
      if (asked.length === 1) return route.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify({ error: "服务繁忙" }) });
      return route.continue();
    });
    await page.locator(scroller).evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForFunction(() => document.getElementById("gallery-state").textContent === "服务繁忙");
    assert.equal(await page.getByRole("button", { name: "重试" }).isVisible(), true);
    await page.waitForFunction((n) => Number(document.getElementById("gallery-grid").dataset.records) > n, before.records,
      { timeout: scaled(15000) });
    assert.equal(asked.length >= 2 && asked[0] === asked[1], true, `the same page again: ${asked}`);
    assert.equal((await state(page)).note, "");
    await page.unroute(later);
    await searched(page, () => page.getByRole("searchbox", { name: "搜索全部历史" }).fill(""));
  });

  await t.test("pages by cursor go on far past 500 records, with few tiles in the page", async () => {
    const box = page.locator(scroller);
    const reached = await waitUntil(async () => {
      await box.evaluate((el) => { el.scrollTop = el.scrollHeight; });
      const st = await state(page);
      return st.records >= 700 ? st : null;
    }, { timeout: scaled(60000), every: 100 });
    assert.ok(reached, `records loaded: ${JSON.stringify(await state(page))}`);
    assert.equal(await page.getByRole("button", { name: "加载更多" }).count(), 0);
    // The tiles in view are of lines older than the newest 500.
    await page.waitForFunction(() => {
      const top = document.querySelector(".bench > .results").getBoundingClientRect();
      return Array.from(document.querySelectorAll("#gallery-grid .gallery-tile")).some((t) => {
        const r = t.getBoundingClientRect();
        return r.top >= top.top && r.bottom <= top.bottom;
      });
    });
    const inView = await page.evaluate(() => {
      const top = document.querySelector(".bench > .results").getBoundingClientRect();
      return Array.from(document.querySelectorAll("#gallery-grid .gallery-tile")).filter((t) => {
        const r = t.getBoundingClientRect();
        return r.top >= top.top && r.bottom <= top.bottom;
      }).map((t) => Number(/第 (\d+) 条/.exec(t.querySelector(".gallery-open").getAttribute("aria-label"))[1]));
    });
    assert.ok(inView.length > 0 && inView.every((n) => n < 10000 - 500), `lines in view: ${inView}`);
    const dom = await page.evaluate(() => ({
      tiles: document.querySelectorAll("#gallery-grid .gallery-tile").length,
      imgs: document.querySelectorAll("#gallery-grid img").length,
      loaded: Number(document.getElementById("gallery-grid").dataset.count),
    }));
    assert.ok(dom.loaded > 1500 && dom.tiles < 300 && dom.imgs === dom.tiles, `only the tiles near the view: ${JSON.stringify(dom)}`);
    await atEachSize(page, "gallery-far");
  });

  for (const id of started) await client.post("/api/job/cancel", { job_id: id });
  await s.done();
});

// ------------------------------------------------------------------ scale

// The memory of the browser's processes (the chromium children of this
// process, and theirs), in bytes: their anonymous pages (Pss_Anon: heaps,
// stacks, images decoded; shared only within this browser's own processes),
// which no other program's use of the same libraries changes, and their PSS
// for comparison (shared pages counted in part: it grows when another
// browser sharing the libraries exits, and a library page counts as private
// only while no other browser maps it, so neither is steady beside other
// tests' browsers).
function browserMemory() {
  const children = (pid) => {
    try {
      return fs.readdirSync(`/proc/${pid}/task`).flatMap((t) =>
        fs.readFileSync(`/proc/${pid}/task/${t}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number));
    } catch {
      return [];
    }
  };
  const tree = [];
  const walk = (pid) => { for (const c of children(pid)) { tree.push(c); walk(c); } };
  walk(process.pid);
  const out = { anon: 0, pss: 0, processes: 0 };
  for (const pid of tree) {
    let exe = "";
    try { exe = fs.readlinkSync(`/proc/${pid}/exe`); } catch { continue; }
    if (!/chrom/.test(exe)) continue;
    let text = "";
    try { text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"); } catch { continue; }
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0) * 1024;
    out.anon += kb("Pss_Anon");
    out.pss += kb("Pss");
    out.processes++;
  }
  assert.ok(out.processes > 0, "the browser's processes were found");
  return out;
}

test("100,000 history lines: scrolling shows no long task, and memory after 2,000 images stays within 1.5× of 50", async () => {
  const email = "gallery-scale@lumaro.example";
  // One image a line, so that images and lines count alike; the newest
  // 2,100 lines have images of their own.
  const { files } = historyOf(100000, { perDay: 1000, distinct: 2100, each: 1, marked: PAGE });
  const s = await stack(email, { files, page: false });
  const client = await apiClient(s.wb, { email });
  const { context, page } = s.track(await freshPage({ viewport: VIEW, cookie: client.cookie, origin: s.wb.origin }));
  await context.addInitScript(() => {
    // Every note of the gallery's state, as it changes.
    window.__notes = [];
    new MutationObserver(() => {
      const t = document.getElementById("gallery-state")?.textContent ?? "";
      if (t && window.__notes.at(-1) !== t) window.__notes.push(t);
    }).observe(document, { subtree: true, childList: true, characterData: true });
    window.__long = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__long.push({ at: Math.round(e.startTime), ms: Math.round(e.duration) });
    }).observe({ type: "longtask", buffered: true });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  // The renderer's JavaScript heap and DOM nodes (CDP's Performance
  // metrics) and the browser's anonymous memory, after a collection of
  // garbage; the sum is what the 1.5× holds for.
  const memory = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
    await cdp.send("HeapProfiler.collectGarbage");
    const m = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((x) => [x.name, x.value]));
    const b = browserMemory();
    return { heap: m.JSHeapUsedSize, nodes: m.Nodes, anon: b.anon, pss: b.pss, sum: m.JSHeapUsedSize + b.anon };
  };

  await page.goto(s.wb.url("/"));
  await page.waitForSelector("body[data-ready]");
  await indexed(page, 180000);
  assert.equal((await state(page)).total, "共 100000 条");
  // While the index caught up (if it had not when the page opened), the
  // page said how far it was, the percent never going back.
  const notes = await page.evaluate(() => window.__notes);
  const percents = notes.map((n) => {
    const m = /^正在建立索引… (\d{1,2})%(?: （索引未就绪，仅显示最近 500 条）)?$/.exec(n);
    assert.ok(m || n === "（索引未就绪，仅显示最近 500 条）", `a note of the index: ${n}`);
    return m ? Number(m[1]) : null;
  }).filter((x) => x !== null);
  assert.deepEqual(percents, percents.slice().sort((a, b) => a - b), `the index's progress: ${notes}`);
  // The window with 50 images: a search that finds the newest 50 lines,
  // scrolled through to its end and back as the 2,000 will be, each image
  // drawn on the way.
  const box = page.locator(scroller);
  const search = page.getByRole("searchbox", { name: "搜索全部历史" });
  const fifty = await searched(page, () => search.fill(MARK));
  assert.deepEqual([fifty.total, fifty.images, fifty.end], [`共 ${PAGE} 条`, PAGE, true]);
  const drawn = () => page.waitForFunction(() => {
    const bottom = document.querySelector(".bench > .results").getBoundingClientRect().bottom;
    return Array.from(document.querySelectorAll("#gallery-grid img")).filter((i) => i.getBoundingClientRect().top < bottom)
      .every((i) => i.complete && i.naturalWidth > 0);
  });
  for (let end = false; !end;) {
    end = await box.evaluate(async (el) => {
      el.scrollTop += el.clientHeight * 0.9;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
      return el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
    });
    await drawn();
  }
  await box.evaluate((el) => { el.scrollTop = 0; });
  await drawn();
  const with50 = { ...(await memory()), images: (await state(page)).images };
  assert.equal(with50.images, PAGE);

  // The whole gallery again, then down through it most of a screen at a
  // time, waiting at the end of what is loaded for the next page, until the
  // 2,000th image has passed the bottom of the view. Only the long tasks of
  // that time count (the collections of garbage asked for are some).
  await searched(page, () => search.fill(""));
  await drawn();
  const from = await page.evaluate(() => performance.now());
  let steps = 0;
  for (;;) {
    const at = await box.evaluate(async (el) => {
      el.scrollTop += el.clientHeight * 0.9;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
      const g = document.getElementById("gallery-grid");
      const bottom = el.getBoundingClientRect().bottom;
      const passed = Array.from(g.querySelectorAll(".gallery-tile")).filter((t) => t.getBoundingClientRect().top < bottom)
        .reduce((m, t) => Math.max(m, Number(t.dataset.at) + 1), 0);
      return { images: Number(g.dataset.count), passed, end: el.scrollTop + el.clientHeight >= el.scrollHeight - 2 };
    });
    steps++;
    if (at.passed >= 2000) break;
    if (at.end) {
      const grew = await page.waitForFunction((n) => Number(document.getElementById("gallery-grid").dataset.count) > n, at.images,
        { timeout: scaled(20000) }).then(() => true, () => false);
      assert.ok(grew, `no next page after ${at.images} images: ${JSON.stringify(await state(page))}`);
    }
  }
  const to = await page.evaluate(() => new Promise((r) => setTimeout(() => r(performance.now()), 100)));
  const long = await page.evaluate(([a, b]) => window.__long.filter((x) => x.at >= a && x.at <= b), [from, to]);
  const after2000 = { ...(await memory()), images: (await state(page)).images };
  const dom = await page.evaluate(() => ({
    tiles: document.querySelectorAll("#gallery-grid .gallery-tile").length, imgs: document.querySelectorAll("#gallery-grid img").length,
  }));
  // Long tasks: 50 ms on a quiet machine; on a loaded one the browser's
  // thread waits for a core too, and the limit grows with the load (the
  // sanitizers of the build tree do not slow the browser).
  const limit = 50 * slowdownOf({ env: process.env.OVRIN_TEST_SLOWDOWN, loadavg: os.loadavg()[0], cores: os.cpus().length });
  const figures = {
    index_notes: notes, steps, long_tasks: long, long_task_limit_ms: limit, with50, after2000, dom_after2000: dom,
    ratio_sum: after2000.sum / with50.sum, ratio_heap: after2000.heap / with50.heap, ratio_nodes: after2000.nodes / with50.nodes,
    ratio_anon: after2000.anon / with50.anon, ratio_pss: after2000.pss / with50.pss,
  };
  fs.writeFileSync(path.join(shotDir, "gallery-scale.json"), JSON.stringify(figures, null, 2) + "\n");
  console.log("gallery scale", JSON.stringify(figures));
  // The observer does see a long task: one made on purpose.
  await page.evaluate(() => setTimeout(() => { const end = performance.now() + 80; while (performance.now() < end); }));
  await page.waitForFunction(() => window.__long.some((t) => t.ms >= 75));

  assert.deepEqual(long.filter((x) => x.ms > limit), [], `no long task over ${limit} ms while scrolling`);
  assert.ok(after2000.images >= 2000 && after2000.images <= 2200, `images loaded: ${JSON.stringify(after2000)}`);
  assert.ok(figures.ratio_sum <= 1.5, `memory after 2,000 images: ${JSON.stringify(figures)}`);
  assert.ok(dom.tiles < 300, `tiles in the page after 2,000 images: ${JSON.stringify(dom)}`);
  await atEachSize(page, "gallery-scale");
  await s.done();
});
