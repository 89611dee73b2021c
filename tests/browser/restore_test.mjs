// Taking settings back, and references that are images, in a real browser
// against a copy of the workbench and tavrel-sandbox: the gallery, a job's
// "复用设置" and a dropped PNG made here all restore prompt, tier, size,
// ratio, count and references; a PNG's settings tag is read as hostile
// input; a file that is no image never becomes a reference, and a stored
// one the browser cannot show is named, not drawn broken. Every case fails
// on a console error or a failed request.
//
//   node restore_test.mjs BUILD_DIR [SCREENSHOT_DIR]
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { apiClient, atEachSize, finishedJob, freshPage, handOverFile, png, scaled, stack, startBrowser, stopAll, tEXt } from "./harness.mjs";

before(startBrowser);
after(stopAll);

// ---------------------------------------------------------------- helpers

async function openBench(s, email) {
  const client = await apiClient(s.wb, { email });
  const { page } = s.track(await freshPage({ viewport: { width: 1366, height: 768 }, cookie: client.cookie, origin: s.wb.origin }));
  await page.goto(s.wb.url("/"));
  await page.waitForSelector("body[data-ready]");
  return { client, page };
}

// A fresh look at the page: nothing kept from an earlier restore.
async function reset(page) {
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.waitForSelector("body[data-ready]");
}

// What the compose panel holds now: the prompt, the chosen tier, size,
// ratio and count, and the references by the file id they show.
function compose(page) {
  return page.evaluate(() => {
    const checked = (n) => document.querySelector(`input[name="${n}"]:checked`)?.value ?? null;
    return {
      prompt: document.getElementById("prompt").value,
      tier: checked("tier"), size: checked("size"), ratio: checked("ratio"), count: checked("count"),
      refs: Array.from(document.querySelectorAll("#refs-list .ref")).map((li) => {
        const img = li.querySelector("img");
        return img ? new URL(img.src).pathname.split("/").pop() : li.querySelector("[title]")?.title ?? null;
      }),
    };
  });
}

async function waitRefs(page, n) {
  await page.waitForFunction((k) => document.querySelectorAll('#refs-list .ref[data-state="ready"]').length === k &&
    document.querySelectorAll("#refs-list .ref").length === k, n);
}

async function upload(client, bytes) {
  const r = await client.post("/api/upload", { images: [`data:image/png;base64,${Buffer.from(bytes).toString("base64")}`] });
  assert.equal(r.status, 200, JSON.stringify(r.data));
  return r.data.files[0];
}

// ------------------------------------------------------------------ cases

test("the gallery's 复用设置, a job's 复用设置 and a dropped PNG made here restore the same settings", async (t) => {
  const email = "restore@lumaro.example";
  const s = await stack(email, { jobMs: 300 });
  const client = await apiClient(s.wb, { email });
  const ups = [(await upload(client, png({ rgb: [200, 10, 10] }))).id, (await upload(client, png({ rgb: [10, 200, 10] }))).id];
  const job = await finishedJob(client, { prompt: "港口的清晨，薄雾里的渔船", quality: "high", size: "2K", ratio: "16:9", count: 3, refs: ups });
  assert.equal(job.status, "done", JSON.stringify(job));
  assert.equal(job.results.length, 3);
  const made = Buffer.from(await (await fetch(s.wb.url(job.results[0].url))).arrayBuffer());
  const want = { prompt: "港口的清晨，薄雾里的渔船", tier: "high", size: "2K", ratio: "16:9", count: "3", refs: ups };

  const { page } = await openBench(s, email);
  const fresh = await compose(page);
  assert.deepEqual({ ...fresh, prompt: "" }, { prompt: "", tier: "low", size: "1K", ratio: "1:1", count: "1", refs: [] },
    "the panel starts from other settings than the job's");

  const ways = [
    { name: "the gallery", run: () => page.locator("#gallery-grid .gallery-tile").first().getByRole("button", { name: "复用设置" }).click() },
    {
      name: "the job's 复用设置",
      run: async () => {
        const card = page.locator(`.job[data-id="${job.id}"]`);
        const reuse = card.locator(".job-reuse");
        if (!(await reuse.isVisible())) await card.locator(".job-toggle, [aria-expanded]").first().click();
        await reuse.click();
      },
    },
    { name: "a dropped PNG made here", run: () => handOverFile(page, { name: "港口.png", bytes: made }, "drop", ".results") },
  ];
  for (const way of ways) {
    await t.test(way.name, async () => {
      await reset(page);
      await way.run();
      await page.waitForFunction((p) => document.getElementById("prompt").value === p, want.prompt);
      await waitRefs(page, 2);
      await atEachSize(page, `restore-${ways.indexOf(way) + 1}`, async () => {
        assert.deepEqual(await compose(page), want, way.name);
      });
    });
  }
  // The restored settings are what the next request sends.
  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/generate");
  await page.keyboard.press("Control+Enter");
  const body = (await sent).postDataJSON();
  assert.deepEqual([body.prompt, body.quality, body.size, body.ratio, body.count, body.refs],
    [want.prompt, "high", "2K", "16:9", 3, ups]);
  await s.done();
});

