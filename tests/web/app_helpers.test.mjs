// The pages' pure helpers, web/app.js loaded without a browser: a table of
// cases per helper, each row with the reason it is there.
//
//   node --test tests/web/app_helpers.test.mjs
process.env.TZ = "UTC"; // local times below are read in UTC

import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import zlib from "node:zlib";
import { chunk } from "../support/png_chunk.mjs";

const require = createRequire(import.meta.url);
const app = require(path.join(import.meta.dirname, "../../web/app.js"));

// Runs `rows` through `fn`, naming the row that fails by its reason.
function table(rows, fn) {
  for (const row of rows) {
    try {
      fn(row);
    } catch (e) {
      e.message = `${row.why}: ${e.message}`;
      throw e;
    }
  }
}

// ------------------------------------------------------------ local paths

const BASE = "http://127.0.0.1:8765";

test("localPath follows only paths of this origin", () => {
  const rows = [
    { next: "/", ok: true, why: "the workbench" },
    { next: "/login", ok: true, why: "the login page, as the service names it" },
    { next: "/login?next=//elsewhere", ok: true, why: "slashes in the query stay in this origin" },
    { next: "/%2F%2Fevil.example", ok: true, why: "encoded slashes are no separators" },
    { next: "/a\\b", ok: false, why: "a backslash anywhere: the two old copies disagreed here, one followed it" },
    { next: "/\\evil.example", ok: false, why: "the parser reads /\\ as //, another host" },
    { next: "//evil.example/login", ok: false, why: "a path that starts with // names a host" },
    { next: "/\t/evil.example", ok: false, why: "the parser drops tabs: /<TAB>/host is //host (both old copies followed it)" },
    { next: "/\n/evil.example", ok: false, why: "the parser drops line breaks too" },
    { next: "/\r\n/evil.example", ok: false, why: "and carriage returns" },
    { next: "/login\x00", ok: false, why: "a control character has no place in a path the service names" },
    { next: "/log in", ok: false, why: "nor a space" },
    { next: "/\x7f", ok: false, why: "nor DEL" },
    { next: " /login", ok: false, why: "leading spaces are dropped by the parser, so the path must start the text" },
    { next: "https://evil.example/", ok: false, why: "an absolute URL" },
    { next: "javascript:alert(1)", ok: false, why: "a script URL" },
    { next: "login", ok: false, why: "a relative path" },
    { next: "", ok: false, why: "nothing" },
    { next: "/" + "a".repeat(2047), ok: true, why: "a path of 2048 characters is still one" },
    { next: "/" + "a".repeat(2048), ok: false, why: "a longer one is no path the service names" },
    { next: null, ok: false, why: "no next at all" },
    { next: 42, ok: false, why: "a number" },
    { next: ["/"], ok: false, why: "a list holding a path" },
    { next: { toString: () => "/" }, ok: false, why: "an object that prints as a path" },
  ];
  table(rows, ({ next, ok }) => {
    assert.equal(app.localPath(next, "/fallback"), ok ? next : "/fallback");
    // What the browser would make of it: every path let through stays here.
    if (ok) assert.equal(new URL(next, BASE).origin, BASE);
  });
  // The rows refused for leaving the origin do leave it when followed.
  for (const next of ["/\\evil.example", "//evil.example/login", "/\t/evil.example", "/\n/evil.example", "https://evil.example/"])
    assert.notEqual(new URL(next, BASE).origin, BASE, JSON.stringify(next));
});

// ---------------------------------------------------------------- numbers

test("num takes finite numbers only", () => {
  const rows = [
    { v: 3, fallback: undefined, want: 3, why: "a number" },
    { v: 0, fallback: 7, want: 0, why: "zero is a number, not a missing value" },
    { v: -1.5, fallback: undefined, want: -1.5, why: "negative fractions too" },
    { v: "3", fallback: undefined, want: null, why: "text is not read as a number (the old copies gave 0 and null)" },
    { v: "3", fallback: 0, want: 0, why: "with a fallback, text gives the fallback" },
    { v: NaN, fallback: 1, want: 1, why: "NaN" },
    { v: Infinity, fallback: 1, want: 1, why: "Infinity" },
    { v: null, fallback: undefined, want: null, why: "null without a fallback stays null" },
    { v: undefined, fallback: 4, want: 4, why: "a missing member" },
    { v: true, fallback: 0, want: 0, why: "a boolean" },
    { v: [5], fallback: 0, want: 0, why: "a list holding a number" },
  ];
  table(rows, ({ v, fallback, want }) => assert.equal(app.num(v, fallback), want));
});

test("str and prefix turn values into text", () => {
  table([
    { v: "abc", want: "abc", why: "text as it is" },
    { v: null, want: "", why: "null is no text" },
    { v: undefined, want: "", why: "nor is a missing member" },
    { v: 12, want: "12", why: "a number as written" },
    { v: false, want: "false", why: "a boolean as written" },
  ], ({ v, want }) => assert.equal(app.str(v), want));
  table([
    { text: "😀😀😀", n: 2, want: "😀😀", why: "characters beyond the BMP count once" },
    { text: "雨夜霓虹", n: 10, want: "雨夜霓虹", why: "shorter than n: all of it" },
    { text: "abc", n: 0, want: "", why: "none" },
  ], ({ text, n, want }) => assert.equal(app.prefix(text, n), want));
});

// ------------------------------------------------------------- formatting

