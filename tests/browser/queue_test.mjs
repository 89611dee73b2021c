// Steering the queue on the workbench page in a real browser (the system
// chromium, driven by playwright-core) against a copy of the workbench and
// tavrel-sandbox over real sockets: with one cloud slot held and waiting
// jobs of two accounts, "下一个运行", "提前" and "推后" (by mouse and by
// keyboard) reorder only the user's own waiting jobs, the cards follow the
// new places, the other account's places never change, axe-core stays
// clean with the buttons shown, and "取消全部排队" cancels only the user's
// own waiting jobs. Every case fails on a console error or a failed request.
//
//   node queue_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...), as the other page tests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { apiClient, assertAxeClean, atEachSize, freshPage, scaled, stack, startBrowser, stopAll, waitUntil } from "./harness.mjs";

before(startBrowser);
after(stopAll);

const card = (page, id) => page.locator(`.job[data-id="${id}"]`);

async function submit(client, prompt) {
  const r = await client.post("/api/generate", { prompt });
  assert.equal(r.status, 200, JSON.stringify(r.data));
  return r.data.job_id;
}

// The places of `ids`, each asked by the account that owns it.
async function places(pairs) {
  const out = [];
  for (const [client, id] of pairs) out.push((await client.get(`/api/job?id=${id}`)).data.queue_pos);
  return out;
}

// The ids of the cards on the page, top first.
const cardOrder = (page) => page.$$eval("#jobs-list > .job", (els) => els.map((e) => e.dataset.id));

// Which of the move buttons each of `ids`' cards shows.
async function buttonsOf(page, id) {
  const shown = [];
  for (const name of ["下一个运行", "提前一位", "推后一位"])
    if (await card(page, id).getByRole("button", { name, exact: true }).isVisible()) shown.push(name);
  return shown;
}

test("the user's own waiting jobs move and are cancelled together; the other account's jobs keep their places", async () => {
  const email = "queue@lumaro.example";
  const otherEmail = "queue-other@lumaro.example";
  // One cloud slot held by a long job, so that everything after it waits.
  const s = await stack(email, { jobMs: 60000, product: { cloud_concurrency: 1 }, others: [otherEmail] });
  const me = await apiClient(s.wb, { email });
  const other = await apiClient(s.wb, { email: otherEmail });
  const { page } = s.track(await freshPage({ viewport: { width: 1366, height: 768 }, cookie: me.cookie, origin: s.wb.origin }));

  const run = await submit(me, "占着唯一通道的一张");
  await waitUntil(async () => (await me.get(`/api/job?id=${run}`)).data.status === "running", { timeout: scaled(15000) });
  const a1 = await submit(me, "我的第一张");
  const b1 = await submit(other, "别人的第一张");
  const a2 = await submit(me, "我的第二张");
  const b2 = await submit(other, "别人的第二张");
  const a3 = await submit(me, "我的第三张");
  const all = [[me, a1], [other, b1], [me, a2], [other, b2], [me, a3]];
  assert.deepEqual(await places(all), [1, 2, 3, 4, 5]);

  await page.goto(s.wb.url("/"));
  await page.waitForSelector("body[data-ready]");
  await page.waitForFunction((id) => /排队第 5 位/.test(document.querySelector(`.job[data-id="${id}"] .job-meta`)?.textContent),
    a3, { timeout: scaled(10000) });
  assert.deepEqual(await cardOrder(page), [a3, a2, a1, run], "newest first: the next to run sits above the running job");
  assert.equal(await card(page, b1).count(), 0, "another account's job is not on the page");
  assert.deepEqual(await buttonsOf(page, a1), ["推后一位"], "the first of the user's waiting jobs");
  assert.deepEqual(await buttonsOf(page, a2), ["下一个运行", "提前一位", "推后一位"]);
  assert.deepEqual(await buttonsOf(page, a3), ["下一个运行", "提前一位"], "the last of them");
  assert.deepEqual(await buttonsOf(page, run), [], "a running job does not move");
  await atEachSize(page, "queue-waiting", (size) => assertAxeClean(page, `the waiting jobs at ${size.width}×${size.height}`));
  await page.setViewportSize({ width: 1366, height: 768 });

  // Each move: its answer's places are on the cards at once, and the other
  // account's jobs keep theirs.
  const moved = async (act, expected, order, what) => {
    const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/job/move");
    await act();
    const r = await answer;
    assert.equal(r.status(), 200, `${what}: ${await r.text()}`);
    assert.deepEqual(await places(all), expected, what);
    await page.waitForFunction((ids) => JSON.stringify([...document.querySelectorAll("#jobs-list > .job")].map((e) => e.dataset.id)) === ids,
      JSON.stringify(order), { timeout: scaled(5000) }).catch(async () => {
      assert.deepEqual(await cardOrder(page), order, `${what}: the cards`);
    });
  };
  await moved(() => card(page, a3).getByRole("button", { name: "下一个运行" }).click(),
    [3, 2, 5, 4, 1], [a2, a1, a3, run], "a3 to the front of the user's jobs");
  assert.match(await card(page, a3).locator(".job-meta").textContent(), /排队第 1 位/);
  assert.match(await card(page, a1).locator(".job-meta").textContent(), /排队第 3 位/);
  assert.deepEqual(await buttonsOf(page, a3), ["推后一位"]);

  // By keyboard: the focus stays on the moved card, on the button that is
  // still there (下一个运行 and 提前 went with the front place).
  await page.waitForFunction((id) => document.activeElement?.closest(".job")?.dataset.id === id, a3, { timeout: scaled(5000) });
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "推后一位");
  await moved(() => page.keyboard.press("Enter"), [1, 2, 5, 4, 3], [a2, a3, a1, run], "a3 back one place by Enter");
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "推后一位", null, { timeout: scaled(5000) });
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "提前一位", "提前 is reached by Shift+Tab");
  await moved(() => page.keyboard.press("Enter"), [3, 2, 5, 4, 1], [a2, a1, a3, run], "a3 forward again by keyboard");
  await moved(() => card(page, a2).getByRole("button", { name: "提前一位" }).click(),
    [5, 2, 3, 4, 1], [a1, a2, a3, run], "a2 forward one place");
  await atEachSize(page, "queue-moved");

  // Cancel all the user's waiting jobs: one request per job, only theirs.
  const cancels = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/job/cancel") cancels.push(JSON.parse(r.postData()).job_id); });
  await page.getByRole("button", { name: "取消全部排队" }).click();
  for (const id of [a1, a2, a3])
    await page.waitForFunction((i) => document.querySelector(`.job[data-id="${i}"]`)?.dataset.status === "cancelled", id,
      { timeout: scaled(10000) });
  assert.deepEqual(cancels.sort(), [a1, a2, a3].sort(), "one cancel per waiting job of the user");
  assert.deepEqual(await places(all), [0, 1, 0, 2, 0], "the other account's jobs still wait, moved up");
  for (const id of [b1, b2]) assert.equal((await other.get(`/api/job?id=${id}`)).data.status, "queued");
  assert.equal((await me.get(`/api/job?id=${run}`)).data.status, "running", "the running job is not a waiting one");
  await page.waitForFunction(() => document.getElementById("jobs-cancel-queued").hidden, null, { timeout: scaled(5000) });
  assert.deepEqual(await buttonsOf(page, a1), []);
  await atEachSize(page, "queue-cancelled");

  for (const [client, id] of [[other, b1], [other, b2], [me, run]]) await client.post("/api/job/cancel", { job_id: id });
  await s.done();
});
