// The pages' layout and accessibility in a real browser: the compose panel
// whole at each window size, nothing covering its controls, and axe-core's
// rules (WCAG 2 A/AA and its best practices, contrast among them) on the
// login page, the workbench and the operations page at each size.
//
//   node layout_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Run it with a Secret Service of its own (tests/support/secret_service.sh
// keyring ...), as the other browser tests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import {
  SIZES, Workbench, apiClient, assertAxeClean, atEachSize, freePort, freshPage, openLogin, png, scaled, stack, startBrowser,
  startComfy, startSandbox, stopAll, tempDir,
} from "./harness.mjs";

before(startBrowser);
after(stopAll);

// ---------------------------------------------------------------- helpers

// A local engine that is installed and stopped: the tier card at its
// tallest, with its state line and its start button.
async function localConfig() {
  const dir = tempDir("lumaro-layout-engines-");
  const port = await freePort();
  await (await startComfy({ dir, qwenPort: port })).stop();
  return { "local_model.json": { enabled: true, engine: "qwen", tamselimage_root: dir, qwen_url: `http://127.0.0.1:${port}` } };
}

async function openBench(s, email) {
  const client = await apiClient(s.wb, { email });
  const opened = s.track(await freshPage({ viewport: SIZES[0], cookie: client.cookie, origin: s.wb.origin }));
  await opened.page.goto(s.wb.url("/"));
  await opened.page.waitForSelector("body[data-ready]");
  return opened.page;
}

// The compose panel's controls as the page lays them out at the top of its
// column: for each, its box, whether it lies inside the window and inside
// the column's visible area, and what the browser hits at five points of it
// (the centre and the centres of its four quarters) when that is not the
// control itself. Pairs of controls whose boxes overlap come last.
// `scroll` (0 to 1) scrolls the column's fields that far first; each
// control then also tells whether it lies inside the fields' visible area.
function composeLayout(scroll = 0) {
  const column = document.querySelector(".compose");
  const fields = document.querySelector(".compose-fields") || column;
  document.scrollingElement.scrollTop = 0;
  fields.scrollTop = Math.round((fields.scrollHeight - fields.clientHeight) * scroll);
  const legend = (id) => document.getElementById(id).closest("fieldset").querySelector("legend");
  const controls = [
    ["prompt", document.getElementById("prompt")],
    ["references", document.getElementById("refs")],
    ["tier heading", legend("tiers")],
    ...Array.from(document.querySelectorAll("#tiers .opt-body"), (e, i) => [`tier ${i + 1}`, e]),
    ...Array.from(document.querySelectorAll("#local-start:not([hidden])"), (e) => ["local start", e]),
    ["size heading", legend("sizes")],
    ...Array.from(document.querySelectorAll("#sizes .opt-body"), (e, i) => [`size ${i + 1}`, e]),
    ["ratio heading", legend("ratios")],
    ...Array.from(document.querySelectorAll("#ratios .opt-body"), (e, i) => [`ratio ${i + 1}`, e]),
    ["count heading", legend("counts")],
    ...Array.from(document.querySelectorAll("#counts .opt-body"), (e, i) => [`count ${i + 1}`, e]),
    ["generate", document.getElementById("generate")],
  ];
  const visible = (e) => {
    const c = e.getBoundingClientRect();
    return {
      left: c.left + e.clientLeft, top: c.top + e.clientTop,
      right: c.left + e.clientLeft + e.clientWidth, bottom: c.top + e.clientTop + e.clientHeight,
    };
  };
  const area = visible(column);
  const fieldsArea = visible(fields);
  const inside = (r, a) => r.left >= a.left - 0.5 && r.top >= a.top - 0.5 && r.right <= a.right + 0.5 && r.bottom <= a.bottom + 0.5;
  const describe = (e) => e ? e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className ? "." + String(e.className).split(" ").join(".") : "") : "nothing";
  const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  const out = { controls: [], overlaps: [] };
  for (const [name, e] of controls) {
    const r = e.getBoundingClientRect();
    const points = [[0.5, 0.5], [0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
    const covered = [];
    for (const [fx, fy] of points) {
      const hit = document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy);
      if (!hit || !(hit === e || e.contains(hit))) covered.push(describe(hit));
    }
    out.controls.push({
      name, top: Math.round(r.top), bottom: Math.round(r.bottom), size: r.width > 0 && r.height > 0,
      inWindow: inside(r, view), inColumn: inside(r, area), inFields: inside(r, fieldsArea), covered,
    });
  }
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const a = controls[i][1].getBoundingClientRect();
      const b = controls[j][1].getBoundingClientRect();
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 0.5 && h > 0.5) out.overlaps.push(`${controls[i][0]} × ${controls[j][0]}`);
    }
  }
  out.overflow = fields.scrollHeight - fields.clientHeight;
  out.scrolled = { page: document.scrollingElement.scrollTop, column: column.scrollTop + (fields === column ? 0 : fields.scrollTop) };
  return out;
}