test("times and sizes are written as the pages show them", () => {
  table([
    { sec: 0, want: "0 秒", why: "nothing" },
    { sec: 59.4, want: "59 秒", why: "rounded to the second" },
    { sec: 59.6, want: "1 分 00 秒", why: "rounding up crosses into minutes" },
    { sec: 185, want: "3 分 05 秒", why: "seconds padded to two digits" },
    { sec: 3600, want: "1 小时 0 分", why: "an hour drops the seconds" },
    { sec: 7384, want: "2 小时 3 分", why: "hours and minutes" },
    { sec: -5, want: "0 秒", why: "a negative time left is none" },
    { sec: "12", want: "0 秒", why: "text is no time" },
  ], ({ sec, want }) => assert.equal(app.fmtDuration(sec), want));
  table([
    { sec: 0, want: "0.0s", why: "tenths under a minute" },
    { sec: 3.24, want: "3.2s", why: "one decimal" },
    { sec: 59.9, want: "59.9s", why: "still under a minute" },
    { sec: 60, want: "1 分 00 秒", why: "a minute and more as a duration" },
    { sec: -1, want: "0.0s", why: "a clock that went back shows no time" },
  ], ({ sec, want }) => assert.equal(app.fmtElapsed(sec), want));
  table([
    { n: 0, want: "0 B", why: "nothing" },
    { n: 1023, want: "1023 B", why: "whole bytes below a kilobyte" },
    { n: 1024, want: "1.00 KB", why: "two decimals below ten units" },
    { n: 1536, want: "1.50 KB", why: "fractions of a unit" },
    { n: 10 * 1024, want: "10.0 KB", why: "one decimal from ten units" },
    { n: 5 * 1024 ** 3, want: "5.00 GB", why: "gigabytes" },
    { n: 2048 * 1024 ** 4, want: "2048.0 TB", why: "terabytes are the largest unit" },
    { n: -5, want: "0 B", why: "a negative count is none" },
    { n: "2048", want: "0 B", why: "text is no count" },
    { n: null, want: "0 B", why: "no count" },
  ], ({ n, want }) => assert.equal(app.fmtBytes(n), want));
  table([
    { s: 0, want: "0 秒", why: "just started" },
    { s: 61, want: "1 分 1 秒", why: "minutes and seconds, unpadded" },
    { s: 3600, want: "1 小时 0 分 0 秒", why: "the units below the largest are kept" },
    { s: 90061.9, want: "1 天 1 小时 1 分 1 秒", why: "days, cut to the second" },
    { s: "x", want: "0 秒", why: "no number" },
  ], ({ s, want }) => assert.equal(app.fmtUptime(s), want));
  table([
    { t: 0, want: "1970-01-01 00:00:00", why: "the epoch" },
    { t: 1735732800.9, want: "2025-01-01 12:00:00", why: "fractions of a second are dropped" },
    { t: null, want: "", why: "no time" },
    { t: "1735732800", want: "", why: "text is no time" },
    { t: 1e300, want: "", why: "a time no date can hold" },
  ], ({ t, want }) => assert.equal(app.fmtLocalTime(t), want));
});

// ---------------------------------------------------------- stored images

test("only stored images of the service are ever loaded", () => {
  table([
    { id: "20250301_142240_t2i_cccccc.png", want: "/files/outputs/20250301_142240_t2i_cccccc.png", why: "a generated image" },
    { id: "20250301_142233_aaaaaa.png", want: "/files/uploads/20250301_142233_aaaaaa.png", why: "an upload has no tag" },
    { id: "../secret", want: null, why: "no way up" },
    { id: ".hidden", want: null, why: "an id begins with a letter or digit" },
    { id: "a/b.png", want: null, why: "no folders" },
    { id: "a".repeat(202), want: null, why: "too long for an id" },
    { id: 7, want: null, why: "not text" },
  ], ({ id, want }) => assert.equal(app.urlForId(id), want));
  table([
    { rec: { url: "/files/outputs/x.png", id: "y.png" }, want: "/files/outputs/x.png", why: "the record's own URL" },
    { rec: { url: "https://evil.example/x.png", id: "y.png" }, want: "/files/uploads/y.png", why: "an outside URL is replaced by the id's" },
    { rec: { url: "/files/outputs/../x", id: "../x" }, want: null, why: "neither the URL nor the id is a stored file" },
    { rec: null, want: null, why: "no record" },
  ], ({ rec, want }) => assert.equal(app.fileUrl(rec), want));
});

test("lists show thumbnails of stored images only", () => {
  table([
    { url: "/files/outputs/20250301_142240_t2i_cccccc.png", want: "/files/thumbs/outputs/20250301_142240_t2i_cccccc.png", why: "a generated image" },
    { url: "/files/uploads/a.jpg", want: "/files/thumbs/uploads/a.jpg", why: "an upload" },
    { url: "/files/thumbs/outputs/a.png", want: null, why: "a thumbnail has none of its own" },
    { url: "/files/outputs/../x", want: null, why: "no way up" },
    { url: "https://evil.example/files/outputs/a.png", want: null, why: "nothing outside" },
    { url: null, want: null, why: "no URL" },
  ], ({ url, want }) => assert.equal(app.thumbUrl(url), want));
});

// ------------------------------------------------------------------ crc32

test("crc32 gives the check values", () => {
  table([
    { bytes: Buffer.alloc(0), want: 0x00000000, why: "nothing" },
    { bytes: Buffer.from("a"), want: 0xe8b7be43, why: "one byte" },
    { bytes: Buffer.from("123456789"), want: 0xcbf43926, why: "the standard check value of CRC-32" },
    { bytes: Buffer.from("The quick brown fox jumps over the lazy dog"), want: 0x414fa339, why: "a known sentence" },
    { bytes: Buffer.from("IEND"), want: 0xae426082, why: "the CRC every PNG ends with" },
  ], ({ bytes, want }) => assert.equal(app.crc32(bytes), want));
  // A megabyte of every byte value, against zlib's.
  const big = Buffer.alloc(1 << 20);
  for (let i = 0; i < big.length; i++) big[i] = (i * 2654435761) >>> 24;
  assert.equal(app.crc32(big), zlib.crc32(big) >>> 0);
});

// ---------------------------------------------------------- PNG text tags

