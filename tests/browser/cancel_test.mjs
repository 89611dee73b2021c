// Cancelling jobs on the workbench page in a real browser (the system
// chromium, driven by playwright-core) against a copy of the workbench and
// tavrel-sandbox over real sockets: a job cancelled while it waited for its
// lane never ran, and its card says so and shows no time; a job cancelled
// while it ran keeps its time. Every case fails on a console error or a
// failed request.
//
//   node cancel_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...), as the other page tests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { apiClient, atEachSize, freshPage, scaled, stack, startBrowser, stopAll, submitPrompt } from "./harness.mjs";

before(startBrowser);
after(stopAll);

const card = (page, id) => page.locator(`.job[data-id="${id}"]`);

async function waitStatus(page, id, status, timeout = 20000) {
  await page.waitForFunction(([i, st]) => document.querySelector(`.job[data-id="${i}"]`)?.dataset.status === st,
    [id, status], { timeout: scaled(timeout) });
}

// What a card shows: its badge and its line of lane, count and time.
async function shown(page, id) {
  const c = card(page, id);
  return { badge: await c.locator(".badge").textContent(), meta: await c.locator(".job-meta").textContent() };
}

// Waits until the card of `id` shows the badge `badge`, and returns what it shows.
async function untilBadge(page, id, badge, timeout = 10000) {
  try {
    await page.waitForFunction(([i, text]) => document.querySelector(`.job[data-id="${i}"] .badge`)?.textContent === text,
      [id, badge], { timeout: scaled(timeout) });
  } catch (e) {
    assert.fail(`the card never showed "${badge}": ${JSON.stringify(await shown(page, id))} (${e.message})`);
  }
  return shown(page, id);
}

const TIME = /用时|\d+\.\ds|\d+ 秒/;

test("a job cancelled in its queue shows that it never ran and no time; one cancelled while running keeps its time", async () => {
  const email = "cancel@lumaro.example";
  // One cloud slot, and jobs of a few seconds, so that the second one waits.
  const s = await stack(email, { jobMs: 2500, product: { cloud_concurrency: 1 } });
  const client = await apiClient(s.wb, { email });
  const { page } = s.track(await freshPage({ viewport: { width: 1366, height: 768 }, cookie: client.cookie, origin: s.wb.origin }));
  await page.goto(s.wb.url("/"));
  await page.waitForSelector("body[data-ready]");

  const submit = (text) => submitPrompt(page, text);
  const running = await submit("先跑的一张：海上日出");
  const waiting = await submit("排着队的一张：山间云海");
  await waitStatus(page, running, "running");
  await waitStatus(page, waiting, "queued");
  await page.waitForFunction((id) => /排队第 1 位/.test(document.querySelector(`.job[data-id="${id}"] .job-meta`)?.textContent), waiting);

  // The waiting job is cancelled from its card; it waited about a second first.
  await page.waitForFunction((id) => /已等 [1-9]/.test(document.querySelector(`.job[data-id="${id}"] .job-meta`)?.textContent), waiting,
    { timeout: scaled(10000) });
  await card(page, waiting).getByRole("button", { name: "取消" }).click();
  await waitStatus(page, waiting, "cancelled", 5000);
  const v = (await client.get(`/api/job?id=${waiting}`)).data;
  assert.equal(v.status, "cancelled");
  assert.equal(v.started, undefined, "the view has no start for a job that never ran");
  assert.ok(v.elapsed >= 1, `elapsed keeps its meaning for API clients: the time since the job was created (${v.elapsed})`);

  const queuedEnd = await untilBadge(page, waiting, "排队中已取消");
  assert.doesNotMatch(queuedEnd.meta, TIME, `no time for a job that never ran: ${queuedEnd.meta}`);
  assert.match(queuedEnd.meta, /0 \/ 1 张/);
  assert.equal(await card(page, waiting).locator(".job-cancel").isVisible(), false);

  // The running job is cancelled too: its image is under way and finishes,
  // and its card keeps the time it ran.
  await card(page, running).getByRole("button", { name: "取消" }).click();
  await waitStatus(page, running, "cancelled", 20000);
  const ranEnd = await untilBadge(page, running, "已取消");
  assert.match(ranEnd.meta, /1 \/ 1 张 · 用时 \d+\.\ds/, ranEnd.meta);

  await atEachSize(page, "cancel-queued", async () => {
    assert.deepEqual(await shown(page, waiting), queuedEnd);
    assert.ok(await card(page, waiting).locator(".badge").isVisible());
  });

  // A page opened afterwards learns the same from the job's view.
  await page.reload();
  await page.waitForSelector("body[data-ready]");
  const again = await untilBadge(page, waiting, "排队中已取消");
  assert.doesNotMatch(again.meta, TIME, again.meta);
  assert.equal((await untilBadge(page, running, "已取消")).meta, ranEnd.meta);
  await s.done();
});
