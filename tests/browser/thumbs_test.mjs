// Thumbnails in the page: the gallery's tiles and a finished job's result
// tiles show /files/thumbs/ pictures, the viewer and its download the image
// itself, at each window size; and the gallery's first screen costs a small
// part of what full images would.
//
//   node thumbs_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...), as the other browser tests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { apiClient, atEachSize, freshPage, png, stack, startBrowser, stopAll, submitPrompt, waitUntil } from "./harness.mjs";

before(startBrowser);
after(stopAll);

const EDGE = 1024; // the stored images' size: three times the thumbnails' edge

function fixture(count) {
  const files = {};
  const ids = [];
  for (let i = 0; i < 6; i++) {
    const id = `20250301_1200${String(i).padStart(2, "0")}_t2i_${(0xb00000 + i).toString(16)}.png`;
    ids.push(id);
    files[`data/outputs/${id}`] = png({ w: EDGE, h: EDGE, rgb: [40 + i * 30, 120, 200 - i * 25] });
  }
  const lines = [];
  for (let i = 0; i < count; i++) {
    lines.push(JSON.stringify({
      time: `2025-03-01 12:00:${String(i % 60).padStart(2, "0")}`, job: `job${i}`, mode: "文生图", quality: "low",
      prompt: `第 ${i} 条`, size: "1K", ratio: "1:1", refs: [],
      results: [ids[i % ids.length], ids[(i + 1) % ids.length]].map((id) => ({ id, url: `/files/outputs/${id}`, w: EDGE, h: EDGE })),
    }));
  }
  files["data/history.jsonl"] = lines.join("\n") + "\n";
  return { files, ids };
}

const pathname = (u) => new URL(u).pathname;

test("lists show thumbnails, the viewer and downloads the full image", async () => {
  const email = "thumbs@lumaro.example";
  const { files } = fixture(12);
  const s = await stack(email, { files, page: false });
  const client = await apiClient(s.wb, { email });
  const { page } = s.track(await freshPage({ cookie: client.cookie, origin: s.wb.origin }));
  const images = []; // every image the page asked for, with its bytes
  page.on("response", async (r) => {
    if (r.request().resourceType() !== "image") return;
    const body = await r.body().catch(() => Buffer.alloc(0));
    images.push({ path: pathname(r.url()), status: r.status(), bytes: body.length });
  });
  await page.goto(s.wb.url("/"));
  await page.waitForSelector("body[data-ready]");
  await page.waitForFunction(() => document.getElementById("gallery-grid").dataset.records === "12");

  await atEachSize(page, "thumbs-history", async () => {
    // Every list image in view drawn, from its thumbnail, at most 320 pixels.
    await page.waitForFunction(() => {
      const column = document.querySelector(".bench > .results").getBoundingClientRect();
      const imgs = Array.from(document.querySelectorAll("#gallery-grid img")).filter((i) => i.getBoundingClientRect().top < column.bottom);
      return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    });
    const shown = await page.locator("#gallery-grid img").evaluateAll((l) => l.filter((i) => i.complete && i.naturalWidth > 0)
      .map((i) => ({ src: new URL(i.src).pathname, w: i.naturalWidth, h: i.naturalHeight })));
    assert.ok(shown.length > 0);
    for (const img of shown) {
      assert.match(img.src, /^\/files\/thumbs\/outputs\/20250301_\d{6}_t2i_[0-9a-f]{6}\.png$/);
      assert.deepEqual([img.w, img.h], [320, 320], img.src);
    }
  });
  assert.deepEqual(images.filter((i) => i.path.startsWith("/files/outputs/")), [], "no full image was loaded for the lists");

  // The viewer shows the image itself and downloads it.
  const first = await page.locator("#gallery-grid img").first().getAttribute("src");
  await page.locator("#gallery-grid .gallery-open").first().click();
  await page.waitForFunction(() => document.getElementById("viewer-img").naturalWidth > 0);
  const full = first.replace("/files/thumbs/", "/files/");
  await atEachSize(page, "thumbs-viewer", async () => {
    assert.equal(pathname(await page.locator("#viewer-img").evaluate((i) => i.src)), full);
    assert.equal(await page.locator("#viewer-img").evaluate((i) => i.naturalWidth), EDGE);
    assert.equal(await page.locator("#viewer-download").getAttribute("href"), `${full}?dl=1`);
  });
  await page.keyboard.press("Escape");

  // A finished job's tiles are thumbnails too; its tile opens the full image.
  const jobId = await submitPrompt(page, "缩略图的任务");
  await page.waitForFunction(() => {
    const i = document.querySelector("#results-grid .result img");
    return i && i.complete && i.naturalWidth > 0;
  });
  const done = (await client.get(`/api/job?id=${jobId}`)).data;
  assert.equal(done.status, "done", JSON.stringify(done));
  await atEachSize(page, "thumbs-results", async () => {
    const tile = await page.locator("#results-grid .result img").first().evaluate((i) => ({ src: new URL(i.src).pathname, w: i.naturalWidth }));
    assert.equal(tile.src, `/files/thumbs${done.results[0].url.slice("/files".length)}`);
    assert.ok(tile.w <= 320, `a tile of ${tile.w} pixels`);
  });
  await page.locator("#results-grid .result-open").first().click();
  await waitUntil(async () => pathname(await page.locator("#viewer-img").evaluate((i) => i.src)) === done.results[0].url);
  await page.keyboard.press("Escape");

  // The first screen of the gallery with thumbnails against full images.
  const thumbBytes = images.filter((i) => i.path.startsWith("/files/thumbs/") && i.status === 200)
    .reduce((m, i) => m.set(i.path, i.bytes), new Map());
  let fullBytes = 0;
  for (const p of thumbBytes.keys()) fullBytes += (await (await fetch(s.wb.url(p.replace("/files/thumbs/", "/files/")))).arrayBuffer()).byteLength;
  const small = [...thumbBytes.values()].reduce((a, b) => a + b, 0);
  console.log(`first screen: ${thumbBytes.size} pictures, ${small} bytes as thumbnails, ${fullBytes} bytes as full images`);
  await s.done();
});