// A real 4×4 RGB PNG with `before` chunks after IHDR and `after` after IEND.
function png(before = [], after = []) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(4, 0);
  ihdr.writeUInt32BE(4, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = Buffer.concat(Array.from({ length: 4 }, () => Buffer.from([0, ...Array(12).fill(200)])));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    ...before,
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
    ...after,
  ]);
}

const latin1 = (s) => Buffer.from(s, "latin1");
const tEXt = (key, text) => chunk("tEXt", Buffer.concat([latin1(key + "\0"), latin1(text)]));
const zTXt = (key, bytes, method = 0) => chunk("zTXt", Buffer.concat([latin1(key + "\0"), Buffer.from([method]), bytes]));
const iTXt = (key, body, { flag = 0, method = 0 } = {}) =>
  chunk("iTXt", Buffer.concat([latin1(key + "\0"), Buffer.from([flag, method]), latin1("\0\0"), body]));

test("pngTags reads the text tags of a PNG", async () => {
  const badCrc = tEXt("Prompt", "never read");
  badCrc[badCrc.length - 1] ^= 0xff;
  const past = tEXt("Prompt", "x");
  past.writeUInt32BE(0x7ffffff0, 0); // a length far past the end of the file
  const whole = png([tEXt("Title", "kept"), tEXt("Prompt", "before the cut")]);
  const bomb = zlib.deflateSync(Buffer.alloc(1 << 20, 0x61)); // 1 MiB of "a" in about a kilobyte
  const rows = [
    { bytes: png([tEXt("Prompt", "café at dusk")]), want: { Prompt: "café at dusk" }, why: "tEXt is Latin-1" },
    { bytes: png([iTXt("Prompt", Buffer.from("雪山下的小木屋", "utf8"))]), want: { Prompt: "雪山下的小木屋" }, why: "iTXt is UTF-8" },
    { bytes: png([iTXt("Prompt", zlib.deflateSync(Buffer.from("压缩过的提示词")), { flag: 1 })]), want: { Prompt: "压缩过的提示词" },
      why: "a compressed iTXt" },
    { bytes: png([zTXt("Comment", zlib.deflateSync(latin1("crème brûlée")))]), want: { Comment: "crème brûlée" },
      why: "zTXt, compressed Latin-1" },
    { bytes: png([iTXt("Prompt", zlib.deflateSync(Buffer.from("x")), { flag: 1, method: 1 })]), want: {},
      why: "an iTXt of an unknown compression method is not read" },
    { bytes: png([zTXt("Prompt", zlib.deflateSync(latin1("x")), 8)]), want: {}, why: "nor a zTXt of one" },
    { bytes: png([zTXt("Prompt", Buffer.from("not zlib at all")), tEXt("Title", "after")]), want: { Title: "after" },
      why: "broken zlib data drops that tag only" },
    { bytes: png([tEXt("Prompt", "first"), tEXt("Prompt", "second")]), want: { Prompt: "first" }, why: "the first of a keyword counts" },
    { bytes: png([badCrc, tEXt("Title", "fine")]), want: { Title: "fine" }, why: "a chunk with a wrong CRC is skipped" },
    { bytes: png([tEXt("Title", "kept"), past]), want: { Title: "kept" }, why: "a chunk longer than the file ends the reading" },
    { bytes: whole.subarray(0, whole.length - 30), want: { Title: "kept", Prompt: "before the cut" },
      why: "a file cut short keeps the tags before the cut" },
    { bytes: png([], [tEXt("Prompt", "after IEND")]), want: {}, why: "nothing after IEND is read" },
    { bytes: png([tEXt("k".repeat(79), "v")]), want: { ["k".repeat(79)]: "v" }, why: "a keyword of 79 bytes is the longest" },
    { bytes: png([tEXt("k".repeat(80), "v")]), want: {}, why: "one of 80 is none" },
    { bytes: png([tEXt("", "v")]), want: {}, why: "nor is an empty keyword" },
    { bytes: png([tEXt("Prompt", "a".repeat(app.TAG_LIMIT + 10))]), want: { Prompt: "a".repeat(app.TAG_LIMIT) },
      why: "a long plain text is cut at the limit" },
    { bytes: png([zTXt("Prompt", bomb), tEXt("Title", "still read")]), want: { Title: "still read" },
      why: "a compressed text that inflates past the limit is dropped, not inflated whole" },
    { bytes: Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46]), want: null, why: "a JPEG is no PNG" },
    { bytes: Buffer.from([0x89, 0x50, 0x4e]), want: null, why: "nor are three bytes of a signature" },
  ];
  for (const row of rows) {
    let got;
    try {
      // The page hands over an ArrayBuffer of the file.
      const ab = row.bytes.buffer.slice(row.bytes.byteOffset, row.bytes.byteOffset + row.bytes.length);
      got = await app.pngTags(ab);
      assert.deepEqual(got, row.want);
    } catch (e) {
      e.message = `${row.why}: ${e.message}`;
      throw e;
    }
  }
});

test("pngTags reads a bounded amount of text from a file of many tags", async () => {
  const many = (n, make) => png(Array.from({ length: n }, (_, i) => make(i)));
  const bomb = zlib.deflateSync(Buffer.alloc(app.TAG_LIMIT, 0x61)); // 64 KiB of text in about a hundred bytes
  const rows = [
    { bytes: many(300, (i) => tEXt(`k${i}`, "v")), keys: app.TAG_CHUNKS, chars: app.TAG_CHUNKS,
      why: "the first TAG_CHUNKS text chunks are read, no more" },
    { bytes: many(2000, (i) => zTXt(`k${i}`, bomb)), keys: app.TAG_BUDGET / app.TAG_LIMIT, chars: app.TAG_BUDGET,
      why: "small compressed tags stop at the budget of text, not at 2000 × 64 KiB" },
    { bytes: many(2000, () => zTXt("Prompt", bomb)), keys: 1, chars: app.TAG_LIMIT,
      why: "a keyword already read is not inflated again" },
    { bytes: many(20, (i) => tEXt(`k${i}`, "x".repeat(app.TAG_LIMIT))), keys: 16, chars: app.TAG_BUDGET,
      why: "plain texts spend the same budget" },
  ];
  for (const row of rows) {
    const started = Date.now();
    const tags = await app.pngTags(row.bytes);
    const ms = Date.now() - started;
    const chars = Object.values(tags).reduce((a, t) => a + t.length, 0);
    assert.equal(Object.keys(tags).length, row.keys, row.why);
    assert.equal(chars, row.chars, row.why);
    assert.ok(ms < 10000, `${row.why}: ${ms} ms`);
  }
});