// Fails with every control that is out of sight or covered at `size`.
async function assertComposeWhole(page, size, what) {
  const l = await page.evaluate(composeLayout);
  const where = `${what} at ${size.width}×${size.height}`;
  const bad = l.controls.filter((c) => !c.size || !c.inWindow || !c.inColumn || c.covered.length);
  assert.deepEqual(bad, [], `${where}: controls out of sight or covered`);
  assert.deepEqual(l.overlaps, [], `${where}: controls that overlap`);
  assert.deepEqual(l.scrolled, { page: 0, column: 0 }, `${where}: nothing scrolled`);
}

// ---------------------------------------------------------- the workbench

test("the compose panel is whole at each window size: every control in sight and nothing covering it", async () => {
  const email = "layout@lumaro.example";
  const s = await stack(email, { config: await localConfig() });
  const page = await openBench(s, email);
  await page.waitForFunction(() => document.querySelector(".tier-local")?.dataset.state === "idle");
  await atEachSize(page, "layout-workbench", (size) => assertComposeWhole(page, size, "the workbench"));

  // The local engine starting: its card carries the longer state line.
  await page.getByRole("button", { name: "启动本地模型" }).click();
  await page.waitForFunction(() => document.querySelector(".tier-local").dataset.state === "busy");
  await atEachSize(page, "layout-workbench-starting", (size) => assertComposeWhole(page, size, "the local engine starting"));

  // Five references and a long prompt change nothing: the strip and the
  // prompt keep their place.
  await page.locator("#ref-file").setInputFiles([1, 2, 3, 4, 5].map((i) => (
    { name: `ref-${i}.png`, mimeType: "image/png", buffer: png({ rgb: [40 * i, 200 - 30 * i, 90] }) })));
  await page.waitForFunction(() => document.querySelectorAll('#refs-list .ref[data-state="ready"]').length === 5);
  await page.locator("#prompt").fill("一座雨夜里的石桥，".repeat(60));
  await atEachSize(page, "layout-workbench-refs", (size) => assertComposeWhole(page, size, "five references"));

  // The snippets unfolded stay so after a reload, and a large window holds
  // them with everything else.
  await page.getByText("常用片段").click();
  await page.locator("#presets .chip").first().waitFor();
  await page.reload();
  await page.waitForSelector("body[data-ready]");
  assert.equal(await page.locator("#presets-fold").evaluate((d) => d.open), true, "the fold is kept open");
  await page.setViewportSize(SIZES[2]);
  await assertComposeWhole(page, SIZES[2], "the snippets open");
  await s.done();
});