test("a PNG's settings tag restores only what is valid here; without one the prompt alone comes back", async () => {
  const email = "tag@lumaro.example";
  const s = await stack(email);
  const client = await apiClient(s.wb, { email });
  const kept = (await upload(client, png({ rgb: [20, 20, 220] }))).id;
  const missing = "20240101_000000_abcdef.png"; // the form of an id, stored nowhere
  const { page } = await openBench(s, email);
  page.allowAnswer(`/files/uploads/${missing}`, 404, "GET");
  const box = page.getByRole("textbox", { name: "提示词" });

  const tagged = (prompt, parameters) => png({ chunks: [tEXt("Prompt", prompt), tEXt("Parameters", parameters)] });
  const cases = [
    {
      name: "hostile-values",
      bytes: tagged("a lighthouse at dusk", JSON.stringify({
        tier: "ultra", size: "2K", ratio: "5:4", count: 9, model: "other", prompt: "not this one",
        refs: [kept, missing, "https://evil.example/x.png", "../config/keys.json", kept],
      })),
      want: { prompt: "a lighthouse at dusk", tier: "low", size: "2K", ratio: "1:1", count: "1", refs: [kept] },
    },
    {
      name: "every-value",
      bytes: tagged("a harbour at dawn", JSON.stringify({ tier: "max", size: "2K", ratio: "3:4", count: 4, refs: [] })),
      want: { prompt: "a harbour at dawn", tier: "max", size: "2K", ratio: "3:4", count: "4", refs: [] },
    },
    {
      name: "not-json",
      bytes: tagged("a field of poppies", "{tier: max"),
      keepsRefs: true,
      want: { prompt: "a field of poppies", tier: "low", size: "1K", ratio: "1:1", count: "1", refs: [kept] },
    },
    {
      name: "no-tag",
      bytes: png({ chunks: [tEXt("Prompt", "a quiet street")] }),
      keepsRefs: true,
      want: { prompt: "a quiet street", tier: "low", size: "1K", ratio: "1:1", count: "1", refs: [kept] },
    },
  ];
  for (const c of cases) {
    await reset(page);
    if (c.keepsRefs) {
      // A reference of the user's own, which a PNG without valid references leaves.
      await handOverFile(page, { name: "mine.png", bytes: png({ rgb: [20, 20, 220] }) }, "pick");
      await waitRefs(page, 1);
    }
    await box.fill("之前的提示词");
    await handOverFile(page, { name: `${c.name}.png`, bytes: c.bytes }, "drop", ".results");
    await page.waitForFunction((p) => document.getElementById("prompt").value === p, c.want.prompt);
    await page.locator(".toast", { hasText: "已从图片找回提示词" }).last().waitFor();
    await waitRefs(page, c.want.refs.length);
    await atEachSize(page, `restore-tag-${c.name}`, async () => {
      const got = await compose(page);
      if (c.keepsRefs) got.refs = got.refs.map(() => kept); // the picked copy has an id of its own
      assert.deepEqual(got, c.want, c.name);
    });
  }
  await s.done();
});