// ------------------------------------------------- the Parameters tag

test("parseParameters takes from a PNG's settings tag only what is valid here", () => {
  const allowed = { tiers: ["low", "high", "max"], sizes: ["1K", "2K"], ratios: ["1:1", "16:9"] };
  const up = "20250301_142233_9f3a1c.png";
  const out = "20250301_142240_t2i_0b77e2.png";
  const full = { tier: "high", size: "2K", ratio: "16:9", count: 3, refs: [up, out] };
  const many = Array.from({ length: 9 }, (_, i) => `20250301_14223${i}_9f3a1c.jpg`);
  const rows = [
    { text: JSON.stringify(full), want: full, why: "what this workbench writes comes back whole" },
    { text: "{}", want: {}, why: "an empty object is no settings, but an object" },
    { text: JSON.stringify({ tier: "ultra", size: "8K", ratio: "5:4" }), want: {},
      why: "a tier, size or ratio the configuration does not offer is left out" },
    { text: JSON.stringify({ tier: ["high"], size: { id: "2K" }, ratio: 169 }), want: {},
      why: "values of another type are left out, even when they print as an allowed one" },
    { text: JSON.stringify({ tier: "HIGH", size: "2k", ratio: " 1:1" }), want: {}, why: "compared exactly" },
    ...[0, 5, -1, 2.5, "3", true, null, 1e300, NaN].map((count) => ({
      text: `{"count":${typeof count === "string" ? `"${count}"` : String(count)}}`, want: count !== count ? null : {},
      why: `count ${String(count)} is no whole number from 1 to 4`,
    })),
    { text: '{"count":1}', want: { count: 1 }, why: "1 is the fewest" },
    { text: '{"count":4}', want: { count: 4 }, why: "4 the most" },
    { text: '{"count":4.0}', want: { count: 4 }, why: "4.0 is the number 4 in JSON" },
    { text: JSON.stringify({ refs: ["https://evil.example/a.png", "../data/keys.json", "/etc/passwd", "C:\\x.png",
      "20250301_142233_9f3a1c.png/../x", "20250301_142233_9f3a1c", "a.png", "", 42, null, { id: up }, [up]] }),
    want: { refs: [] }, why: "references that are no stored file id: addresses, paths, bare names, other types" },
    { text: JSON.stringify({ refs: [up, up, out] }), want: { refs: [up, out] }, why: "each reference once" },
    { text: JSON.stringify({ refs: many }), want: { refs: many.slice(0, app.MAX_REFS) }, why: "at most six" },
    { text: JSON.stringify({ refs: up }), want: {}, why: "refs that are no list are left out" },
    { text: JSON.stringify({ prompt: "from the tag", __proto__: null, constructor: "x", model: "m", token: "t" }), want: {},
      why: "members other than the five are ignored: the prompt comes from its own tag" },
    { text: '{"__proto__":{"tier":"high"},"count":2}', want: { count: 2 }, why: "no member reaches the result through its prototype" },
    { text: JSON.stringify({ ...full, count: 9 }), want: { tier: "high", size: "2K", ratio: "16:9", refs: [up, out] },
      why: "one bad member leaves the others" },
    { text: "[1,2]", want: null, why: "a list is no object" },
    { text: '"high"', want: null, why: "nor a text" },
    { text: "null", want: null, why: "nor null" },
    { text: "{tier: 'high'}", want: null, why: "nor what is not JSON" },
    { text: '{"tier":"high"', want: null, why: "nor JSON cut short" },
    { text: "", want: null, why: "nor nothing" },
    { text: undefined, want: null, why: "a PNG without the tag" },
    { text: JSON.stringify({ tier: "high", pad: "x".repeat(app.PARAMETERS_CHARS) }), want: null,
      why: "a tag longer than any this workbench writes is not parsed" },
    { text: JSON.stringify({ tier: "high", pad: "x".repeat(app.PARAMETERS_CHARS - 30) }), want: { tier: "high" },
      why: "one just under the bound is" },
    { text: JSON.stringify({ ...full, tier: "high\u0000" }), want: { size: "2K", ratio: "16:9", count: 3, refs: [up, out] },
      why: "a control character makes a value no allowed one" },
  ];
  table(rows, (row) => {
    const got = app.parseParameters(row.text, allowed);
    assert.deepEqual(got, row.want);
    if (got) assert.equal(Object.getPrototypeOf(got), Object.prototype);
  });
  assert.deepEqual(app.parseParameters(JSON.stringify(full), undefined), { count: 3, refs: [up, out] },
    "without a configuration no tier, size or ratio counts");
});

// -------------------------------------------------------- the job cards' order