test("with the column overflowing (the polish comparison open), a focused control is scrolled clear of the generate button", async () => {
  const email = "focus@lumaro.example";
  const s = await stack(email, { config: await localConfig() });
  const page = await openBench(s, email);
  await page.locator("#prompt").fill("一只猫");
  await page.getByRole("button", { name: "润色", exact: true }).click();
  await page.locator("#polish-compare").waitFor({ state: "visible" });
  await atEachSize(page, "layout-workbench-focus", async (size) => {
    await page.evaluate(() => { (document.querySelector(".compose-fields") || document.querySelector(".compose")).scrollTop = 0; });
    // From the ratio group, Tab goes to the count group: the browser scrolls
    // it into view, and the sticky button must not be over it then.
    await page.locator('input[name="ratio"]:checked').focus();
    await page.keyboard.press("Tab");
    const seen = await page.evaluate(() => {
      const input = document.activeElement;
      const body = input.nextElementSibling;
      const r = body.getBoundingClientRect();
      const hits = [[0.5, 0.5], [0.5, 0.9]].map(([fx, fy]) => document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy));
      return { name: input.name, clear: hits.every((h) => h && (h === body || body.contains(h))), hits: hits.map((h) => h?.id || h?.className), top: r.top, bottom: r.bottom, scroll: (document.querySelector(".compose-fields") || document.querySelector(".compose")).scrollTop, inner: innerHeight };
    });
    assert.equal(seen.name, "count");
    assert.ok(seen.clear, `the focused count at ${size.width}×${size.height} is under something: ${JSON.stringify(seen)}`);
  });
  await s.done();
});

test("with the column overflowing, no control scrolled into its visible part is ever under the generate button", async () => {
  const email = "overflow@lumaro.example";
  const s = await stack(email, { config: await localConfig() });
  const page = await openBench(s, email);
  await page.locator("#prompt").fill("一只猫");
  await page.getByRole("button", { name: "润色", exact: true }).click();
  await page.locator("#polish-compare").waitFor({ state: "visible" });
  await page.locator("#presets-fold > summary").click();
  await atEachSize(page, "layout-workbench-overflow", async (size) => {
    const where = `${size.width}×${size.height}`;
    const overflow = (await page.evaluate(composeLayout)).overflow;
    if (size === SIZES[0]) assert.ok(overflow > 0, `the column overflows at ${where}`);
    for (let step = 0; step <= (overflow > 0 ? 8 : 0); step++) {
      const l = await page.evaluate(composeLayout, step / 8);
      const bad = l.controls.filter((c) => c.name !== "generate" && c.inFields && c.covered.length);
      assert.deepEqual(bad, [], `${where}, scrolled ${step}/8: controls in sight but covered`);
      const generate = l.controls.find((c) => c.name === "generate");
      assert.ok(generate.inWindow && !generate.covered.length, `${where}, scrolled ${step}/8: generate in sight`);
    }
  });
  await s.done();
});

test("the workbench passes axe-core at each window size, with the polish comparison and a reference shown", async () => {
  const email = "axe@lumaro.example";
  const s = await stack(email, { config: await localConfig(), jobMs: 300 });
  const page = await openBench(s, email);
  await page.waitForFunction(() => document.querySelector(".tier-local")?.dataset.state === "idle");
  await atEachSize(page, "axe-workbench", (size) => assertAxeClean(page, `the workbench at ${size.width}×${size.height}`));

  // The comparison's "保留润色" is text on the accent colour; a reference
  // tile has its own remove button.
  await page.locator("#ref-file").setInputFiles({ name: "ref.png", mimeType: "image/png", buffer: png() });
  await page.waitForFunction(() => document.querySelectorAll('#refs-list .ref[data-state="ready"]').length === 1);
  await page.locator("#prompt").fill("一只猫");
  await page.getByRole("button", { name: "润色", exact: true }).click();
  await page.locator("#polish-compare").waitFor({ state: "visible" });
  await atEachSize(page, "axe-workbench-polish", (size) => assertAxeClean(page, `the polish comparison at ${size.width}×${size.height}`));

  // A finished job: its card and log, the result and the gallery's total.
  await page.getByRole("button", { name: "保留润色" }).click();
  await page.getByRole("button", { name: /^生成/ }).click();
  await page.waitForFunction(() => document.querySelector(".job")?.dataset.status === "done" &&
    document.querySelectorAll("#results-grid .result img").length === 1 &&
    document.getElementById("gallery-count").textContent === "共 1 条", null, { timeout: scaled(20000) });
  await page.locator(".job-log").waitFor({ state: "visible" });
  await atEachSize(page, "axe-workbench-job", (size) => assertAxeClean(page, `a finished job at ${size.width}×${size.height}`));

  // The account menu open, then the viewer over the page.
  await page.locator("#account-button").click();
  await page.locator("#account-menu").waitFor({ state: "visible" });
  await atEachSize(page, "axe-workbench-menu", (size) => assertAxeClean(page, `the account menu at ${size.width}×${size.height}`));
  await page.keyboard.press("Escape");
  await page.locator("#results-grid .result-open").first().click();
  await page.locator("#viewer").waitFor({ state: "visible" });
  await atEachSize(page, "axe-workbench-viewer", (size) => assertAxeClean(page, `the viewer at ${size.width}×${size.height}`));
  await page.keyboard.press("Escape");
  await s.done();
});