test("only images become references: a file that is none is turned away by name, however it comes", async () => {
  const email = "images@lumaro.example";
  const s = await stack(email);
  const { page } = await openBench(s, email);
  const uploads = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/upload") uploads.push(r); });

  // A text file named like a PNG.
  const fake = { name: "fake.png", bytes: Buffer.from("just some text, no pixels\n") };
  const ways = [
    { how: "pick" }, { how: "drop", on: "#refs" }, { how: "paste", on: "#prompt" },
    { how: "drop", on: ".results", why: "elsewhere on the page, where it is no PNG made here either" },
  ];
  for (const w of ways) {
    await handOverFile(page, fake, w.how, w.on);
    const toast = page.locator(".toast", { hasText: "fake.png" }).last();
    await toast.waitFor();
    assert.match(await toast.textContent(), /不是能读取的图片/, w.how);
    assert.equal(await page.locator("#refs-list .ref").count(), 0, `${w.how} ${w.on || ""}`);
    await atEachSize(page, `restore-refused-${w.how}-${ways.indexOf(w) + 1}`);
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
  }
  assert.equal(uploads.length, 0, "nothing that is no image is uploaded");
  // A real image still is, and so is one whose name says otherwise.
  await handOverFile(page, { name: "real.png", bytes: png() }, "pick");
  await handOverFile(page, { name: "named-wrong.jpg", type: "image/jpeg", bytes: png({ rgb: [1, 2, 3] }) }, "drop", "#refs");
  await waitRefs(page, 2);
  assert.equal(uploads.length, 2);
  await s.done();
});

test("a stored reference the browser cannot show is named as unreadable, its remove button free", async () => {
  const email = "refs@lumaro.example";
  const junk = "20250301_120000_abcdef.png"; // stored by an API client: text, so 0 × 0
  const made = "20250301_120001_i2i_abcdef.png"; // the image the job made, so that the gallery shows the entry
  const history = JSON.stringify({
    time: "2025-03-01 12:00:00", job: "job000000001", mode: "图生图", quality: "low", prompt: "带一张坏参考图的任务",
    size: "1K", ratio: "1:1", refs: [junk], results: [{ id: made, url: `/files/outputs/${made}`, w: 32, h: 32 }],
  }) + "\n";
  const s = await stack(email, {
    files: { [`data/uploads/${junk}`]: "this is not an image\n", [`data/outputs/${made}`]: png(), "data/history.jsonl": history },
  });
  const { page } = await openBench(s, email);

  // A history entry whose reference the service stored at 0 × 0.
  await page.locator("#gallery-grid .gallery-tile").first().getByRole("button", { name: "复用设置" }).click();
  const tile = page.locator("#refs-list .ref").first();
  await tile.locator(".ref-unreadable").waitFor();
  await atEachSize(page, "restore-unreadable", async () => {
    assert.equal(await tile.locator("img").count(), 0, "no broken image");
    assert.match(await tile.textContent(), new RegExp(`无法读取的图片\\s*${junk.replace(/\./g, "\\.")}`));
    // Nothing lies over the remove button: a click at its centre reaches it.
    const box = await tile.locator(".ref-remove").boundingBox();
    const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className, [box.x + box.width / 2, box.y + box.height / 2]);
    assert.equal(hit, "ref-remove");
  });
  await tile.locator(".ref-remove").click();
  assert.equal(await page.locator("#refs-list .ref").count(), 0);
  await s.done();
});