test("queueOrder puts each lane's waiting jobs in the cards they hold by place", () => {
  const q = (id, place, lane = "cloud") => ({ id, status: "queued", lane, place });
  const other = (id, status, lane = "cloud") => ({ id, status, lane });
  table([
    { why: "first-come: newest first is already the order of places",
      jobs: [q("c", 3), q("b", 2), q("a", 1), other("r", "running")],
      order: ["c", "b", "a", "r"], edge: { c: [false, true], b: [false, false], a: [true, false] } },
    { why: "a job moved to the front sits just above the running one",
      jobs: [q("c", 1), q("b", 3), q("a", 2), other("r", "running")],
      order: ["b", "a", "c", "r"], edge: { b: [false, true], a: [false, false], c: [true, false] } },
    { why: "ended and running cards keep their places between the waiting ones",
      jobs: [q("c", 1), other("d", "done"), q("b", 4), other("r", "running"), q("a", 2)],
      order: ["b", "d", "a", "r", "c"], edge: { b: [false, true], a: [false, false], c: [true, false] } },
    { why: "each lane is ordered on its own",
      jobs: [q("l2", 1, "local"), q("c2", 1), q("l1", 2, "local"), q("c1", 2)],
      order: ["l1", "c1", "l2", "c2"], edge: { l1: [false, true], l2: [true, false], c1: [false, true], c2: [true, false] } },
    { why: "a single waiting job is both edges",
      jobs: [q("a", 7), other("r", "running")], order: ["a", "r"], edge: { a: [true, true] } },
    { why: "a waiting job with no place yet (just submitted) stays on top, in list order",
      jobs: [q("n2", 0), q("n1", undefined), q("a", 1)],
      order: ["n2", "n1", "a"], edge: { n2: [false, true], n1: [false, false], a: [true, false] } },
    { why: "an answer of the wrong shape orders nothing",
      jobs: [null, { id: "x", status: "queued", place: "2" }], order: [undefined, "x"], edge: { x: [true, true] } },
  ], ({ jobs, order, edge }) => {
    const got = app.queueOrder(jobs);
    assert.deepEqual(got.order, order);
    assert.deepEqual(Object.fromEntries([...got.edge].map(([id, e]) => [id, [e.first, e.last]])), edge);
  });
});

// -------------------------------------------------------- lane estimates

test("laneEstimate spreads the lane's jobs over its slots", () => {
  const run = (id, elapsed) => ({ id, status: "running", place: 0, elapsed });
  const wait = (id, place) => ({ id, status: "queued", place, elapsed: 1 });
  const rows = [
    { recent: [], jobs: [run("a", 1)], slots: 1, want: null, why: "no job of the lane has finished yet" },
    { recent: [6], jobs: [], slots: 4, want: { eta: {}, total: 0, running: 0, queued: 0 }, why: "an idle lane" },
    { recent: [6], jobs: [run("a", 2)], slots: 1, want: { eta: { a: 4 }, total: 4, running: 1, queued: 0 },
      why: "a running job has the mean less its time so far" },
    { recent: [10], jobs: [run("a", 20)], slots: 1, want: { eta: { a: 1 }, total: 1, running: 1, queued: 0 },
      why: "one past the mean still has a tenth of it" },
    { recent: [100], jobs: [run("a", 500)], slots: 1, want: { eta: { a: 5 }, total: 5, running: 1, queued: 0 },
      why: "but never more than five seconds" },
    { recent: [6], jobs: [run("a", 2), wait("b", 1)], slots: 1, want: { eta: { a: 4, b: 10 }, total: 10, running: 1, queued: 1 },
      why: "the head of the queue follows the running job" },
    { recent: [6], jobs: [run("a", 2), wait("b", 3)], slots: 1, want: { eta: { a: 4, b: 22 }, total: 22, running: 1, queued: 1 },
      why: "places 1 and 2 are other accounts' jobs, a mean each" },
    { recent: [6], jobs: [run("a", 2), wait("b", 1)], slots: 2, want: { eta: { a: 4, b: 6 }, total: 6, running: 1, queued: 1 },
      why: "a free slot takes the head at once" },
    { recent: [6], jobs: [wait("b", 1), wait("c", 2)], slots: 4, want: { eta: { b: 6, c: 6 }, total: 6, running: 0, queued: 2 },
      why: "with slots enough, every waiting job starts now" },
    { recent: [100, 100, 6, 6, 6, 6, 6], jobs: [run("a", 0)], slots: 1, want: { eta: { a: 6 }, total: 6, running: 1, queued: 0 },
      why: "only the last five durations count" },
    { recent: ["6", 6], jobs: [run("a", 0)], slots: 1, want: { eta: { a: 3 }, total: 3, running: 1, queued: 0 },
      why: "a duration that is no number counts as none" },
    { recent: [6], jobs: [run("a", 2), wait("b", 0)], slots: 1, want: { eta: { a: 4, b: 10 }, total: 10, running: 1, queued: 1 },
      why: "a waiting job without a place is taken as the head" },
  ];
  table(rows, ({ recent, jobs, slots, want }) => {
    const got = app.laneEstimate(recent, jobs, slots);
    if (want === null) return assert.equal(got, null);
    assert.deepEqual({ ...got, eta: Object.fromEntries(got.eta) }, want);
  });
});

test("laneEstimate stays short whatever the answer says", () => {
  const rows = [
    { jobs: [{ id: "b", status: "queued", place: 1e12, elapsed: 0 }], slots: 1, eta: {}, why: "a place far down the queue" },
    { jobs: [{ id: "b", status: "queued", place: app.LANE_PLACES, elapsed: 0 }], slots: 1, eta: { b: app.LANE_PLACES * 6 },
      why: "the last place that is estimated" },
    { jobs: [{ id: "b", status: "queued", place: app.LANE_PLACES + 1, elapsed: 0 }], slots: 1, eta: {},
      why: "one past it is not" },
    { jobs: [{ id: "b", status: "queued", place: 1, elapsed: 0 }], slots: 1e12, eta: { b: 6 }, why: "a lane of very many slots" },
    { jobs: [{ id: "b", status: "queued", place: 1, elapsed: 0 }], slots: Infinity, eta: { b: 6 }, why: "or of endless ones" },
  ];
  table(rows, ({ jobs, slots, eta }) => {
    const started = process.hrtime.bigint();
    const got = app.laneEstimate([6], jobs, slots);
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    assert.deepEqual(Object.fromEntries(got.eta), eta);
    assert.ok(ms < 2000, `${ms} ms`);
  });
});