// ----------------------------------------------------------- login page

test("the login page passes axe-core at each window size, before and after a refused password", async () => {
  const email = "login-axe@lumaro.example";
  const s = await stack(email);
  await openLogin(s.page, s.wb);
  await s.page.waitForFunction(() => document.getElementById("account-health").dataset.state !== "unknown");
  await atEachSize(s.page, "axe-login", (size) => assertAxeClean(s.page, `the login page at ${size.width}×${size.height}`));

  s.page.allowAnswer("/api/tvl/login", 401);
  await s.page.locator("#email").fill(email);
  await s.page.locator("#password").fill("wrong-password");
  await s.page.locator("#login-button").click();
  await s.page.locator("#login-error").waitFor({ state: "visible" });
  await atEachSize(s.page, "axe-login-error", (size) => assertAxeClean(s.page, `the refused login at ${size.width}×${size.height}`));
  await s.done();
});

// ------------------------------------------------------ operations page

// The operations page of a workbench with `config`, logged in through the
// API, after its first inspection.
async function openOps(config, email) {
  const sandbox = await startSandbox({ email });
  const wb = await new Workbench({ config: config(sandbox) }).start(sandbox.base);
  const client = await apiClient(wb, { email });
  const { context, page } = await freshPage({ viewport: SIZES[0], cookie: client.cookie, origin: wb.origin });
  const inspected = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/servers/status", { timeout: scaled(60000) });
  await page.goto(wb.url("/ops"));
  await inspected;
  await page.waitForFunction(() => document.getElementById("servers-grid").getAttribute("aria-busy") === "false" &&
    document.getElementById("relay-badge").textContent !== "读取中…" &&
    !document.getElementById("keys-body").textContent.includes("读取中"));
  return {
    page,
    async done() {
      page.assertClean();
      await context.close();
      await wb.stop();
      await sandbox.stop();
    },
  };
}

// Every badge of the operations page inside its card, as boxes.
function badgesOutside() {
  const out = [];
  for (const b of document.querySelectorAll(".ops-badge")) {
    const card = b.closest(".ops-card, .ops-servers");
    const r = b.getBoundingClientRect();
    const c = card.getBoundingClientRect();
    const style = getComputedStyle(card);
    const left = c.left + parseFloat(style.borderLeftWidth);
    const right = c.right - parseFloat(style.borderRightWidth);
    if (r.width > 0 && (r.left < left - 0.5 || r.right > right + 0.5 || b.scrollWidth > b.clientWidth + 1)) {
      out.push({ text: b.textContent, badge: [Math.round(r.left), Math.round(r.right)], card: [Math.round(left), Math.round(right)] });
    }
  }
  return out;
}