// -------------------------------------------------- a running job's news

test("quietLimit waits one usual gap of the lane, within its floor and the cap", () => {
  const { cloud, local } = app.QUIET_FLOOR_S;
  const rows = [
    { lane: "cloud", recent: [], want: cloud, why: "no history: the lane's floor" },
    { lane: "local", recent: [], want: local, why: "the local floor is its own" },
    { lane: "cloud", recent: [3, 3, 3], want: cloud, why: "quick jobs never go under the floor" },
    { lane: "cloud", recent: [30, 50], want: 80, why: "twice the mean of the recent jobs" },
    { lane: "cloud", recent: [1000, 10, 10, 10, 10, 10], want: cloud, why: "only the last five count" },
    { lane: "local", recent: [5000], want: app.QUIET_CAP_S, why: "a long history is held to the cap" },
    { lane: "cloud", recent: [0, -4, "9", null, 40], want: 80, why: "what is not a positive number is left out" },
    { lane: "relay", recent: [], want: cloud, why: "an unknown lane counts as cloud" },
    { lane: "cloud", recent: "many", want: cloud, why: "a history that is not a list" },
  ];
  table(rows, ({ lane, recent, want }) => assert.equal(app.quietLimit(lane, recent), want));
});

test("sinceNews counts from a running job's newest log line, or its start", () => {
  const running = { status: "running", created: 1000, started: 1002, elapsed: 30 }; // the view at 1032
  const rows = [
    { view: { ...running, log: [] }, ms: 0, want: 30, why: "no line yet: since the start" },
    { view: { ...running, log: [{ t: 2.5 }, { t: 12 }] }, ms: 0, want: 20, why: "since the newest line (t after created)" },
    { view: { ...running, log: [{ t: 12 }] }, ms: 4000, want: 24, why: "and the time since the view came" },
    { view: { ...running, log: [{ t: 0.5 }] }, ms: 0, want: 30, why: "a line from while it waited counts from the start" },
    { view: { ...running, log: [{ t: 40 }] }, ms: 0, want: 0, why: "never below nothing" },
    { view: { ...running, log: [{ t: "x" }] }, ms: 0, want: 30, why: "a line without a time: since the start" },
    { view: { ...running, started: undefined, log: [] }, ms: 0, want: 30, why: "no start: since it was made" },
    { view: { ...running, status: "queued", log: [] }, ms: 0, want: null, why: "a queued job waits for its lane, not its channel" },
    { view: { ...running, status: "error", log: [] }, ms: 0, want: null, why: "an ended job has no news to wait for" },
    { view: { status: "running", log: [] }, ms: 0, want: null, why: "a view without times" },
    { view: null, ms: 0, want: null, why: "no view" },
  ];
  table(rows, ({ view, ms, want }) => {
    const got = app.sinceNews(view, ms);
    if (want === null) assert.equal(got, null);
    else assert.ok(Math.abs(got - want) < 1e-9, `${got}`);
  });
});

// ------------------------------------------------------------ the gallery

test("galleryPath asks for what the filters set, and the first unfiltered page is the early request", () => {
  const none = { q: "", tier: "", mode: "", from: "", to: "", fav: false, hidden: false };
  const rows = [
    { f: none, want: "/api/gallery?limit=50", why: "the request index.html starts while the page loads" },
    { f: {}, want: "/api/gallery?limit=50", why: "no filters at all" },
    { f: null, want: "/api/gallery?limit=50", why: "not even an object" },
    { f: { ...none, q: "  灯塔 " }, want: `/api/gallery?q=${encodeURIComponent("灯塔")}&limit=50`, why: "the search trimmed and encoded" },
    { f: { ...none, q: "a b&c=d#e+f" }, want: "/api/gallery?q=a%20b%26c%3Dd%23e%2Bf&limit=50", why: "a space is %20 and a plus stays a plus: no separator leaks" },
    { f: { ...none, q: "   " }, want: "/api/gallery?limit=50", why: "a search of spaces is none" },
    { f: { ...none, q: "字".repeat(300) }, want: `/api/gallery?q=${encodeURIComponent("字".repeat(200))}&limit=50`, why: "a search cut to 200 characters" },
    { f: { ...none, tier: "max", mode: "图生图" }, want: `/api/gallery?tier=max&mode=${encodeURIComponent("图生图")}&limit=50`, why: "tier and mode" },
    { f: { ...none, mode: "视频" }, want: "/api/gallery?limit=50", why: "a mode that is neither is left out" },
    { f: { ...none, from: "2025-03-01", to: "2025-03-31" }, want: "/api/gallery?from=2025-03-01&to=2025-03-31&limit=50", why: "both dates" },
    { f: { ...none, from: "2025-3-1", to: "yesterday" }, want: "/api/gallery?limit=50", why: "dates not written YYYY-MM-DD are left out" },
    { f: { ...none, fav: true, hidden: true }, want: "/api/gallery?fav=1&hidden=1&limit=50", why: "favourites only, hidden shown" },
    { f: { ...none, fav: "yes", hidden: 1 }, want: "/api/gallery?limit=50", why: "flags are true or they are not set" },
    { f: none, cursor: "c/42+=", want: "/api/gallery?limit=50&cursor=c%2F42%2B%3D", why: "the cursor passed on as it came, encoded" },
    { f: none, cursor: 42, want: "/api/gallery?limit=50", why: "a cursor that is not text is none" },
    { f: none, limit: 1, want: "/api/gallery?limit=1", why: "the index poll asks for one" },
    { f: none, limit: 5000, want: "/api/gallery?limit=200", why: "never more than the service takes" },
    { f: none, limit: 0, want: "/api/gallery?limit=1", why: "never less than one" },
  ];
  table(rows, ({ f, cursor, limit, want }) => assert.equal(app.galleryPath(f, cursor, limit), want));
});