// A disabled button's look next to the same kind of button enabled: it must
// differ in more than the cursor.
function disabledLook(id) {
  const b = document.getElementById(id);
  const look = (e) => {
    const s = getComputedStyle(e);
    return { background: s.backgroundColor, color: s.color, border: s.borderColor, opacity: s.opacity };
  };
  const twin = b.cloneNode(true);
  twin.disabled = false;
  twin.removeAttribute("id");
  b.after(twin);
  const out = { disabled: b.disabled, off: look(b), on: look(twin) };
  twin.remove();
  // The disabled text's contrast against what shows behind it: the first
  // opaque background from the button outwards.
  const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
  let under = b;
  while (under && (rgb(getComputedStyle(under).backgroundColor)[3] ?? 1) === 0) under = under.parentElement;
  const lum = (c) => {
    const [r, g, bl] = rgb(c).slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(out.off.color), lum(getComputedStyle(under).backgroundColor)].sort((x, y) => y - x);
  out.contrast = (hi + 0.05) / (lo + 0.05);
  return out;
}

// In gateway mode: the account service's stand-in as one server, and a
// server whose health check is refused, whose red badge has a long text.
const gatewayMode = (refused) => (sandbox) => ({
  "tavrel.json": {
    account_health: `${sandbox.base}/health`,
    relay: { auto_start: false, default_server: "sandbox" },
    servers: [
      { id: "sandbox", name: "演示账户服务", host: "127.0.0.1", user: "", ssh: false, health: `${sandbox.base}/health` },
      { id: "down", name: "已停机的服务器", host: "127.0.0.1", user: "", ssh: false,
        health: `http://127.0.0.1:${refused}/health/a/rather/long/path/that/names/the/check` },
    ],
  },
});

// In key-pool mode with the relay required: the keys table and the relay's
// server list are shown; the exit server's SSH port is closed.
const keyPoolMode = (refused) => (sandbox) => ({
  "keys.json": {
    base_url: "http://127.0.0.1:9/v1",
    keys: [{ key: "sk-layout-primary-0123456789", enabled: true, note: "主力" }, { key: "sk-layout-spare-987654321", enabled: false, note: "备用" }],
  },
  "tavrel.json": {
    servers: [{ id: "exit", name: "出口服务器", host: "127.0.0.1", port: refused, user: "root", key: "k", ssh: true }],
    keys: { k: "/nonexistent/key" },
    gateway: { enabled: false },
    relay: { required: true, auto_start: false, default_server: "exit" },
    account_health: `${sandbox.base}/health`,
  },
});

test("the operations page in gateway mode: badges inside their cards, a disabled button that looks it, and axe-core", async () => {
  const email = "ops-axe@lumaro.example";
  const ops = await openOps(gatewayMode(await freePort()), email);
  const { page } = ops;
  await page.locator('.ops-server[data-server="down"] .ops-badge[data-tone="bad"]').first().waitFor();
  await atEachSize(page, "layout-ops-gateway", async (size) => {
    assert.deepEqual(await page.evaluate(badgesOutside), [], `badges past their card at ${size.width}×${size.height}`);
    await assertAxeClean(page, `the operations page (gateway mode) at ${size.width}×${size.height}`);
  });
  const look = await page.evaluate(disabledLook, "relay-start");
  assert.equal(look.disabled, true, "there is no relay to start in gateway mode");
  assert.notEqual(look.off.background, look.on.background, `a disabled 启动中转 keeps the filled look: ${JSON.stringify(look)}`);
  assert.notEqual(look.off.color, look.on.color, `a disabled 启动中转 keeps its text colour: ${JSON.stringify(look)}`);
  assert.equal(look.off.opacity, "1", "the disabled look comes from its colours, not from fading the button");
  assert.ok(look.contrast >= 4.5, `a disabled 启动中转 stays readable: ${JSON.stringify(look)}`);
  await ops.done();
});

test("the operations page in key-pool mode passes axe-core at each window size", async () => {
  const email = "ops-keys-axe@lumaro.example";
  const ops = await openOps(keyPoolMode(await freePort()), email);
  const { page } = ops;
  await page.locator("#keys-body tr").nth(1).waitFor();
  await atEachSize(page, "layout-ops-keys", async (size) => {
    assert.deepEqual(await page.evaluate(badgesOutside), [], `badges past their card at ${size.width}×${size.height}`);
    await assertAxeClean(page, `the operations page (key-pool mode) at ${size.width}×${size.height}`);
  });
  await ops.done();
});