test("galleryImages gives each stored image of the records once, as the filters show them", () => {
  const img = (id, marks = {}) => ({ id, url: `/files/outputs/${id}`, w: 64, h: 48, ...marks });
  const A = "20250301_120000_t2i_aaaaaa.png";
  const B = "20250301_120001_t2i_bbbbbb.png";
  const C = "20250301_120002_i2i_cccccc.png";
  const rec = (o) => ({ time: "2025-03-01 12:00:00", job: "j1", mode: "文生图", quality: "low", prompt: "灯塔", size: "1K", ratio: "1:1", refs: [], ...o });
  const rows = [
    { recs: [rec({ results: [img(A), img(B)] })], f: {}, want: [A, B], why: "every image of a record, in order" },
    { recs: [rec({ results: [img(A)] }), rec({ results: [img(B)] })], f: {}, want: [A, B], why: "records in their order" },
    { recs: [rec({ results: [img(A), img(B, { hidden: true })] })], f: {}, want: [A], why: "a hidden image is left out" },
    { recs: [rec({ results: [img(A), img(B, { hidden: true })] })], f: { hidden: true }, want: [A, B], why: "unless hidden ones are shown" },
    { recs: [rec({ results: [img(A, { fav: true }), img(B)] })], f: { fav: true }, want: [A], why: "favourites only" },
    { recs: [rec({ results: [img(A, { fav: true, hidden: true })] })], f: { fav: true }, want: [], why: "a hidden favourite stays hidden" },
    { recs: [rec({ results: [img(A), img(A)] })], f: {}, want: [A], why: "the same image twice in one record is one tile" },
    { recs: [rec({ results: [img(A)] }), rec({ results: [img(A)] })], f: {}, want: [A, A], why: "in two records it is in both" },
    { recs: [rec({ results: [{ id: "../../etc/passwd" }, { id: A, url: "https://elsewhere.example/x.png" }, { url: "/files/outputs/x" }, 7, null] })],
      f: {}, want: [A], why: "only stored images: a bad id, an outside address (the id's own URL is used), no id, not an object" },
    { recs: [{ results: [img(C)] }], f: {}, want: [C], why: "a record that lacks every other member" },
    { recs: [rec({ results: "none" }), rec({}), null, "text", [img(A)]], f: {}, want: [], why: "records without a list of results, or not records" },
    { recs: "many", f: {}, want: [], why: "items that are not a list" },
  ];
  table(rows, ({ recs, f, want }) => assert.deepEqual(app.galleryImages(recs, f).map((x) => x.id), want));

  // What a tile keeps of its record: the settings 再来一次 and 复用设置 need,
  // the number of images it made, never the answer's objects themselves.
  const r = rec({ prompt: "海边", quality: "max", size: "2K", ratio: "3:4", mode: "图生图", refs: ["20250301_120000_abcdef.png", 5, "https://x.example/a.png"],
    results: [img(A, { fav: true }), img(B, { hidden: "yes" }), img(C)], extra: "x".repeat(1000) });
  const out = app.galleryImages([r], {});
  assert.deepEqual(out.map((x) => [x.id, x.fav, x.hidden, x.w, x.h, x.url]), [
    [A, true, false, 64, 48, `/files/outputs/${A}`], [B, false, false, 64, 48, `/files/outputs/${B}`], [C, false, false, 64, 48, `/files/outputs/${C}`],
  ], "marks are true or false, a mark that is not true counts as false");
  assert.deepEqual(out[0].rec, { time: "2025-03-01 12:00:00", job: "j1", mode: "图生图", quality: "max", prompt: "海边", size: "2K", ratio: "3:4",
    refs: ["20250301_120000_abcdef.png", "https://x.example/a.png"], results: 3 });
  assert.equal(out[0].rec, out[2].rec, "one summary per record");
  assert.equal(out[0].prompt, "海边");
});

test("galleryColumns fits tiles of the narrowest width, and galleryNote says how far the index is", () => {
  const cols = [
    { width: 404, want: 2, why: "the centre at 1100 pixels" },
    { width: 310, want: 2, why: "exactly two tiles and their gap" },
    { width: 309, want: 1, why: "a pixel less" },
    { width: 0, want: 1, why: "not laid out yet" },
    { width: -5, want: 1, why: "never below one" },
    { width: "wide", want: 1, why: "not a number" },
  ];
  table(cols, ({ width, want }) => assert.equal(app.galleryColumns(width, 150, 10), want));
  const notes = [
    { indexed: 0.62, source: "index", want: "正在建立索引… 62%", why: "rounded percent" },
    { indexed: 0.996, source: "index", want: "正在建立索引… 99%", why: "never 100% before it is done" },
    { indexed: 0, source: "history", want: "正在建立索引… 0% （索引未就绪，仅显示最近 500 条）", why: "both: the answer is the newest lines" },
    { indexed: 1, source: "history", want: "（索引未就绪，仅显示最近 500 条）", why: "an index that cannot be used" },
    { indexed: 1, source: "index", want: "", why: "ready" },
    { indexed: "half", source: undefined, want: "", why: "a fraction that is not a number counts as done" },
    { indexed: -3, source: "index", want: "正在建立索引… 0%", why: "never below nothing" },
  ];
  table(notes, ({ indexed, source, want }) => assert.equal(app.galleryNote(indexed, source), want));
});

// ---------------------------------------------------------- the request

// A peer on 127.0.0.1 that answers each path as the row needs, with raw
// bytes where an HTTP server would not misbehave.
async function peer() {
  const server = net.createServer((sock) => {
    sock.on("error", () => {});
    let head = "";
    sock.on("data", (d) => {
      if (head.includes("\r\n\r\n")) return;
      head += d;
      if (!head.includes("\r\n\r\n")) return;
      const target = head.split(" ")[1];
      const answer = (status, type, body, extra = "") =>
        sock.end(`HTTP/1.1 ${status} X\r\nContent-Type: ${type}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n${extra}Connection: close\r\n\r\n${body}`);
      const json = (status, v) => answer(status, "application/json", JSON.stringify(v));
      const stream = (every, piece) => {
        sock.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
        const t = setInterval(() => {
          if (sock.destroyed) return clearInterval(t);
          sock.write(piece.length.toString(16) + "\r\n" + piece + "\r\n");
        }, every);
        sock.on("close", () => clearInterval(t));
      };
      switch (target) {
        case "/ok": return json(200, { a: 1, text: "雨夜\u0000\u001b[31m" });
        case "/said": return json(500, { error: "坏了" });
        case "/plain": return answer(502, "text/plain", "bad gateway");
        case "/text": return answer(200, "text/plain", "hello");
        case "/list": return json(200, [1, 2]);
        case "/silent": return; // never answers
        case "/trickle": return stream(20, " ");
        case "/endless": return stream(0, "x".repeat(65536));
        case "/short": return sock.end("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 99999999999\r\n\r\n{\"a\":1}");
        case "/loop": return answer(302, "text/plain", "", "Location: /loop\r\n");
        case "/gone": return json(401, { error: "login_required", next: "/\t/evil.example" });
        default: return json(404, { error: "not found" });
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => { server.close(); } };
}

// A fresh copy of app.js: the request helper keeps whether its page is leaving.
function freshApp() {
  const file = require.resolve(path.join(import.meta.dirname, "../../web/app.js"));
  delete require.cache[file];
  return require(file);
}

test("api resolves with the answer's object and throws one error type for the rest", async (t) => {
  const p = await peer();
  t.after(p.close);
  const { api, ApiError } = freshApp();
  const free = await new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => { const port = s.address().port; s.close(() => resolve(port)); });
  });
  const rows = [
    { path: "/ok", want: { a: 1, text: "雨夜\u0000\u001b[31m" }, why: "an object, control characters and all, as data" },
    { path: "/said", status: 500, message: "坏了", error: "坏了", why: "a failure in the service's words" },
    { path: "/plain", status: 502, message: "请求失败（HTTP 502）", error: "", why: "a failure without words" },
    { path: "/missing", status: 404, message: "not found", error: "not found", why: "a 404 is a failure like the others" },
    { path: "/text", status: 200, message: "服务返回了无法解析的内容", error: "", why: "a 200 that is not JSON" },
    { path: "/list", status: 200, message: "服务返回了无法解析的内容", error: "", why: "nor is a JSON list an answer" },
    { path: "/short", status: 0, message: /^无法连接本地服务：/, why: "a body shorter than announced is cut off, not waited for" },
    { path: "/loop", status: 0, message: /^无法连接本地服务：/, why: "redirects without end" },
    { url: `http://127.0.0.1:${free}/ok`, status: 0, message: /^无法连接本地服务：/, why: "nothing listens" },
    { path: "/silent", timeout: 400, status: 0, message: "本地服务在 1 秒内没有回答", ms: [350, 5000],
      why: "no answer at all ends at the deadline" },
    { path: "/trickle", timeout: 400, status: 0, message: /没有回答$/, ms: [350, 5000],
      why: "a body that trickles a byte at a time ends at the deadline too: it covers the whole transfer" },
    { path: "/endless", timeout: 60000, status: 0, message: "本地服务的回答过长（超过 16 MB）", ms: [0, 30000],
      why: "an endless body ends at the cap, long before the deadline" },
  ];
  for (const row of rows) {
    const started = Date.now();
    try {
      const got = await api(row.url || p.base + row.path, { timeout: row.timeout });
      assert.ok(!row.status && row.status !== 0, `resolved with ${JSON.stringify(got)}`);
      assert.deepEqual(got, row.want);
    } catch (e) {
      if (e.code === "ERR_ASSERTION") {
        e.message = `${row.why}: ${e.message}`;
        throw e;
      }
      try {
        assert.ok(e instanceof ApiError, String(e));
        assert.equal(e.status, row.status);
        if (row.message instanceof RegExp) assert.match(e.message, row.message);
        else assert.equal(e.message, row.message);
        if (row.error !== undefined) assert.equal(e.error, row.error);
        const ms = Date.now() - started;
        if (row.ms) assert.ok(ms >= row.ms[0] && ms <= row.ms[1], `${ms} ms`);
      } catch (f) {
        f.message = `${row.why}: ${f.message}`;
        throw f;
      }
    }
  }
});

test("an answer that demands a login sends the page to a path of this origin, and nothing goes after", async (t) => {
  const p = await peer();
  t.after(p.close);
  const { api, ApiError } = freshApp();
  const went = [];
  globalThis.location = { assign: (to) => went.push(to) };
  t.after(() => { delete globalThis.location; });
  await assert.rejects(api(p.base + "/gone"), (e) => e instanceof ApiError && e.status === 401);
  assert.deepEqual(went, ["/login"], "the tab in /\\t/evil.example would have made it //evil.example");
  // Leaving, the page asks nothing more, except the request that ends it.
  const later = await Promise.race([api(p.base + "/ok"), new Promise((r) => setTimeout(() => r("pending"), 300))]);
  assert.equal(later, "pending");
  assert.deepEqual(await api(p.base + "/ok", { last: true }), { a: 1, text: "雨夜\u0000\u001b[31m" });
});

test("failText words a failure for the user", () => {
  const { ApiError, failText } = app;
  table([
    { e: new ApiError(500, "坏了", "坏了"), want: "坏了", why: "the service's words first" },
    { e: new ApiError(503, "请求失败（HTTP 503）", ""), want: "刷新失败（503）", why: "else what failed, with the status" },
    { e: new ApiError(0, "无法连接本地服务：fetch failed"), want: "无法连接本地服务：fetch failed", why: "the service's absence as it is" },
    { e: new Error("boom"), want: "刷新失败：boom", why: "an error of the page's own" },
  ], ({ e, want }) => assert.equal(failText(e, "刷新失败"), want));
});
