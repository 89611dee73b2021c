// The script of the three pages (login, workbench, operations). Each page
// names itself in <body data-page="..."> and the start at the end of this
// file runs that page; nothing else starts one. The pages talk to the service
// only through its JSON API and the /files/ URLs of stored images; whatever
// an answer carries (prompts, file names, messages) goes into the page as
// text, never as markup.
//
// Sections: the pure helpers (no DOM; exported for node --test at the end),
// the core every page uses (requests, elements, notes, the top bar), then
// one section per page, the workbench's split by concern.
(function () {
  "use strict";

  // ================================================================ helpers
  // Pure functions: nothing here touches the page, so that they load and run
  // without a browser.

  // Text of a value from an answer: strings as they are, nothing as "".
  function str(v) {
    return typeof v === "string" ? v : v === null || v === undefined ? "" : String(v);
  }

  // A finite number from an answer, or `fallback` (null unless given).
  // Text is never read as a number: a field that should be one and is not
  // counts as missing.
  function num(v, fallback) {
    if (typeof v === "number" && isFinite(v)) return v;
    return fallback === undefined ? null : fallback;
  }

  const list = function (v) { return Array.isArray(v) ? v : []; };
  const record = function (v) { return v && typeof v === "object" && !Array.isArray(v) ? v : {}; };

  // The first n characters (code points, not UTF-16 units).
  function prefix(text, n) {
    return Array.from(text).slice(0, n).join("");
  }

  // `next` when it is a path of this origin, else `fallback`. The URL parser
  // drops tabs and line breaks and reads "\" as "/", so "/\t/host" and
  // "/\host" would leave the origin: a path with a backslash, a control
  // character or a space is refused whole, as is "//host" and anything that
  // does not begin with "/".
  const LOCAL_PATH = /^\/(?![\/\\])[^\\\x00-\x20\x7f]*$/;
  const LOCAL_PATH_MAX = 2048;
  function localPath(next, fallback) {
    if (typeof next === "string" && next.length <= LOCAL_PATH_MAX && LOCAL_PATH.test(next)) return next;
    return fallback;
  }

  // -- formatting

  // A time left or taken, to the second: "42 秒", "3 分 05 秒", "1 小时 2 分".
  function fmtDuration(sec) {
    sec = Math.max(0, Math.round(num(sec, 0)));
    if (sec < 60) return sec + " 秒";
    if (sec < 3600) return Math.floor(sec / 60) + " 分 " + String(sec % 60).padStart(2, "0") + " 秒";
    return Math.floor(sec / 3600) + " 小时 " + Math.floor((sec % 3600) / 60) + " 分";
  }

  // A job's elapsed time: tenths of a second under a minute.
  function fmtElapsed(sec) {
    sec = num(sec, 0);
    return sec < 60 ? Math.max(0, sec).toFixed(1) + "s" : fmtDuration(sec);
  }

  // A byte count: "512 B", "1.50 KB", "12.3 MB".
  function fmtBytes(n) {
    n = Math.max(0, num(n, 0));
    const units = ["B", "KB", "MB", "GB", "TB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      ++i;
    }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(n < 10 ? 2 : 1)) + " " + units[i];
  }

  // A running time in whole units: "2 天 0 小时 5 分 9 秒".
  function fmtUptime(s) {
    s = Math.max(0, Math.floor(num(s, 0)));
    const d = Math.floor(s / 86400);
    const h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    const parts = [];
    if (d) parts.push(d + " 天");
    if (d || h) parts.push(h + " 小时");
    if (d || h || m) parts.push(m + " 分");
    parts.push((s % 60) + " 秒");
    return parts.join(" ");
  }

  // Seconds since the epoch as local "YYYY-MM-DD hh:mm:ss"; "" for no time.
  function fmtLocalTime(epoch) {
    const t = num(epoch);
    if (t === null) return "";
    const d = new Date(t * 1000);
    if (isNaN(d.getTime())) return "";
    const p = function (x) { return String(x).padStart(2, "0"); };
    return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " +
      p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
  }

  // -- stored images

  const FILE_ID = /^[A-Za-z0-9][A-Za-z0-9._-]{0,200}$/;
  const OUTPUT_ID = /^\d{8}_\d{6}_[A-Za-z0-9]+_[0-9a-f]{6}\.png$/;
  const FILE_URL = /^\/files\/(uploads|outputs)\/[A-Za-z0-9][A-Za-z0-9._-]*$/;

  // The /files/ URL of a stored image by its id: generated images carry a
  // tag in their name, uploads do not. Nothing else is ever loaded.
  function urlForId(id) {
    if (typeof id !== "string" || !FILE_ID.test(id)) return null;
    return (OUTPUT_ID.test(id) ? "/files/outputs/" : "/files/uploads/") + id;
  }

  function fileUrl(rec) {
    if (!rec || typeof rec !== "object") return null;
    if (typeof rec.url === "string" && FILE_URL.test(rec.url)) return rec.url;
    return urlForId(rec.id);
  }

  // The small picture the lists show for a stored image's /files/ URL:
  // /files/thumbs/<kind>/<id>, made by the service on first request. Only
  // the viewer and downloads load the image itself.
  function thumbUrl(url) {
    if (typeof url !== "string" || !FILE_URL.test(url)) return null;
    return "/files/thumbs/" + url.slice("/files/".length);
  }

  // An <img> of a list: `url`'s thumbnail, or the image itself for a URL
  // that has none.
  function thumbImg(url, attrs) {
    return h("img", Object.assign({ src: thumbUrl(url) || url }, attrs));
  }

  // -- PNG text tags

  const CRC_TABLE = (function () {
    const t = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c >>> 0;
    }
    return t;
  })();

  // The CRC-32 of PNG chunks and zlib (polynomial 0xEDB88320).
  function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  function latin1(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    return s;
  }

  // Inflates zlib data, stopping at `limit` bytes of output; null when the
  // data is broken, longer than that, or nothing here can inflate.
  async function inflate(bytes, limit) {
    if (typeof DecompressionStream !== "function") return null;
    const reader = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate")).getReader();
    const parts = [];
    let size = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(value);
        size += value.length;
        if (size > limit) {
          reader.cancel().catch(function () {});
          return null;
        }
      }
    } catch (_) {
      return null;
    }
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  const TAG_LIMIT = 65536; // characters of one tag
  const TAG_CHUNKS = 256; // text chunks looked at in one file
  const TAG_BUDGET = 1024 * 1024; // characters of all tags together

  // The text tags of a PNG (tEXt, zTXt and iTXt chunks), keyword to text;
  // the first of a keyword counts. Chunks are read only as far as the bytes
  // really go; a chunk whose CRC does not match is skipped, a text longer
  // than TAG_LIMIT cut there (a compressed one longer than that dropped).
  // Reading ends after TAG_CHUNKS text chunks or TAG_BUDGET characters, so
  // that a file of many small compressed tags cannot make gigabytes of text.
  // Null when the bytes are not a PNG.
  async function pngTags(buf) {
    const b = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
    if (b.length < 8 || PNG_SIGNATURE.some(function (x, i) { return b[i] !== x; })) return null;
    const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const utf8 = new TextDecoder("utf-8");
    const tags = {};
    let chunks = 0;
    let budget = TAG_BUDGET;
    let off = 8;
    while (off + 12 <= b.length && chunks < TAG_CHUNKS && budget > 0) {
      const len = view.getUint32(off);
      if (len > b.length - off - 12) break;
      const type = latin1(b.subarray(off + 4, off + 8));
      const data = b.subarray(off + 8, off + 8 + len);
      if (type === "IEND") break;
      const isText = type === "tEXt" || type === "zTXt" || type === "iTXt";
      if (isText && view.getUint32(off + 8 + len) === crc32(b.subarray(off + 4, off + 8 + len))) {
        chunks++;
        const z = data.indexOf(0);
        const key = z > 0 && z < 80 ? latin1(data.subarray(0, z)) : null;
        if (key !== null && !Object.prototype.hasOwnProperty.call(tags, key)) {
          const most = Math.min(TAG_LIMIT, budget);
          let text = null;
          if (type === "tEXt") {
            text = latin1(data.subarray(z + 1, z + 1 + most));
          } else if (type === "zTXt") {
            const raw = data[z + 1] === 0 ? await inflate(data.subarray(z + 2), most) : null;
            text = raw && latin1(raw);
          } else {
            const compressed = data[z + 1];
            const langEnd = data.indexOf(0, z + 3);
            const keyEnd = langEnd < 0 ? -1 : data.indexOf(0, langEnd + 1);
            if (keyEnd >= 0) {
              const body = data.subarray(keyEnd + 1);
              const raw = compressed === 0 ? body : compressed === 1 && data[z + 2] === 0 ? await inflate(body, TAG_LIMIT) : null;
              text = raw && utf8.decode(raw).slice(0, most);
            }
          }
          if (text !== null && text !== undefined) {
            tags[key] = text;
            budget -= text.length;
          }
        }
      }
      off += 12 + len;
    }
    return tags;
  }

  // -- the settings tag of a PNG made here

  const PARAMETERS_CHARS = 4096; // of a Parameters tag worth reading
  const STORED_ID = /^\d{8}_\d{6}_(?:[A-Za-z0-9]+_)?[0-9a-f]{6}\.[A-Za-z0-9]{1,5}$/;

  // The settings a PNG's Parameters tag holds, as far as they are valid
  // here. The text comes with a file from anywhere: only a JSON object of
  // at most PARAMETERS_CHARS characters is read, and of it only `tier`,
  // `size` and `ratio` when `allowed` (lists `tiers`, `sizes`, `ratios` of
  // what the configuration offers) has them, `count` when a whole number
  // 1 to 4, and `refs` as the texts of it that have the form of a stored
  // file id (no address, no path; each once, at most MAX_REFS). Any other
  // member, or a member of another type, is left out. Null for no object.
  function parseParameters(text, allowed) {
    if (typeof text !== "string" || text.length > PARAMETERS_CHARS) return null;
    let v;
    try {
      v = JSON.parse(text);
    } catch (_) {
      return null;
    }
    if (!v || typeof v !== "object" || Array.isArray(v)) return null;
    const a = allowed && typeof allowed === "object" ? allowed : {};
    const own = function (k) { return Object.prototype.hasOwnProperty.call(v, k); };
    const out = {};
    [["tier", a.tiers], ["size", a.sizes], ["ratio", a.ratios]].forEach(function (pair) {
      const k = pair[0];
      if (own(k) && typeof v[k] === "string" && list(pair[1]).includes(v[k])) out[k] = v[k];
    });
    if (own("count") && Number.isInteger(v.count) && v.count >= 1 && v.count <= 4) out.count = v.count;
    if (own("refs") && Array.isArray(v.refs)) {
      out.refs = [];
      for (const r of v.refs) {
        if (out.refs.length >= MAX_REFS) break;
        if (typeof r === "string" && STORED_ID.test(r) && !out.refs.includes(r)) out.refs.push(r);
      }
    }
    return out;
  }

  // -- the order of the job cards

  // The cards in list order (`jobs`: {id, status, lane, place}, newest
  // first), with each lane's waiting jobs put in the cards they hold in
  // order of `place`, the last in line highest, as first-come puts them:
  // only a moved job changes the order, and the next to run sits just above
  // the running ones. A waiting job of no known place (not yet counted)
  // stays highest. `order` holds the ids; `edge` tells for each waiting id
  // whether it is the first (next to run) and the last of its lane's
  // waiting jobs on the page.
  function queueOrder(jobs) {
    const rows = list(jobs).map(record);
    const order = rows.map(function (j) { return j.id; });
    const edge = new Map();
    const placeOf = function (j) { const p = num(j.place, 0); return p > 0 ? p : Infinity; };
    ["cloud", "local"].forEach(function (lane) {
      const at = [];
      rows.forEach(function (j, i) {
        if (j.status === "queued" && (j.lane === "local" ? "local" : "cloud") === lane) at.push(i);
      });
      const waiting = at.map(function (i) { return rows[i]; }).sort(function (a, b) { return placeOf(b) - placeOf(a) || 0; });
      waiting.forEach(function (j, k) {
        order[at[k]] = j.id;
        edge.set(j.id, { first: k === waiting.length - 1, last: k === 0 });
      });
    });
    return { order: order, edge: edge };
  }

  // -- the lane estimate

  // Time left for each job of a lane and for the lane as a whole, from the
  // mean of its last five job durations (`recent`, seconds, newest last):
  // the running jobs hold the lane's `slots`, the waiting list fills them in
  // order of place, with the places of other accounts' jobs (the gaps
  // between `place`s) counted as one mean each. `jobs` are the lane's jobs
  // as {id, status, place, elapsed}. Null when the lane has no history yet.
  // Places past LANE_PLACES get no estimate, and no more slots are counted
  // than there are jobs to fill them, so that no answer makes this long.
  const LANE_PLACES = 1000;
  function laneEstimate(recent, jobs, slots) {
    const times = list(recent).slice(-5).map(function (s) { return num(s, 0); });
    if (!times.length) return null;
    const mean = times.reduce(function (a, s) { return a + s; }, 0) / times.length;
    const running = jobs.filter(function (j) { return j.status === "running"; });
    const queued = jobs.filter(function (j) { return j.status === "queued"; });
    const eta = new Map();
    const free = [];
    running.forEach(function (j) {
      const left = Math.max(mean - num(j.elapsed, 0), Math.min(5, mean * 0.1));
      eta.set(j.id, left);
      free.push(left);
    });
    const byPlace = new Map();
    let last = 0;
    queued.forEach(function (j) {
      const p = Math.max(1, Math.floor(num(j.place, 1)));
      if (p > LANE_PLACES) return;
      byPlace.set(p, j);
      last = Math.max(last, p);
    });
    const lanes = Math.min(Math.max(1, Math.floor(num(slots, 1))), running.length + last);
    while (free.length < lanes) free.push(0);
    let end = Math.max.apply(null, free.concat([0]));
    for (let p = 1; p <= last; p++) {
      free.sort(function (a, b) { return a - b; });
      const t = free.shift() + mean;
      free.push(t);
      if (byPlace.has(p)) {
        eta.set(byPlace.get(p).id, t);
        end = Math.max(end, t);
      }
    }
    return { eta: eta, total: end, running: running.length, queued: queued.length };
  }

  // -- a running job's news

  // How long a running job may go without a new log line before its card
  // says it waits for its channel, in seconds, from the lane and the
  // durations of the lane's recent jobs (seconds, newest last). The runner
  // writes a line when an image's attempt starts, on a busy answer before
  // its back-off and when the image ends, and nothing while the channel
  // works: the gateway is polled every 3 s without a line, a provider
  // request is one line at each end. So the usual gap is one image's time,
  // which the lane's recent jobs show (a cloud job's images run side by
  // side, a local job's one after another on the graphics card): twice
  // their mean, never less than the lane's floor (cloud 20 s: beyond the
  // second back-off of 7.5–12.5 s; local 45 s: the first image of an engine
  // loads its models) and never more than QUIET_CAP_S.
  const QUIET_FLOOR_S = { cloud: 20, local: 45 };
  const QUIET_CAP_S = 300;
  function quietLimit(lane, recent) {
    const floor = QUIET_FLOOR_S[lane] || QUIET_FLOOR_S.cloud;
    const times = list(recent).slice(-5).map(function (x) { return num(x, 0); })
      .filter(function (x) { return x > 0; });
    if (!times.length) return floor;
    const mean = times.reduce(function (a, b) { return a + b; }, 0) / times.length;
    return Math.min(QUIET_CAP_S, Math.max(floor, 2 * mean));
  }

  // Seconds since a running job's last news (its newest log line, or its
  // start), from its view (`created`, `started` and `elapsed` as the
  // service reckons them, `log` lines at `t` seconds after `created`) and
  // the `ms` since that view came; null when the job does not run.
  function sinceNews(view, ms) {
    const v = record(view);
    const created = num(v.created);
    if (v.status !== "running" || created === null) return null;
    const from = num(v.started, created);
    const at = from + Math.max(0, num(v.elapsed, 0));
    const lines = list(v.log);
    const last = lines.length ? num(record(lines[lines.length - 1]).t) : null;
    const news = Math.max(from, last === null ? from : created + last);
    return Math.max(0, at - news + Math.max(0, num(ms, 0)) / 1000);
  }

  // -- the gallery

  const GALLERY_LIMIT = 50; // records of a gallery page: a few screenfuls of tiles
  const GALLERY_DATE = /^\d{4}-\d{2}-\d{2}$/;
  const GALLERY_QUERY_MAX = 200; // characters of a search

  // The request of a gallery page: the filters that are set (`q`, `tier`,
  // `mode`, `from`, `to`, `fav`, `hidden`), `limit` records, after `cursor`
  // (the `next` of the page before). Unfiltered and first, it is
  // "/api/gallery?limit=50", the page's early request.
  function galleryPath(f, cursor, limit) {
    const o = record(f);
    const parts = [];
    const add = function (k, v) { parts.push(k + "=" + encodeURIComponent(v)); };
    const q = prefix(str(o.q).trim(), GALLERY_QUERY_MAX);
    if (q) add("q", q);
    if (str(o.tier)) add("tier", str(o.tier));
    if (o.mode === "文生图" || o.mode === "图生图") add("mode", o.mode);
    if (GALLERY_DATE.test(str(o.from))) add("from", o.from);
    if (GALLERY_DATE.test(str(o.to))) add("to", o.to);
    if (o.fav === true) add("fav", "1");
    if (o.hidden === true) add("hidden", "1");
    add("limit", String(Math.min(200, Math.max(1, Math.floor(num(limit, GALLERY_LIMIT))))));
    if (typeof cursor === "string" && cursor) add("cursor", cursor);
    return "/api/gallery?" + parts.join("&");
  }

  // The tiles of gallery records, in their order: each stored image of a
  // record once, with the marks it carries and what of its record the tile
  // needs (the record itself is not kept). Hidden images only when
  // `f.hidden`, and only favourites when `f.fav`. Members a line lacks count
  // as empty.
  function galleryImages(records, f) {
    const o = record(f);
    const out = [];
    list(records).forEach(function (r) {
      if (!r || typeof r !== "object" || Array.isArray(r)) return;
      const results = list(r.results);
      const rec = {
        time: str(r.time), job: str(r.job), mode: str(r.mode), quality: str(r.quality), prompt: str(r.prompt),
        size: str(r.size), ratio: str(r.ratio), refs: list(r.refs).filter(function (x) { return typeof x === "string"; }),
        results: results.length,
      };
      const seen = new Set();
      results.forEach(function (x) {
        x = record(x);
        const url = fileUrl(x);
        if (!url || typeof x.id !== "string" || seen.has(x.id)) return;
        seen.add(x.id);
        const item = { id: x.id, url: url, w: num(x.w, 0), h: num(x.h, 0), fav: x.fav === true, hidden: x.hidden === true, prompt: rec.prompt, rec: rec };
        if ((item.hidden && o.hidden !== true) || (o.fav === true && !item.fav)) return;
        out.push(item);
      });
    });
    return out;
  }

  // How many columns of tiles at least `min` pixels wide, `gap` apart, fit
  // into `width`; one at the least.
  function galleryColumns(width, min, gap) {
    const w = Math.max(0, num(width, 0));
    return Math.max(1, Math.floor((w + gap) / (Math.max(1, min) + gap)));
  }

  // The line of the gallery's state: how far the index is built ("正在建立索引…
  // 62%", never 100% before it is done) and whether the answer comes from the
  // newest history lines only; "" when neither.
  function galleryNote(indexed, source) {
    const f = num(indexed, 1);
    const parts = [];
    if (f < 1) parts.push("正在建立索引… " + Math.max(0, Math.min(99, Math.round(f * 100))) + "%");
    if (source === "history") parts.push("（索引未就绪，仅显示最近 500 条）");
    return parts.join(" ");
  }

  // =================================================================== core
  // What every page uses: the one request helper, the element builder, the
  // notes at the bottom of the window, the product's names and the top bar.

  let page = ""; // the page that runs, from its data-page
  let leaving = false; // a navigation to another page has been started

  const $ = function (id) { return document.getElementById(id); };

  function go(path) {
    leaving = true;
    location.assign(path);
  }

  // The one error of a request: `status` is the answer's (0 when there was
  // none: the service could not be reached or did not answer in time),
  // `error` the service's own words ("" when it gave none), `message` what
  // to show when a caller has nothing better.
  class ApiError extends Error {
    constructor(status, message, error) {
      super(message);
      this.name = "ApiError";
      this.status = status;
      this.error = error || "";
    }
  }

  // What to tell the user of a failed request `what` ("刷新失败"): the
  // service's words, else `what` with the status; the service's absence as
  // it is.
  function failText(e, what) {
    if (e instanceof ApiError && e.status > 0) return e.error || what + "（" + e.status + "）";
    if (e instanceof ApiError) return e.message;
    return what + "：" + str(e && e.message);
  }

  const DEADLINE_MS = 180000; // a request of a page that names none
  const ANSWER_CAP = 16 * 1024 * 1024; // the longest answer taken: far above any the service gives

  // The JSON of an answer's body, null when it is not JSON. A copy of the
  // body is counted as it arrives, and past `cap` bytes `stop` aborts the
  // exchange: memory follows what arrives, whatever the length announced.
  // (The body itself is read whole by the browser, so that it counts the
  // exchange as finished; a page that read it through a stream reader of
  // its own would see the browser log the request as cut off.)
  async function readJson(res, cap, stop) {
    const copy = res.clone();
    let over = false;
    const counted = (async function () {
      if (!copy.body) return;
      const reader = copy.body.getReader();
      let size = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        size += value.length;
        if (size > cap) {
          over = true;
          stop.abort();
          return;
        }
      }
    })();
    const tooLong = function () {
      return new ApiError(0, "本地服务的回答过长（超过 " + Math.round(cap / 1048576) + " MB）");
    };
    let text;
    try {
      text = await res.text();
    } catch (e) {
      throw over ? tooLong() : e;
    } finally {
      await counted.catch(function () {});
    }
    if (over) throw tooLong();
    try {
      return JSON.parse(text);
    } catch (_) {
      return null;
    }
  }

  // One JSON request. Resolves with the answer's JSON object when the status
  // is 2xx; anything else is an ApiError. The whole exchange (the answer and
  // its body, at most ANSWER_CAP bytes) ends within `timeout` ms (DEADLINE_MS
  // unless given).
  // Options: method, body (JSON), timeout, last (goes out even while the page
  // is leaving), early (take the answer of a GET the page started in its
  // head, if any). An answer that demands a login sends the page to the path
  // it names (to /login when that is not a path of this origin), except on
  // the login page itself. Once the page is on its way out, only the request
  // marked `last` goes; the others never settle.
  async function api(path, options) {
    const opts = options || {};
    if (leaving && !opts.last) return new Promise(function () {});
    const init = { method: opts.method || "GET", credentials: "same-origin", headers: { Accept: "application/json" } };
    if (opts.body !== undefined) {
      init.body = JSON.stringify(opts.body);
      init.headers["Content-Type"] = "application/json";
    }
    // The answer of a GET the page started in its head, with its stop.
    const head = typeof window !== "undefined" && window.LUMARO_EARLY;
    const early = opts.early && head && head[path];
    if (early) delete head[path];
    const ms = opts.timeout || DEADLINE_MS;
    const ctl = early ? early.stop : new AbortController();
    init.signal = ctl.signal;
    let timer = 0;
    const deadline = new Promise(function (_, reject) {
      timer = setTimeout(function () {
        ctl.abort();
        reject(new ApiError(0, "本地服务在 " + Math.ceil(ms / 1000) + " 秒内没有回答"));
      }, ms);
    });
    let res;
    let data = null;
    try {
      try {
        res = await Promise.race([early ? early.answer : fetch(path, init), deadline]);
      } catch (e) {
        if (e instanceof ApiError) throw e;
        throw new ApiError(0, "无法连接本地服务：" + str(e && e.message));
      }
      try {
        data = await Promise.race([readJson(res, ANSWER_CAP, ctl), deadline]);
      } catch (e) {
        if (e instanceof ApiError) throw e;
        throw new ApiError(0, "无法连接本地服务：" + str(e && e.message)); // cut off while it came
      }
    } finally {
      clearTimeout(timer);
    }
    if (!data || typeof data !== "object" || Array.isArray(data)) data = null;
    const said = data && typeof data.error === "string" ? data.error : "";
    if (res.status === 401 && data && data.next && page !== "login" && !leaving) {
      go(localPath(data.next, "/login"));
      throw new ApiError(401, "登录已失效，正在前往登录页…", said);
    }
    if (!res.ok) throw new ApiError(res.status, said || "请求失败（HTTP " + res.status + "）", said);
    if (!data) throw new ApiError(res.status, "服务返回了无法解析的内容");
    return data;
  }

  // Builds an element. Props: class, text, dataset, on<event>, aria-*/data-*
  // and other attributes; known element properties are set as properties.
  // Children are nodes, strings or numbers (as text), or lists of them;
  // null, undefined and false are left out.
  function h(tag, props) {
    const e = document.createElement(tag);
    if (props) {
      for (const k of Object.keys(props)) {
        const v = props[k];
        if (v === null || v === undefined || v === false) continue;
        if (k === "class") e.className = v;
        else if (k === "text") e.textContent = v;
        else if (k === "dataset") Object.assign(e.dataset, v);
        else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
        else if (k.includes("-") || !(k in e)) e.setAttribute(k, v === true ? "" : String(v));
        else e[k] = v;
      }
    }
    const add = function (c) {
      if (c === null || c === undefined || c === false) return;
      if (Array.isArray(c)) c.forEach(add);
      else e.append(c instanceof Node ? c : String(c));
    };
    for (let i = 2; i < arguments.length; i++) add(arguments[i]);
    return e;
  }

  // A value kept in localStorage as JSON: read without `value`, written with.
  function store(key, value) {
    try {
      if (value === undefined) return JSON.parse(localStorage.getItem(key) || "null");
      localStorage.setItem(key, JSON.stringify(value));
    } catch (_) {
      return null;
    }
    return null;
  }

  // Short notes at the bottom of the window; one may carry an action. A
  // note with `key` takes the place of an earlier one of that key; a
  // `sticky` one stays, with a close button, until it is dismissed or its
  // owner takes it away (the note is returned for that), and passing notes
  // never push it out.
  function toast(text, opts) {
    const box = $("toasts");
    if (!box) return null;
    const o = opts || {};
    if (o.key) {
      const before = Array.from(box.children).find(function (x) { return x.dataset.key === o.key; });
      if (before) before.remove();
    }
    const item = h("div", { class: "toast " + (o.kind || "info"), role: o.kind === "error" ? "alert" : null },
      h("span", { class: "toast-text", text: text, title: text }));
    if (o.key) item.dataset.key = o.key;
    if (o.sticky) item.dataset.sticky = "true";
    if (o.action) {
      item.append(h("button", {
        type: "button", class: "ghost small", text: o.action.label,
        onclick: function () { item.remove(); o.action.run(); },
      }));
    }
    if (o.sticky) {
      item.append(h("button", {
        type: "button", class: "ghost small toast-close", text: "关闭", onclick: function () { item.remove(); },
      }));
    }
    box.append(item);
    const passing = function () { return Array.from(box.children).filter(function (x) { return !x.dataset.sticky; }); };
    for (let all = passing(); all.length > 4; all = passing()) all[0].remove();
    if (!o.sticky) setTimeout(function () { item.remove(); }, o.kind === "error" ? 8000 : 4000);
    return item;
  }

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
      toast("已复制提示词");
    } catch (_) {
      const area = h("textarea", { class: "sr", "aria-hidden": "true" });
      area.value = text;
      document.body.append(area);
      area.select();
      const ok = document.execCommand("copy");
      area.remove();
      toast(ok ? "已复制提示词" : "无法访问剪贴板", { kind: ok ? "info" : "error" });
    }
  }

  // -- the product's names

  // Fills every [data-product] with the product's names and puts the name
  // into the title after the page's own part ("运维 · name").
  function applyProduct(p) {
    if (!p || typeof p !== "object") return;
    document.querySelectorAll("[data-product]").forEach(function (el) {
      const value = p[el.dataset.product];
      if (typeof value === "string" && value) el.textContent = value;
    });
    if (typeof p.name === "string" && p.name) {
      const own = document.title.includes("·") ? document.title.split("·")[0].trim() + " · " : "";
      document.title = own + p.name;
    }
  }

  // The names from /api/product; the built-in ones stay when it fails.
  function loadProduct() {
    return api("/api/product").then(applyProduct, function () {});
  }

  // -- the top bar

  // The session's e-mail in [data-session="email"], and where the page has
  // them the account menu (with its link to the operations page, shown by
  // `opsLink(true)`) and the log-out. A page without a session goes to the
  // login page.
  function topBar() {
    const note = $("account-note");
    function showSession(d) {
      document.querySelectorAll('[data-session="email"]').forEach(function (el) { el.textContent = str(d.email); });
      if (note) {
        const name = d.user && typeof d.user === "object" ? str(d.user.name) : "";
        const since = num(d.since, 0) ? new Date(d.since * 1000) : null;
        const when = since ? "登录于 " + since.toLocaleString("zh-CN", { hour12: false }) : "";
        note.textContent = (name ? name + " · " : "") + when;
      }
    }
    api("/api/tvl/session").then(function (d) {
      if (d.authenticated) showSession(d);
      else if (!leaving) go("/login");
    }).catch(function () {});
    accountMenu(showSession);
    return {
      opsLink: function (shown) {
        const link = $("ops-link");
        if (link) link.hidden = !shown;
      },
    };
  }

  function accountMenu(showSession) {
    const button = $("account-button");
    const menu = $("account-menu");
    if (!button || !menu) return;
    function setOpen(open) {
      menu.hidden = !open;
      button.setAttribute("aria-expanded", String(open));
      if (open) {
        const first = menu.querySelector("button, a:not([hidden])");
        if (first) first.focus();
      }
    }
    button.addEventListener("click", function () { setOpen(menu.hidden); });
    document.addEventListener("click", function (ev) {
      if (!menu.hidden && !menu.contains(ev.target) && !button.contains(ev.target)) setOpen(false);
    });
    menu.addEventListener("keydown", function (ev) {
      const items = Array.from(menu.querySelectorAll("button, a")).filter(function (x) { return !x.hidden; });
      const i = items.indexOf(document.activeElement);
      if (ev.key === "Escape") {
        setOpen(false);
        button.focus();
      } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        ev.preventDefault();
        const next = items[(i + (ev.key === "ArrowDown" ? 1 : items.length - 1)) % items.length];
        if (next) next.focus();
      }
    });
    const refresh = $("account-refresh");
    if (refresh) {
      refresh.addEventListener("click", async function () {
        setOpen(false);
        try {
          showSession(await api("/api/tvl/refresh", { method: "POST", body: {} }));
          toast("账户信息已刷新");
        } catch (e) {
          if (e.status !== 401) toast(failText(e, "刷新失败"), { kind: "error" });
        }
      });
    }
    const logout = $("logout");
    if (logout) {
      logout.addEventListener("click", async function () {
        logout.disabled = true;
        leaving = true; // nothing else asks the service from here on
        let next = "/login";
        try {
          const d = await api("/api/tvl/logout", { method: "POST", body: {}, last: true });
          next = localPath(d.next, "/login");
        } catch (_) {
          // the service is gone or refused; the login page will say so
        }
        go(next);
      });
    }
  }

  // ============================================================= login page

  function loginPage() {
    loadProduct();
    const form = $("login-form");
    const error = $("login-error");
    const button = $("login-button");
    const status = $("service-status");
    const note = $("login-note");
    const email = $("email");
    const password = $("password");
    const remember = $("remember");

    api("/api/tvl/session").then(function (d) {
      if (d.authenticated) {
        go("/");
        return;
      }
      if (d.last_email && !email.value) {
        email.value = str(d.last_email);
        remember.checked = true;
        if (document.activeElement === email || document.activeElement === document.body) password.focus();
      }
      const notes = [];
      if (d.expired) notes.push("记住的登录已失效，请重新输入密码。");
      if (d.keyring === false) notes.push("本机没有可用的凭据存储，下次启动时无法自动登录。");
      if (notes.length) {
        note.textContent = notes.join(" ");
        note.hidden = false;
      }
    }).catch(function (e) {
      if (e.status === 0) status.textContent = e.message;
    });

    const health = $("account-health");
    const healthText = $("account-health-text");
    api("/api/tvl/health").then(function (d) {
      if (d.status === "error") {
        health.dataset.state = "error";
        healthText.textContent = "账户服务不可用";
        status.textContent = "账户服务暂不可用：" + str(d.error);
      } else {
        health.dataset.state = "ok";
        healthText.textContent = "账户服务正常";
      }
    }).catch(function (e) {
      health.dataset.state = "error";
      healthText.textContent = e.status ? "账户服务状态未知（" + e.status + "）" : "无法连接本地服务";
    });

    form.addEventListener("submit", async function (ev) {
      ev.preventDefault();
      error.hidden = true;
      button.disabled = true;
      button.textContent = "登录中…";
      try {
        const d = await api("/api/tvl/login", {
          method: "POST",
          body: { email: email.value, password: password.value, remember: remember.checked },
        });
        go(localPath(d.next, "/"));
      } catch (e) {
        error.textContent = e.status === 404 ? "登录服务尚未就绪" : failText(e, "登录失败");
        error.hidden = false;
      } finally {
        if (!leaving) {
          button.disabled = false;
          button.textContent = "登录";
        }
      }
    });
  }

  // ============================================================== workbench
  // One section per concern, each with its own state and elements: compose
  // (the prompt and the options), references, jobs, results, history, the
  // viewer and the channel. They reach one another only through the calls
  // that workbenchPage hands each of them.

  const MAX_REFS = 6;
  const MAX_UPLOAD = 40 * 1024 * 1024;
  const RESOLVE_MS = 10000; // to learn whether the service has a stored file
  const POLL_MS = 1000; // while a job of the account is queued or running
  const IDLE_MS = 8000; // while nothing runs
  const CHANNEL_MS = 30000;
  const LOCAL_POLL_MS = 3000;
  const LOCAL_START_LIMIT_MS = 5 * 60 * 1000;
  const LOCAL_START_KEY = "lumaro.local-start"; // when the local engine was last asked to start
  const POLISH_MS = 200000; // the service tries two text models, up to 90 s each
  const STATUS_TEXT = { queued: "排队中", running: "生成中", done: "已完成", error: "失败", cancelled: "已取消" };
  const LANE_TEXT = { cloud: "云端", local: "本地" };
  const SETTINGS_KEY = "lumaro.compose";
  const DURATIONS_KEY = "lumaro.durations";
  const PRESETS_OPEN_KEY = "lumaro.presets-open";

  function isActive(status) {
    return status === "queued" || status === "running";
  }

  // ------------------------------------------------------------ compose

  // The prompt (with an undo of the page's own changes), polishing, the
  // preset snippets, the option groups (tier with the local tier, size,
  // ratio, count) and the submit. `refs` gives the references to send;
  // `submitted(job)` hears of each job started here.
  function composeSection(links) {
    const box = $("prompt");
    const S = {
      tiers: [],
      tier: "low",
      size: "1K",
      ratio: "1:1",
      count: 1,
      undo: [],
      lastSet: null,
      local: null,
      localPoll: null,
      submitting: false,
      refusal: null, // the note of the last refused submission, while it shows
    };
    const groups = { tier: $("tiers"), size: $("sizes"), ratio: $("ratios"), count: $("counts") };

    function tierLabel(id) {
      const t = S.tiers.find(function (x) { return x.id === id; });
      return t ? t.label : str(id);
    }

    // -- the prompt

    function setPrompt(text) {
      if (box.value === text) return;
      S.undo.push(box.value);
      if (S.undo.length > 50) S.undo.shift();
      box.value = text;
      S.lastSet = text;
      promptChanged();
    }

    function undoPrompt() {
      if (!S.undo.length) return;
      const before = S.undo.pop();
      box.value = before;
      S.lastSet = before;
      promptChanged();
      box.focus();
    }

    function promptChanged() {
      $("prompt-count").textContent = Array.from(box.value).length + " 字";
      $("prompt-undo").disabled = S.undo.length === 0;
    }

    function insertSnippet(text) {
      const v = box.value;
      const at = document.activeElement === box ? box.selectionEnd : v.length;
      const before = v.slice(0, at).replace(/\s+$/, "");
      const after = v.slice(at).replace(/^\s+/, "");
      const sep = before && !/[，,。.;；:：]$/.test(before) ? "，" : "";
      const joined = before + sep + text + (after ? (/^[，,。.]/.test(after) ? "" : "，") + after : "");
      setPrompt(joined);
      const cursor = (before + sep + text).length;
      box.focus();
      box.setSelectionRange(cursor, cursor);
    }

    function composeError(text) {
      const e = $("compose-error");
      e.textContent = text || "";
      e.hidden = !text;
    }

    async function polish() {
      const text = box.value.trim();
      if (!text) {
        composeError("请先写一句想法");
        box.focus();
        return;
      }
      composeError("");
      const button = $("polish");
      button.disabled = true;
      button.textContent = "润色中…";
      button.setAttribute("aria-busy", "true");
      try {
        const d = await api("/api/polish", {
          method: "POST",
          body: { prompt: text, has_ref: links.refs.readyIds().length > 0 },
          timeout: POLISH_MS,
        });
        const fresh = str(d.prompt);
        const old = box.value;
        setPrompt(fresh);
        $("polish-old").textContent = old;
        $("polish-new").textContent = fresh;
        $("polish-compare").hidden = false;
        $("polish-compare").dataset.old = old;
      } catch (e) {
        if (e.status !== 401) composeError(failText(e, "润色失败"));
      } finally {
        button.disabled = false;
        button.textContent = "润色";
        button.removeAttribute("aria-busy");
      }
    }

    function setupPrompt() {
      box.addEventListener("input", function () {
        S.lastSet = null;
        promptChanged();
      });
      box.addEventListener("keydown", function (ev) {
        const undo = (ev.ctrlKey || ev.metaKey) && !ev.shiftKey && ev.key.toLowerCase() === "z";
        // Only while the text is still what the page put there; the box's own
        // undo takes the user's typing.
        if (undo && S.undo.length && box.value === S.lastSet) {
          ev.preventDefault();
          undoPrompt();
        }
      });
      $("prompt-undo").addEventListener("click", undoPrompt);
      $("prompt-clear").addEventListener("click", function () {
        setPrompt("");
        box.focus();
      });
      $("polish").addEventListener("click", polish);
      $("polish-revert").addEventListener("click", function () {
        setPrompt($("polish-compare").dataset.old || "");
        $("polish-compare").hidden = true;
        box.focus();
      });
      $("polish-keep").addEventListener("click", function () {
        $("polish-compare").hidden = true;
        box.focus();
      });
      // The snippets fold away so that the column holds every control; the
      // fold stays as the user left it.
      const fold = $("presets-fold");
      fold.open = store(PRESETS_OPEN_KEY) === true;
      fold.addEventListener("toggle", function () { store(PRESETS_OPEN_KEY, fold.open); });
      promptChanged();
    }

    // Preset chips: one tab stop for the whole row, arrows move between chips.
    function renderPresets(presets) {
      const row = $("presets");
      row.textContent = "";
      list(presets).forEach(function (g) {
        g = record(g);
        row.append(h("div", { class: "preset-group" },
          h("span", { class: "preset-title", text: str(g.group) }),
          list(g.items).map(function (it) {
            it = record(it);
            return h("button", {
              type: "button", class: "chip", text: str(it.label), title: str(it.text), tabIndex: -1,
              onclick: function () { insertSnippet(str(it.text)); },
            });
          })));
      });
      const chips = Array.from(row.querySelectorAll(".chip"));
      if (chips.length) chips[0].tabIndex = 0;
      row.addEventListener("keydown", function (ev) {
        const i = chips.indexOf(document.activeElement);
        if (i < 0) return;
        let j = -1;
        if (ev.key === "ArrowRight" || ev.key === "ArrowDown") j = (i + 1) % chips.length;
        else if (ev.key === "ArrowLeft" || ev.key === "ArrowUp") j = (i + chips.length - 1) % chips.length;
        else if (ev.key === "Home") j = 0;
        else if (ev.key === "End") j = chips.length - 1;
        if (j < 0) return;
        ev.preventDefault();
        chips[i].tabIndex = -1;
        chips[j].tabIndex = 0;
        chips[j].focus();
      });
    }

    // -- the option groups: tier, size, ratio, count

    function option(name, value, checked, body, disabled) {
      const input = h("input", { type: "radio", name: name, value: value, class: "sr", checked: checked, disabled: disabled });
      return h("label", { class: "opt" }, input, h("span", { class: "opt-body" }, body));
    }

    function bindGroup(name) {
      groups[name].addEventListener("change", function (ev) {
        if (ev.target.name !== name) return;
        S[name] = name === "count" ? Number(ev.target.value) : ev.target.value;
        saveSettings();
        syncGenerate();
      });
    }

    // Checks `value` in the group `name` when it is there and usable.
    function select(name, value) {
      const input = groups[name].querySelector('input[name="' + name + '"][value="' + CSS.escape(String(value)) + '"]');
      if (input && !input.disabled) {
        input.checked = true;
        S[name] = name === "count" ? Number(value) : String(value);
        if (name === "tier") syncGenerate();
        return true;
      }
      return false;
    }

    function saveSettings() {
      store(SETTINGS_KEY, { tier: S.tier, size: S.size, ratio: S.ratio, count: S.count });
    }

    function renderTiers(config) {
      const row = groups.tier;
      row.textContent = "";
      const engines = list(config.engines);
      const cloud = engines.find(function (e) { return e && e.id === "cloud"; });
      const local = engines.find(function (e) { return e && e.id === "local"; });
      S.tiers = list(config.quality_tiers).filter(function (t) {
        return t && typeof t.id === "string" && t.id;
      }).map(function (t) {
        return { id: t.id, label: str(t.label) || t.id, name: str(t.name), desc: str(t.desc) };
      });
      S.tiers.forEach(function (t) {
        const card = option("tier", t.id, t.id === S.tier, [
          h("span", { class: "tier-label", text: t.label }),
          h("span", { class: "tier-name", text: t.name }),
          h("span", { class: "tier-desc", text: t.desc }),
        ]);
        // the card shows the name and description cut to fit; the title has them whole
        card.title = [t.name, t.desc].filter(Boolean).join("\n");
        row.append(card);
      });
      if (cloud && cloud.desc) row.title = str(cloud.desc);
      S.local = config.local && typeof config.local === "object" ? config.local : null;
      if (S.local && S.local.enabled) {
        S.tiers.push({ id: "local", label: "本地", name: "本机显卡", desc: local ? str(local.desc) : "" });
        const state = h("span", { class: "local-state", id: "local-state" });
        const start = h("button", {
          type: "button", class: "ghost small", id: "local-start", text: "启动本地模型", hidden: true, onclick: startLocal,
        });
        row.append(h("div", { class: "tier-local" },
          option("tier", "local", S.tier === "local", [
            h("span", { class: "tier-label", text: "本地" }),
            h("span", { class: "tier-name", text: "本机显卡" }),
            h("span", { class: "tier-desc", text: "无需联网，一次一个任务" }),
            state,
          ]),
          start));
        if (local && local.desc) row.lastElementChild.title = str(local.desc);
        showLocal(S.local);
        resumeLocalStart();
      }
    }

    function showLocal(st, note) {
      S.local = st;
      const state = $("local-state");
      const start = $("local-start");
      if (!state) return;
      const input = document.querySelector('input[name="tier"][value="local"]');
      const card = state.closest(".tier-local");
      let text;
      let mode;
      if (st.available) {
        text = "已就绪";
        mode = "ok";
      } else if (!st.installed) {
        text = "本机未安装本地模型";
        mode = "off";
      } else if (S.localPoll) {
        text = "启动中…（约 1–3 分钟）";
        mode = "busy";
      } else {
        text = "未启动";
        mode = "idle";
      }
      state.textContent = note || text;
      card.dataset.state = mode;
      start.hidden = !(st.installed && !st.available) || !!S.localPoll;
      input.disabled = !st.installed;
      if (input.disabled && input.checked) {
        input.checked = false;
        select("tier", S.tiers[0] ? S.tiers[0].id : "low");
      }
      syncGenerate();
    }

    // The local status afresh, after a refusal that says the engine is not
    // ready; a start in progress keeps its own poll.
    function refreshLocal() {
      if (!$("local-state")) return;
      api("/api/local/status", { timeout: 15000 }).then(function (d) {
        if (!S.localPoll) showLocal(d);
      }, function () {});
    }

    async function startLocal() {
      const start = $("local-start");
      start.disabled = true;
      try {
        const d = await api("/api/local/start", { method: "POST", body: {} });
        if (d.starting) {
          store(LOCAL_START_KEY, Date.now());
          pollLocal(Date.now());
        }
        showLocal(d);
      } catch (e) {
        if (e.status === 0) {
          toast(e.message, { kind: "error" });
        } else if (e.status !== 401) {
          toast(failText(e, "本地模型启动失败"), { kind: "error" });
          showLocal(S.local, e.error);
        }
      } finally {
        start.disabled = false;
      }
    }

    // A start asked for by this page or another one, less than the limit
    // ago, is still under way after a reload: its poll goes on.
    function resumeLocalStart() {
      const since = num(store(LOCAL_START_KEY));
      const age = since === null ? -1 : Date.now() - since;
      if (!S.local || S.local.available || !S.local.installed || age < 0 || age > LOCAL_START_LIMIT_MS) {
        store(LOCAL_START_KEY, null);
        return;
      }
      pollLocal(since);
      showLocal(S.local);
    }

    function pollLocal(since) {
      clearTimeout(S.localPoll);
      S.localPoll = setTimeout(async function () {
        try {
          const d = await api("/api/local/status", { timeout: 15000 });
          if (d.available) {
            S.localPoll = null;
            store(LOCAL_START_KEY, null);
            showLocal(d);
            toast("本地模型已就绪");
            return;
          }
          S.local = d;
        } catch (_) {
          // try again below
        }
        if (Date.now() - since > LOCAL_START_LIMIT_MS) {
          S.localPoll = null;
          store(LOCAL_START_KEY, null);
          showLocal(S.local, "启动超时，请检查本机模型");
          return;
        }
        pollLocal(since);
        showLocal(S.local);
      }, LOCAL_POLL_MS);
    }

    function renderOptions(config) {
      const sizes = list(config.sizes).filter(function (s) { return s && typeof s.id === "string"; });
      const ratios = list(config.ratios).filter(function (r) { return typeof r === "string"; });
      groups.size.textContent = "";
      sizes.forEach(function (s) {
        groups.size.append(option("size", s.id, s.id === S.size, h("span", { text: str(s.label) || s.id })));
      });
      groups.ratio.textContent = "";
      ratios.forEach(function (r) {
        const shape = h("span", { class: "shape", "aria-hidden": "true" });
        const m = /^(\d{1,3}):(\d{1,3})$/.exec(r);
        if (m) {
          const w = Number(m[1]);
          const hh = Number(m[2]);
          const k = 16 / Math.max(w, hh, 1);
          shape.style.width = Math.max(4, Math.round(w * k)) + "px";
          shape.style.height = Math.max(4, Math.round(hh * k)) + "px";
        }
        groups.ratio.append(option("ratio", r, r === S.ratio, [shape, h("span", { text: r })]));
      });
      groups.count.textContent = "";
      [1, 2, 3, 4].forEach(function (n) {
        groups.count.append(option("count", String(n), n === S.count, h("span", { text: n + " 张" })));
      });
    }

    // The page's configuration: presets, tiers and options, then the
    // product's default tier and the choices kept from the last visit.
    function configure(c) {
      const saved = record(store(SETTINGS_KEY));
      const product = record(c.product);
      S.tier = str(product.default_quality || "low");
      renderPresets(c.presets);
      renderTiers(c);
      renderOptions(c);
      select("tier", S.tier) || select("tier", S.tiers[0] ? S.tiers[0].id : "");
      if (saved.tier) select("tier", saved.tier);
      select("size", saved.size || S.size) || select("size", "1K");
      select("ratio", saved.ratio || S.ratio) || select("ratio", "1:1");
      select("count", String(saved.count || S.count));
    }

    // -- submitting

    // The generate button. While the local engine starts and the local tier
    // is chosen it waits, and says why; a submission under way holds it too.
    function syncGenerate() {
      const button = $("generate");
      const waiting = S.tier === "local" && !!S.localPoll;
      button.disabled = S.submitting || waiting;
      button.firstChild.textContent = S.submitting ? "提交中…" : waiting ? "本地模型启动中，就绪后可生成" : "生成";
      const keys = button.querySelector("kbd");
      if (keys) keys.hidden = waiting;
      if (waiting) button.dataset.waiting = "local";
      else delete button.dataset.waiting;
    }

    // Why a submission did not become a job, in one note that stays in view
    // (the form itself may be scrolled far from its button) until it is
    // dismissed or a job is accepted.
    function refused(text) {
      S.refusal = toast(text, { kind: "error", sticky: true, key: "refusal" });
    }

    function clearRefusal() {
      if (S.refusal) S.refusal.remove();
      S.refusal = null;
    }

    async function generate() {
      const button = $("generate");
      if (button.disabled) return;
      const prompt = box.value.trim();
      if (!prompt) {
        refused("请先填写提示词");
        box.focus();
        return;
      }
      if (links.refs.uploading()) {
        refused("参考图还在上传，请稍候");
        return;
      }
      composeError("");
      const tier = S.tier;
      S.submitting = true;
      syncGenerate();
      try {
        const d = await api("/api/generate", {
          method: "POST",
          body: {
            prompt: prompt,
            quality: S.tier,
            size: S.size,
            ratio: S.ratio,
            count: S.count,
            refs: links.refs.readyIds(),
            title: prefix(prompt, 40),
          },
        });
        const id = str(d.job_id);
        clearRefusal();
        if (id) {
          links.submitted({ id: id, status: "queued", progress: 0, total: S.count, lane: tier === "local" ? "local" : "cloud",
            title: prefix(prompt, 40), queue_pos: 0, created: Date.now() / 1000 });
        }
      } catch (e) {
        if (e.status !== 401) {
          const text = failText(e, "提交失败");
          refused(text);
          // 503 is the channel's refusal: the cloud channel is down, or the
          // local engine is not ready. Their indicators say so now.
          if (e.status === 503 && tier === "local") refreshLocal();
          else if (e.status === 503) links.channelDown(text);
        }
      } finally {
        S.submitting = false;
        syncGenerate();
      }
    }

    // -- taking settings from elsewhere

    // The one restore of settings from elsewhere (a history entry, a job of
    // this account, a PNG made here): whatever of `prompt`, `tier`, `size`,
    // `ratio`, `count` and `refs` (file ids and addresses, in place of the
    // present references) `set` holds; a member it lacks stays as it is.
    // The toast opens with `note` and names what came back.
    function restoreSettings(set, note) {
      if (typeof set.prompt === "string") setPrompt(set.prompt);
      const restored = [];
      if (set.tier !== undefined && select("tier", str(set.tier))) restored.push(tierLabel(S.tier));
      if (set.size !== undefined && select("size", str(set.size))) restored.push(S.size);
      if (set.ratio !== undefined && select("ratio", str(set.ratio))) restored.push(S.ratio);
      if (set.count !== undefined && select("count", String(set.count))) restored.push(S.count + " 张");
      const refs = Array.isArray(set.refs) ? links.refs.replace(set.refs) : 0;
      saveSettings();
      $("polish-compare").hidden = true;
      const what = ["提示词"].concat(restored).join("、") + (refs ? "、" + refs + " 张参考图" : "");
      toast(note + what, { action: { label: "撤销提示词", run: undoPrompt } });
      box.focus();
    }

    // Settings found in a dropped PNG: its prompt, and what its Parameters
    // tag held that is valid here (the references already looked up).
    function takeSettings(set) {
      restoreSettings(set, "已从图片找回");
    }

    // What a Parameters tag may name: the configuration's tiers, sizes and ratios.
    function allowed() {
      const values = function (name) {
        return Array.from(groups[name].querySelectorAll('input[name="' + name + '"]')).map(function (i) { return i.value; });
      };
      return { tiers: S.tiers.map(function (t) { return t.id; }), sizes: values("size"), ratios: values("ratio") };
    }

    // The settings of a job of this account.
    function reuse(p) {
      restoreSettings({
        prompt: typeof p.prompt === "string" ? p.prompt : undefined,
        tier: p.quality, size: p.size, ratio: p.ratio, count: num(p.count, 1),
        refs: Array.isArray(p.refs) ? p.refs : undefined,
      }, "已复用任务设置：");
    }

    // A history entry; its count is the number of images it made (`results`
    // a list of them, or their number).
    function restoreRecord(rec, note) {
      const made = typeof rec.results === "number" ? rec.results : list(rec.results).length;
      restoreSettings({
        prompt: str(rec.prompt), tier: rec.quality, size: rec.size, ratio: str(rec.ratio) || "1:1",
        count: made ? Math.min(4, made) : undefined, refs: list(rec.refs),
      }, note || "已恢复：");
    }

    setupPrompt();
    Object.keys(groups).forEach(bindGroup);
    $("compose-form").addEventListener("submit", function (ev) {
      ev.preventDefault();
      generate();
    });

    return {
      configure: configure,
      generate: generate,
      takeSettings: takeSettings,
      allowed: allowed,
      reuse: reuse,
      restoreRecord: restoreRecord,
      tierLabel: tierLabel,
    };
  }

  // --------------------------------------------------------- references

  // The reference images: picked, dropped or pasted files (each decoded
  // here first, and uploaded only when it is an image), stored images by
  // their id, and the references of a restored entry. A PNG dropped
  // elsewhere on the page may give back its prompt and settings instead,
  // through `settingsFound(set)`, as far as `allowed()` (the tiers, sizes
  // and ratios offered) and the service (for its references) accept them.
  function refsSection(links) {
    let refs = []; // {key, id, url, name, state: "uploading" | "ready", external, unreadable}
    class Refused extends Error {} // a file the page turns away itself
    let seq = 0;
    const listEl = $("refs-list");
    const zone = $("refs");
    const add = $("refs-add");

    function readyIds() {
      return refs.filter(function (r) { return r.state === "ready"; }).map(function (r) { return r.id; });
    }

    function uploading() {
      return refs.some(function (r) { return r.state === "uploading"; });
    }

    function render() {
      listEl.textContent = "";
      refs.forEach(function (r, i) {
        const label = "参考图 " + (i + 1);
        let face;
        if (r.state === "uploading") face = h("span", { class: "spinner", role: "img", "aria-label": label + " 上传中" });
        else if (r.unreadable) {
          face = h("span", { class: "ref-unreadable", title: r.name || r.id },
            h("span", { text: "无法读取的图片" }), h("span", { class: "ref-name", text: r.name || r.id }));
        } else if (r.url) {
          // A stored file the browser cannot show (stored at 0 × 0, say) is
          // named instead of drawn as a broken image.
          face = h("img", {
            src: r.url, alt: label, title: r.name || r.id, decoding: "async",
            onerror: function () {
              r.unreadable = true;
              render();
            },
          });
        }
        else face = h("span", { class: "ref-link", title: r.id, text: r.name || r.id });
        listEl.append(h("li", { class: "ref", dataset: { state: r.state } },
          face,
          h("button", {
            type: "button", class: "ref-remove", "aria-label": "移除" + label, title: "移除",
            text: "×", onclick: function () { remove(r); },
          })));
      });
      $("refs-count").textContent = refs.length + " / " + MAX_REFS;
      add.hidden = refs.length >= MAX_REFS;
    }

    function remove(r) {
      refs = refs.filter(function (x) { return x !== r; });
      render();
      if (!add.hidden) $("ref-file").focus();
    }

    function isImageFile(f) {
      return f && /^image\/(png|jpeg|gif|webp)$/i.test(f.type);
    }

    function readDataUrl(file) {
      return new Promise(function (resolve, reject) {
        const reader = new FileReader();
        reader.onload = function () { resolve(reader.result); };
        reader.onerror = function () { reject(reader.error || new Error("读取失败")); };
        reader.readAsDataURL(file);
      });
    }

    function addFiles(files) {
      let skipped = 0;
      for (const f of files) {
        if (!isImageFile(f)) {
          skipped++;
          continue;
        }
        if (refs.length >= MAX_REFS) {
          toast("最多 " + MAX_REFS + " 张参考图", { kind: "warn" });
          break;
        }
        if (f.size > MAX_UPLOAD) {
          toast("图片太大（超过 40 MB）：" + f.name, { kind: "warn" });
          continue;
        }
        const ref = { key: ++seq, name: f.name, state: "uploading" };
        refs.push(ref);
        upload(ref, f);
      }
      if (skipped) toast("只能使用 PNG、JPEG、WebP 或 GIF 图片", { kind: "warn" });
      render();
    }

    // Whether the browser can decode `file` as an image.
    async function decodes(file) {
      if (typeof createImageBitmap !== "function") return true;
      try {
        const bitmap = await createImageBitmap(file);
        bitmap.close();
        return true;
      } catch (_) {
        return false;
      }
    }

    async function upload(ref, file) {
      let failure = null;
      try {
        if (!(await decodes(file))) throw new Refused("不是能读取的图片，未添加：" + file.name);
        const uri = await readDataUrl(file);
        const d = await api("/api/upload", { method: "POST", body: { images: [uri] } });
        const f = record(list(d.files)[0]);
        if (typeof f.id === "string" && fileUrl(f)) {
          ref.id = f.id;
          ref.url = fileUrl(f);
          ref.state = "ready";
        } else {
          failure = str(d.error) || "上传失败（200）";
        }
      } catch (e) {
        if (e instanceof Refused) failure = e.message;
        else failure = e instanceof ApiError && e.status > 0 ? failText(e, "上传失败") : "上传失败：" + str(e && e.message);
      }
      if (failure) {
        refs = refs.filter(function (x) { return x !== ref; });
        toast(failure, { kind: "error" });
      }
      render();
    }

    // A stored image (a result or a history image) as a reference, by its id.
    function addById(id) {
      const url = urlForId(id);
      if (!url) return false;
      if (refs.some(function (r) { return r.id === id; })) {
        toast("这张图已经是参考图");
        return false;
      }
      if (refs.length >= MAX_REFS) {
        toast("最多 " + MAX_REFS + " 张参考图", { kind: "warn" });
        return false;
      }
      refs.push({ key: ++seq, id: id, url: url, name: id, state: "ready" });
      render();
      toast("已添加为参考图");
      return true;
    }

    // The references of a history record in place of the present ones: file
    // ids, and http(s) addresses the page names but never loads. Returns how
    // many there are now.
    function replace(ids) {
      const out = [];
      list(ids).forEach(function (x) {
        if (typeof x !== "string" || out.length >= MAX_REFS) return;
        if (/^https?:\/\//i.test(x)) {
          let host = x;
          try {
            host = new URL(x).host;
          } catch (_) {
            return;
          }
          out.push({ key: ++seq, id: x, url: null, name: host, state: "ready", external: true });
        } else if (urlForId(x)) {
          out.push({ key: ++seq, id: x, url: urlForId(x), name: x, state: "ready" });
        }
      });
      refs = out;
      render();
      return refs.length;
    }

    // The ids of `ids` that the service serves as stored files, in order.
    // Each is read whole (a stored image, shrunk by the store where it is
    // large): the tile that shows it then finds it in the browser's cache.
    async function served(ids) {
      const checks = ids.map(async function (id) {
        const ctl = new AbortController();
        const timer = setTimeout(function () { ctl.abort(); }, RESOLVE_MS);
        try {
          const r = await fetch(urlForId(id), { signal: ctl.signal, credentials: "same-origin" });
          await r.arrayBuffer();
          return r.ok;
        } catch (_) {
          return false;
        } finally {
          clearTimeout(timer);
        }
      });
      const ok = await Promise.all(checks);
      return ids.filter(function (_, i) { return ok[i]; });
    }

    // A PNG made here: its prompt, and the settings of its Parameters tag
    // that hold here. False when it has no prompt.
    async function settingsFromPng(file) {
      try {
        const tags = await pngTags(await file.slice(0, 32 * 1024 * 1024).arrayBuffer());
        const prompt = tags && typeof tags.Prompt === "string" ? tags.Prompt.trim() : "";
        if (!prompt) return false;
        const set = parseParameters(tags.Parameters, links.allowed()) || {};
        if (set.refs) set.refs = await served(set.refs);
        set.prompt = prompt;
        links.settingsFound(set);
        return true;
      } catch (_) {
        return false;
      }
    }

    async function dropped(files, onRefs) {
      const images = files.filter(isImageFile);
      if (!images.length) {
        if (files.length) toast("只能拖入图片", { kind: "warn" });
        return;
      }
      if (onRefs) {
        addFiles(images);
        return;
      }
      // Elsewhere on the page a PNG made here gives back its prompt; other
      // images become references.
      const rest = [];
      let restored = false;
      for (const f of images) {
        if (!restored && f.type === "image/png" && (await settingsFromPng(f))) restored = true;
        else rest.push(f);
      }
      if (rest.length) addFiles(rest);
    }

    function setupDrop() {
      const overlay = $("drop-overlay");
      let depth = 0;
      const carries = function (ev) {
        const types = ev.dataTransfer ? Array.from(ev.dataTransfer.types) : [];
        return types.includes("Files") || types.includes("application/x-lumaro-file");
      };
      document.addEventListener("dragenter", function (ev) {
        if (!carries(ev)) return;
        depth++;
        overlay.hidden = false;
      });
      document.addEventListener("dragleave", function (ev) {
        if (!carries(ev)) return;
        depth = Math.max(0, depth - 1);
        if (!depth) overlay.hidden = true;
      });
      document.addEventListener("dragover", function (ev) {
        if (!carries(ev)) return;
        ev.preventDefault();
        zone.classList.toggle("drag-over", zone.contains(ev.target));
      });
      document.addEventListener("drop", function (ev) {
        if (!ev.dataTransfer || !carries(ev)) return;
        ev.preventDefault();
        depth = 0;
        overlay.hidden = true;
        zone.classList.remove("drag-over");
        const onRefs = zone.contains(ev.target);
        const internal = ev.dataTransfer.getData("application/x-lumaro-file");
        if (internal) {
          addById(internal);
          return;
        }
        dropped(Array.from(ev.dataTransfer.files || []), onRefs);
      });
      document.addEventListener("paste", function (ev) {
        const files = ev.clipboardData ? Array.from(ev.clipboardData.files || []).filter(isImageFile) : [];
        if (!files.length) return;
        ev.preventDefault();
        addFiles(files);
      });
      $("ref-file").addEventListener("change", function (ev) {
        addFiles(Array.from(ev.target.files || []));
        ev.target.value = "";
      });
    }

    setupDrop();
    render();
    return { readyIds: readyIds, uploading: uploading, addById: addById, replace: replace };
  }

  // --------------------------------------------------------------- jobs

  // The account's jobs: the list with each job's line, log and actions, the
  // lanes' estimates, and the poll that keeps them current. `settled(view)`
  // hears of each job that has ended, `reuse(params)` of a job's settings
  // asked for, `offline(bool)` whether the service answers the poll.
  function jobsSection(links) {
    const jobs = new Map(); // id -> {id, brief, view, viewAt, el, parts, expanded, settled, watch}
    let order = [];
    const concurrency = { cloud: 4, local: 1 };
    let pollTimer = 0;
    let polling = false;
    let offline = false; // the last poll got no answer
    const listEl = $("jobs-list");
    const cancelQueuedEl = $("jobs-cancel-queued");
    cancelQueuedEl.addEventListener("click", function () { cancelQueued(cancelQueuedEl); });

    function entry(brief) {
      let j = jobs.get(brief.id);
      if (!j) {
        j = { id: brief.id, brief: brief, view: null, viewAt: 0, el: null, expanded: false, settled: false, watch: false };
        jobs.set(brief.id, j);
      } else {
        // One that ended since the last look is fetched once more for its results.
        if (isActive(j.brief.status) && !isActive(brief.status)) j.watch = true;
        j.brief = Object.assign({}, j.brief, brief);
      }
      return j;
    }

    function drop(j) {
      jobs.delete(j.id);
      order = order.filter(function (x) { return x !== j.id; });
      if (j.el) j.el.remove();
    }

    // The list. False when the service answered with a failure; throws when
    // it did not answer.
    async function load(early) {
      let d;
      try {
        d = await api("/api/jobs", { timeout: 15000, early: early });
      } catch (e) {
        if (e.status === 0) throw e;
        return false;
      }
      const briefs = list(d.jobs);
      const c = record(d.concurrency);
      concurrency.cloud = Math.max(1, num(c.cloud, 4));
      concurrency.local = Math.max(1, num(c.local, 1));
      const seen = new Set();
      briefs.forEach(function (b) {
        if (!b || typeof b.id !== "string") return;
        entry(b);
        seen.add(b.id);
      });
      order = briefs.map(function (b) { return b && b.id; }).filter(function (id) { return seen.has(id); });
      jobs.forEach(function (j, id) {
        if (!seen.has(id)) drop(j);
      });
      return true;
    }

    // One job's view; throws when the service did not answer.
    async function loadOne(j) {
      let v;
      try {
        v = await api("/api/job?id=" + encodeURIComponent(j.id), { timeout: 15000 });
      } catch (e) {
        if (e.status === 404) drop(j);
        else if (e.status === 0) throw e;
        return;
      }
      j.view = v;
      j.viewAt = Date.now();
      j.brief = Object.assign({}, j.brief, {
        status: v.status, progress: v.progress, total: v.total, queue_pos: v.queue_pos, lane: v.lane, created: v.created,
      });
      if (!isActive(v.status) && !j.settled) {
        j.settled = true;
        j.watch = false;
        settle(j, v);
      }
    }

    // A job that has ended: its time joins the lane's estimates.
    function settle(j, v) {
      if (v.status === "done" && num(v.started, 0) && num(v.finished, 0))
        noteDuration(str(v.lane) || "cloud", j.id, v.finished - v.started);
      links.settled(v, j.id);
    }

    function durations(lane) {
      const all = record(store(DURATIONS_KEY));
      return list(all[lane]);
    }

    function noteDuration(lane, id, seconds) {
      if (!(seconds > 0 && seconds < 7200)) return;
      const all = record(store(DURATIONS_KEY));
      const kept = list(all[lane]).filter(function (x) { return x && x.id !== id; });
      kept.push({ id: id, s: seconds });
      all[lane] = kept.slice(-10);
      store(DURATIONS_KEY, all);
    }

    function laneJobs(lane) {
      return order.map(function (id) { return jobs.get(id); }).filter(function (j) {
        return j && j.brief.lane === lane;
      });
    }

    function elapsedOf(j, now) {
      const v = j.view;
      if (v && typeof v.elapsed === "number") return v.elapsed + (isActive(v.status) ? (now - j.viewAt) / 1000 : 0);
      return Math.max(0, now / 1000 - num(j.brief.created, now / 1000));
    }

    function estimate(lane, now) {
      const recent = durations(lane).map(function (x) { return record(x).s; });
      const members = laneJobs(lane).map(function (j) {
        return { id: j.id, status: j.brief.status, place: j.brief.queue_pos, elapsed: elapsedOf(j, now) };
      });
      return laneEstimate(recent, members, concurrency[lane]);
    }

    function element(j) {
      const el = h("li", { class: "job", dataset: { id: j.id } });
      const parts = {
        badge: h("span", { class: "badge" }),
        title: h("span", { class: "job-title" }),
        meta: h("span", { class: "job-meta" }),
        eta: h("span", { class: "job-eta" }),
        quiet: h("p", { class: "job-quiet", hidden: true }),
        bar: h("span", { class: "bar-fill" }),
        error: h("p", { class: "job-error" }),
        log: h("ol", { class: "job-log", "aria-label": "任务日志" }),
        cancel: h("button", { type: "button", class: "ghost small job-cancel", text: "取消" }),
        next: h("button", { type: "button", class: "ghost small job-next", text: "下一个运行", hidden: true }),
        up: h("button", { type: "button", class: "ghost small job-up", text: "提前", "aria-label": "提前一位", hidden: true }),
        down: h("button", { type: "button", class: "ghost small job-down", text: "推后", "aria-label": "推后一位", hidden: true }),
        toggle: h("button", { type: "button", class: "ghost small job-toggle", text: "日志", "aria-expanded": "false" }),
        reuse: h("button", { type: "button", class: "ghost small job-reuse", text: "复用设置", hidden: true }),
      };
      parts.cancel.addEventListener("click", function () { cancel(j, parts.cancel); });
      [["next", "first"], ["up", "up"], ["down", "down"]].forEach(function (m) {
        parts[m[0]].addEventListener("click", function () { move(j, m[1], m[0]); });
      });
      parts.toggle.addEventListener("click", function () {
        j.expanded = !j.expanded;
        renderOne(j, Date.now());
        if (j.expanded && isActive(j.brief.status)) poll(0);
        else if (j.expanded && !j.view) loadOne(j).then(function () { if (j.el) renderOne(j, Date.now()); }, function () {});
      });
      parts.reuse.addEventListener("click", function () {
        if (j.view && j.view.params) links.reuse(j.view.params);
      });
      el.append(
        h("div", { class: "job-head" }, parts.badge, parts.title),
        h("div", { class: "job-line" }, parts.meta, parts.eta),
        parts.quiet,
        h("div", { class: "bar", "aria-hidden": "true" }, parts.bar),
        parts.error,
        h("div", { class: "job-actions" }, parts.next, parts.up, parts.down, parts.cancel, parts.toggle, parts.reuse),
        parts.log);
      j.el = el;
      j.parts = parts;
      return el;
    }

    function renderOne(j, now, est) {
      const b = j.brief;
      const p = j.parts;
      const status = str(b.status);
      const total = Math.max(1, num(b.total, 1));
      const progress = Math.min(total, Math.max(0, num(b.progress, 0)));
      j.el.dataset.status = status;
      j.el.dataset.progress = String(progress);
      // Cancelled while it waited for its lane: it never ran, so it has no time of its own.
      const neverRan = status === "cancelled" && !!j.view && j.view.status === "cancelled" &&
        typeof j.view.started !== "number";
      p.badge.textContent = neverRan ? "排队中已取消" : STATUS_TEXT[status] || status;
      p.badge.className = "badge s-" + status;
      const prompt = j.view && j.view.params ? str(j.view.params.prompt) : "";
      p.title.textContent = str(b.title) || prompt || "任务 " + j.id.slice(0, 6);
      p.title.title = prompt || str(b.title);
      const bits = [LANE_TEXT[b.lane] || str(b.lane)];
      if (status === "queued" && num(b.queue_pos, 0) > 0) bits.push("排队第 " + b.queue_pos + " 位");
      bits.push(progress + " / " + total + " 张");
      if (status === "queued") bits.push("已等 " + fmtElapsed(elapsedOf(j, now)));
      else if (!neverRan && (isActive(status) || j.view)) bits.push("用时 " + fmtElapsed(elapsedOf(j, now)));
      if (j.view && j.view.cancel && isActive(status)) bits.push("已请求取消");
      p.meta.textContent = bits.join(" · ");
      const left = est && est.eta.get(j.id);
      p.eta.textContent = isActive(status) && typeof left === "number" ? "约 " + fmtDuration(left) : "";
      p.bar.style.width = (status === "done" ? 100 : (progress / total) * 100) + "%";
      const news = status === "running" && j.view && !offline ? sinceNews(j.view, now - j.viewAt) : null;
      const quiet = news !== null && news > quietLimit(b.lane, durations(str(b.lane)).map(function (x) { return record(x).s; }));
      p.quiet.textContent = quiet ? "等待生成通道响应…（" + fmtDuration(news) + "没有新消息）" : "";
      p.quiet.hidden = !quiet;
      const err = j.view && j.view.error ? str(j.view.error) : "";
      p.error.textContent = err;
      p.error.title = err; // the card shows three lines of it
      p.error.hidden = !err;
      p.cancel.hidden = !isActive(status) || !!(j.view && j.view.cancel);
      // Only a waiting job moves, and only among the account's waiting jobs.
      const edge = status === "queued" && !(j.view && j.view.cancel) && !j.cancelAsked ? j.queueEdge : null;
      p.next.hidden = !edge || edge.first;
      p.up.hidden = !edge || edge.first;
      p.down.hidden = !edge || edge.last;
      p.toggle.setAttribute("aria-expanded", String(j.expanded));
      p.toggle.textContent = j.expanded ? "收起日志" : "日志";
      p.reuse.hidden = !(j.view && j.view.params);
      p.log.hidden = !j.expanded;
      if (j.expanded) renderLog(p.log, j.view ? j.view.log : []);
    }

    function renderLog(box, log) {
      const lines = list(log).map(record);
      const end = lines[lines.length - 1];
      const key = lines.length + ":" + (end ? num(end.t, 0) + str(end.text) : "");
      if (box.dataset.key === key) return;
      box.dataset.key = key;
      const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
      box.textContent = "";
      if (!lines.length) box.append(h("li", { class: "muted", text: "暂无日志" }));
      lines.forEach(function (l) {
        box.append(h("li", { class: "k-" + str(l.kind || "info") },
          h("span", { class: "t", text: num(l.t, 0).toFixed(1) + "s" }), h("span", { text: str(l.text) })));
      });
      if (atEnd) box.scrollTop = box.scrollHeight;
    }

    function render() {
      const now = Date.now();
      const est = { cloud: estimate("cloud", now), local: estimate("local", now) };
      const shown = queueOrder(order.map(function (id) {
        const j = jobs.get(id);
        return j ? { id: id, status: j.brief.status, lane: j.brief.lane, place: j.brief.queue_pos } : { id: id };
      }));
      order = shown.order;
      let prev = null;
      order.forEach(function (id) {
        const j = jobs.get(id);
        if (!j) return;
        if (!j.el) element(j);
        j.queueEdge = shown.edge.get(id) || null;
        renderOne(j, now, est[j.brief.lane]);
        const want = prev ? prev.nextSibling : listEl.firstChild;
        if (want !== j.el) listEl.insertBefore(j.el, want);
        prev = j.el;
      });
      while (prev && prev.nextSibling) prev.nextSibling.remove();
      if (!prev) listEl.textContent = "";
      $("jobs-empty").hidden = order.length > 0;
      const lanes = [];
      ["cloud", "local"].forEach(function (lane) {
        const members = laneJobs(lane);
        const running = members.filter(function (j) { return j.brief.status === "running"; }).length;
        const queued = members.filter(function (j) { return j.brief.status === "queued"; }).length;
        if (!running && !queued) return;
        let text = LANE_TEXT[lane] + " 运行 " + running + (queued ? " · 排队 " + queued : "");
        if (est[lane]) text += " · 约 " + fmtDuration(est[lane].total) + "后完成";
        lanes.push(text);
      });
      $("lanes").textContent = lanes.join("｜");
      cancelQueuedEl.hidden = !order.some(function (id) {
        const j = jobs.get(id);
        return j && j.brief.status === "queued" && !(j.view && j.view.cancel) && !j.cancelAsked;
      });
    }

    async function cancel(j, button) {
      button.disabled = true;
      try {
        const d = await api("/api/job/cancel", { method: "POST", body: { job_id: j.id } });
        if (j.view) j.view.cancel = !!d.cancel;
        j.brief.status = str(d.status) || j.brief.status;
        j.watch = true;
        toast(d.status === "running" ? "已请求取消：正在生成的这一张会做完" : "已请求取消");
        poll(0);
      } catch (e) {
        if (e.status !== 401) toast(failText(e, "取消失败"), { kind: "error" });
      } finally {
        button.disabled = false;
      }
    }

    // Moves a waiting job among the account's waiting jobs of its lane; the
    // answer gives their new places, and the cards follow them. The focus
    // stays on the card's button of that name, or its nearest shown one.
    async function move(j, to, name) {
      const button = j.parts[name];
      button.disabled = true;
      try {
        const d = await api("/api/job/move", { method: "POST", body: { job_id: j.id, to: to } });
        list(d.queue).forEach(function (q) {
          const other = q && jobs.get(q.id);
          if (other && other.brief.status === "queued") other.brief.queue_pos = num(q.queue_pos, other.brief.queue_pos);
        });
        j.brief.queue_pos = num(d.queue_pos, j.brief.queue_pos);
        if (j.view) j.view.queue_pos = j.brief.queue_pos;
        render();
        if (to === "first") toast("已调到你的排队任务最前");
      } catch (e) {
        if (e.status !== 401) toast(failText(e, "调整顺序失败"), { kind: "error" });
        poll(0);
      } finally {
        button.disabled = false;
      }
      const keep = [name, "up", "down", "cancel", "toggle"].map(function (n) { return j.parts && j.parts[n]; })
        .find(function (b) { return b && !b.hidden && j.el && j.el.isConnected; });
      if (keep && document.activeElement !== keep) keep.focus();
    }

    // Cancels each of the account's waiting jobs, one request per job.
    async function cancelQueued(button) {
      const waiting = order.map(function (id) { return jobs.get(id); }).filter(function (j) {
        return j && j.brief.status === "queued" && !(j.view && j.view.cancel) && !j.cancelAsked;
      });
      if (!waiting.length) return;
      button.disabled = true;
      let done = 0;
      let failed = null;
      for (const j of waiting) {
        try {
          const d = await api("/api/job/cancel", { method: "POST", body: { job_id: j.id } });
          if (j.view) j.view.cancel = !!d.cancel;
          j.cancelAsked = !!d.cancel;
          j.brief.status = str(d.status) || j.brief.status;
          j.watch = true;
          if (d.cancel) done += 1;
        } catch (e) {
          if (e.status === 401) break;
          if (e.status !== 404) failed = failed || e;
        }
      }
      button.disabled = false;
      if (failed) toast(failText(failed, "取消失败"), { kind: "error" });
      else if (done) toast("已取消 " + done + " 个排队任务");
      render();
      poll(0);
    }

    function anyActive() {
      return order.some(function (id) { const j = jobs.get(id); return j && isActive(j.brief.status); });
    }

    // One poll: the job list, then the job views of what runs, what is open
    // and what has just ended. The next poll comes soon while anything is
    // queued or running, and slowly when nothing is.
    async function tick() {
      polling = true;
      try {
        await load();
        const want = [];
        order.forEach(function (id) {
          const j = jobs.get(id);
          if (!j) return;
          const status = j.brief.status;
          const looked = j.expanded || j.watch;
          if (status === "running" || (looked && (isActive(status) || !j.settled))) want.push(j);
        });
        await Promise.all(want.slice(0, 8).map(loadOne));
        offline = false;
        links.offline(false);
      } catch (_) {
        offline = true;
        links.offline(true);
      }
      polling = false;
      render();
      poll(anyActive() ? POLL_MS : IDLE_MS);
    }

    function poll(delay) {
      clearTimeout(pollTimer);
      if (leaving) return;
      pollTimer = setTimeout(function () {
        if (polling) poll(100);
        else tick();
      }, delay);
    }

    // A job just started on this page: shown at the top, open, watched.
    function track(brief) {
      jobs.forEach(function (j) { j.expanded = false; });
      const j = entry(brief);
      j.expanded = true;
      j.watch = true;
      if (!order.includes(brief.id)) order.unshift(brief.id);
      render();
      poll(0);
    }

    // Results and reasons of the account's jobs that ended before this page
    // was opened.
    async function loadEarlier() {
      const ended = ["done", "cancelled", "error"];
      const done = order.map(function (id) { return jobs.get(id); })
        .filter(function (j) { return j && ended.includes(j.brief.status) && !j.settled; })
        .slice(0, 12);
      for (let i = 0; i < done.length; i += 4) await Promise.all(done.slice(i, i + 4).map(loadOne));
      render();
    }

    return { load: load, render: render, poll: poll, track: track, anyActive: anyActive, loadEarlier: loadEarlier };
  }

  // ------------------------------------------------------------ results

  // The images of the jobs that ended while the page was open, newest
  // first. `open(list, index)` shows one in the viewer, `useAsRef(id)`
  // makes one a reference.
  function resultsSection(links) {
    const results = []; // {id, url, w, h, prompt, created, n, job}
    const els = new Map();
    const grid = $("results-grid");

    function add(recs, prompt, created, jobId) {
      let added = false;
      list(recs).forEach(function (rec, n) {
        const url = fileUrl(rec);
        if (!url || typeof rec.id !== "string" || results.some(function (x) { return x.id === rec.id; })) return;
        results.push({
          id: rec.id, url: url, w: num(rec.w, 0), h: num(rec.h, 0), prompt: prompt, created: created, n: n, job: jobId,
        });
        added = true;
      });
      if (!added) return;
      results.sort(function (a, b) { return b.created - a.created || a.n - b.n; });
      render();
    }

    function element(r) {
      const img = thumbImg(r.url, {
        alt: r.prompt ? "结果：" + prefix(r.prompt, 60) : "结果图", loading: "lazy", decoding: "async", draggable: true,
      });
      img.addEventListener("dragstart", function (ev) {
        ev.dataTransfer.setData("application/x-lumaro-file", r.id);
        ev.dataTransfer.effectAllowed = "copy";
      });
      return h("li", { class: "result", dataset: { id: r.id } },
        h("button", {
          type: "button", class: "result-open", "aria-label": "查看大图" + (r.w ? "（" + r.w + "×" + r.h + "）" : ""),
          onclick: function () { links.open(results, results.indexOf(r)); },
        }, img, r.w ? h("span", { class: "result-size", text: r.w + "×" + r.h }) : null),
        h("div", { class: "result-bar" },
          h("button", { type: "button", class: "ghost small", text: "用作参考", onclick: function () { links.useAsRef(r.id); } }),
          h("a", { class: "button ghost small", href: r.url + "?dl=1", download: r.id, text: "下载" }),
          h("button", {
            type: "button", class: "ghost small", text: "复制提示词", onclick: function () { copyText(r.prompt); },
          })));
    }

    function render() {
      let prev = null;
      results.forEach(function (r) {
        let el = els.get(r.id);
        if (!el) {
          el = element(r);
          els.set(r.id, el);
        }
        const want = prev ? prev.nextSibling : grid.firstChild;
        if (want !== el) grid.insertBefore(el, want);
        prev = el;
      });
      $("results-empty").hidden = results.length > 0;
      $("results-count").textContent = results.length ? results.length + " 张" : "";
    }

    return { add: add };
  }

  // ------------------------------------------------------------ gallery

  // Every earlier image of the account below this session's results, page
  // by page (by the service's cursor) as the user scrolls: the search and
  // filters go to the service, which searches the whole history; the marks
  // (favourite, hidden) are the service's. Only the tiles near the viewport
  // exist: the grid is cut into blocks of whole rows of square tiles, whose
  // places follow from the width alone (an empty block's height is the
  // style's, from its rows and the width), and on each scrolled frame the
  // blocks near the view get their tiles and the others give them up.
  // Memory and the work of a frame follow what is on screen, not how far
  // the user went; only a change in the number of columns lays the blocks
  // out again.
  // `open(list, index, more)` shows an image in the viewer (`more` loads the
  // next page for it), `restore(rec)` takes a record's settings into the
  // form, `again(rec)` starts a job with them at once, `compare(a, b)`,
  // `useAsRef(id)`, `tierLabel(id)`.
  function gallerySection(links) {
    const TILE_MIN = 150; // px: the narrowest a tile may be
    const GAP = 10; // px between tiles and blocks, as in .gallery-grid
    const BLOCK_ROWS = 2; // rows of tiles per block
    const NEAR = 1000; // px: blocks this close to the view keep their tiles
    const LIVEN_PER_FRAME = 2; // blocks near the view (not in it) given their tiles in one frame
    const AHEAD = "0px 0px 900px 0px"; // the next page is asked for this far ahead
    const SEARCH_MS = 300; // the pause in typing that starts a search
    const INDEX_POLL_MS = 2000; // while the index is being built
    const UNUSABLE_POLL_MS = 30000; // while it cannot be used at all
    const RETRY_MS = [2000, 5000, 10000, 30000]; // a page the service did not give, asked for again after
    const scroller = document.querySelector(".bench > .results");
    const grid = $("gallery-grid");
    const sentinel = $("gallery-sentinel");
    const ids = {
      q: $("gallery-search"), tier: $("gallery-tier"), mode: $("gallery-mode"), from: $("gallery-from"), to: $("gallery-to"),
      fav: $("gallery-fav"), hidden: $("gallery-hidden"),
    };
    const S = {
      filters: { q: "", tier: "", mode: "", from: "", to: "", fav: false, hidden: false },
      images: [], // every tile loaded for these filters, in order; replaced (not emptied) by a new search
      next: null, // the cursor of the next page, null at the end
      total: null,
      records: 0, // records loaded for these filters
      indexed: 1,
      source: "index",
      unusable: false, // the service says the index cannot be used (its `state`)
      error: "",
      turn: 0, // counts the searches: an answer for an older one is dropped
      loading: null, // {turn, promise} of the page under way
      pollTimer: 0,
      retryTimer: 0,
      retries: 0, // pages asked for again since the last one that came
      cols: 0,
      width: 0,
      blocks: [], // {el, from, live}, block k holding the tiles from k × perBlock()
      live: new Set(), // the blocks that have their tiles
      chosen: [], // the images picked for the comparison, at most two
    };

    // -- blocks

    function perBlock() {
      return S.cols * BLOCK_ROWS;
    }

    function side() {
      return (S.width - GAP * (S.cols - 1)) / S.cols;
    }

    // The height of a block of `n` tiles at the present width (the style
    // gives an empty block the same).
    function heightOf(n) {
      const rows = Math.ceil(n / S.cols);
      return rows ? rows * side() + (rows - 1) * GAP : 0;
    }

    function countOf(b) {
      return Math.min(S.images.length, b.from + perBlock()) - b.from;
    }

    function liven(b) {
      if (b.live) return;
      b.live = true;
      S.live.add(b);
      const frag = document.createDocumentFragment();
      for (let i = b.from, end = b.from + countOf(b); i < end; i++) frag.append(tile(S.images[i]));
      b.el.textContent = "";
      b.el.append(frag);
      b.el.style.removeProperty("--rows");
    }

    function empty(b) {
      b.el.style.setProperty("--rows", String(Math.ceil(countOf(b) / S.cols)));
    }

    // Gives up a block's tiles, their images with them; the block keeps
    // the place they took. A block holding the focus keeps them.
    function release(b) {
      if (!b.live || b.el.contains(document.activeElement)) return;
      b.live = false;
      S.live.delete(b);
      empty(b);
      b.el.textContent = "";
    }

    // The blocks within NEAR of the view with their tiles, the others
    // without: from the scroll position and the blocks' heights alone.
    function sync() {
      syncFrame = 0;
      const n = S.blocks.length;
      if (!n || !S.cols) return;
      const margin = NEAR;
      const top = grid.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
      S.width = grid.clientWidth;
      const pitch = heightOf(perBlock()) + GAP;
      const lo = Math.max(0, Math.floor((-top - margin) / pitch));
      const hi = Math.min(n - 1, Math.floor((-top + scroller.clientHeight + margin) / pitch));
      S.live.forEach(function (b) {
        const k = b.from / perBlock();
        if (k < lo || k > hi) release(b);
      });
      // Those in view at once; of the others near it, LIVEN_PER_FRAME a
      // frame, nearest first.
      const inLo = Math.max(0, Math.floor(-top / pitch));
      const inHi = Math.min(n - 1, Math.floor((-top + scroller.clientHeight) / pitch));
      for (let k = inLo; k <= inHi; k++) liven(S.blocks[k]);
      let budget = LIVEN_PER_FRAME;
      for (let d = 1; budget > 0 && (inHi + d <= hi || inLo - d >= lo); d++) {
        for (const k of [inHi + d, inLo - d]) {
          if (k < lo || k > hi || S.blocks[k].live || budget <= 0) continue;
          liven(S.blocks[k]);
          budget--;
        }
      }
      for (let k = lo; k <= hi; k++) {
        if (!S.blocks[k].live) {
          soonSync();
          break;
        }
      }
    }

    let syncFrame = 0;
    function soonSync() {
      if (!syncFrame) syncFrame = requestAnimationFrame(sync);
    }
    scroller.addEventListener("scroll", soonSync, { passive: true });

    function addBlock(from) {
      const b = { el: h("ul", { class: "gallery-block" }), from: from, live: false };
      S.blocks.push(b);
      empty(b);
      return b;
    }

    // New tiles at the end: the last block filled up, then new blocks, which
    // get their tiles in the frames that follow (the first page's in view at
    // once, so that the page opens with them).
    function grow(from) {
      const last = S.blocks[S.blocks.length - 1];
      let at = from;
      if (last && at < last.from + perBlock()) {
        const end = Math.min(S.images.length, last.from + perBlock());
        if (last.live) {
          const frag = document.createDocumentFragment();
          for (let i = at; i < end; i++) frag.append(tile(S.images[i]));
          last.el.append(frag);
        } else {
          empty(last);
        }
        at = end;
      }
      const frag = document.createDocumentFragment();
      for (; at < S.images.length; at += perBlock()) frag.append(addBlock(at).el);
      grid.append(frag);
      if (from === 0) sync();
      else soonSync();
    }

    function clearBlocks() {
      S.blocks = [];
      S.live.clear();
      grid.textContent = "";
    }

    function measure() {
      S.width = grid.clientWidth;
      S.cols = galleryColumns(S.width, TILE_MIN, GAP);
      grid.style.setProperty("--gallery-cols", String(S.cols));
    }

    // The tile at the top of the view and how far below the top it is.
    function topTile() {
      const top = scroller.getBoundingClientRect().top;
      const live = Array.from(S.live).sort(function (x, y) { return x.from - y.from; });
      for (const b of live) {
        if (b.el.getBoundingClientRect().bottom <= top) continue;
        for (const t of b.el.children) {
          const r = t.getBoundingClientRect();
          if (r.bottom > top) return { at: Number(t.dataset.at), dy: r.top - top };
        }
      }
      return null;
    }

    // The blocks again from the tiles (after a change of width, or when
    // tiles left): every block starts empty at its height, the one at the
    // top of the view with its tiles, and that tile stays where it was.
    function rebuild() {
      const anchor = topTile();
      measure();
      clearBlocks();
      S.images.forEach(function (img, i) { img.at = i; });
      const frag = document.createDocumentFragment();
      for (let at = 0; at < S.images.length; at += perBlock()) frag.append(addBlock(at).el);
      grid.append(frag);
      const at = anchor ? Math.min(anchor.at, S.images.length - 1) : -1;
      if (at >= 0) {
        const b = S.blocks[Math.floor(at / perBlock())];
        liven(b);
        const t = b.el.querySelector('[data-at="' + at + '"]');
        if (t) scroller.scrollTop += t.getBoundingClientRect().top - scroller.getBoundingClientRect().top - anchor.dy;
      }
      sync();
      shown();
    }

    // A new width: the tiles and the empty blocks follow it in the style;
    // a new number of columns needs the blocks again.
    let resizeFrame = 0;
    new ResizeObserver(function () {
      if (!S.cols || galleryColumns(grid.clientWidth, TILE_MIN, GAP) === S.cols) {
        soonSync();
        return;
      }
      cancelAnimationFrame(resizeFrame);
      resizeFrame = requestAnimationFrame(rebuild);
    }).observe(grid);

    // -- tiles

    // A record's line under its prompt: "2025-03-01 14:23:00 · Max · 2K · 3:4 · 图生图 · 3 张参考图".
    function meta(rec) {
      const bits = [rec.time, links.tierLabel(rec.quality), rec.size, rec.ratio, rec.mode];
      if (rec.refs.length) bits.push(rec.refs.length + " 张参考图");
      return bits.filter(Boolean).join(" · ");
    }

    function tile(img) {
      const rec = img.rec;
      const name = rec.prompt ? prefix(rec.prompt, 60) : "图片";
      const picture = thumbImg(img.url, { alt: "", loading: "lazy", decoding: "async", draggable: true });
      picture.addEventListener("dragstart", function (ev) {
        ev.dataTransfer.setData("application/x-lumaro-file", img.id);
        ev.dataTransfer.effectAllowed = "copy";
      });
      const li = h("li", { class: "gallery-tile", dataset: { id: img.id, at: String(img.at) } },
        h("button", {
          type: "button", class: "gallery-open", "aria-label": "查看大图：" + name, title: rec.prompt + "\n" + meta(rec),
          onclick: function () { links.open(S.images, img.at, follow()); },
        }, picture),
        h("button", { type: "button", class: "gallery-fav", "aria-label": "收藏", onclick: function () { setMark(img, { fav: !img.fav }); } }),
        h("button", { type: "button", class: "gallery-pick", text: "选择对比", onclick: function () { choose(img); } }),
        h("div", { class: "gallery-actions" },
          h("button", { type: "button", class: "gallery-again", text: "再来一次", onclick: function () { links.again(rec); } }),
          h("button", { type: "button", class: "gallery-reuse", text: "复用设置", onclick: function () { links.restore(rec); } }),
          h("button", { type: "button", class: "gallery-hide", onclick: function () { setMark(img, { hidden: !img.hidden }); } })));
      paint(li, img);
      return li;
    }

    // A tile's marks and choice as they are now.
    function paint(li, img) {
      const fav = li.querySelector(".gallery-fav");
      fav.textContent = img.fav ? "★" : "☆";
      fav.setAttribute("aria-pressed", String(img.fav));
      fav.title = img.fav ? "取消收藏" : "收藏";
      li.querySelector(".gallery-hide").textContent = img.hidden ? "取消隐藏" : "隐藏";
      const chosen = S.chosen.includes(img);
      li.querySelector(".gallery-pick").setAttribute("aria-pressed", String(chosen));
      li.dataset.fav = String(img.fav);
      li.dataset.hidden = String(img.hidden);
      li.dataset.chosen = String(chosen);
    }

    function repaint(id) {
      grid.querySelectorAll('.gallery-tile[data-id="' + CSS.escape(id) + '"]').forEach(function (li) {
        const img = S.images[Number(li.dataset.at)];
        if (img) paint(li, img);
      });
    }

    // -- marks

    async function setMark(img, change) {
      let d;
      try {
        d = await api("/api/gallery/mark", { method: "POST", body: Object.assign({ id: img.id }, change), timeout: 15000 });
      } catch (e) {
        if (e.status !== 401) toast(failText(e, "标记失败"), { kind: "error" });
        return;
      }
      const fav = typeof d.fav === "boolean" ? d.fav : change.fav !== undefined ? change.fav : img.fav;
      const hidden = typeof d.hidden === "boolean" ? d.hidden : change.hidden !== undefined ? change.hidden : img.hidden;
      // The same stored image may belong to more than one record.
      S.images.forEach(function (x) {
        if (x.id !== img.id) return;
        x.fav = fav;
        x.hidden = hidden;
      });
      S.chosen.forEach(function (x) {
        if (x.id !== img.id) return;
        x.fav = fav;
        x.hidden = hidden;
      });
      const gone = function (x) { return (x.hidden && !S.filters.hidden) || (S.filters.fav && !x.fav); };
      if (S.images.some(gone)) {
        const focus = document.activeElement;
        const at = focus && focus.closest && focus.closest(".gallery-tile") ? Number(focus.closest(".gallery-tile").dataset.at) : -1;
        S.images = S.images.filter(function (x) { return !gone(x); });
        S.chosen = S.chosen.filter(function (x) { return !gone(x); });
        if (focus) focus.blur();
        rebuild();
        syncCompare();
        if (at >= 0) focusTile(Math.min(at, S.images.length - 1));
        toast(hidden && !S.filters.hidden ? "已隐藏，可在「显示已隐藏」中找回" : "已取消收藏");
      } else {
        repaint(img.id);
      }
      soon(); // a record of hidden images alone leaves the total, a favourite joins it
    }

    // -- comparison

    function choose(img) {
      const i = S.chosen.indexOf(img);
      if (i >= 0) S.chosen.splice(i, 1);
      else {
        S.chosen.push(img);
        if (S.chosen.length > 2) {
          const out = S.chosen.shift();
          repaint(out.id);
        }
      }
      repaint(img.id);
      syncCompare();
    }

    function syncCompare() {
      const button = $("gallery-compare");
      button.disabled = S.chosen.length !== 2;
      button.textContent = "对比（" + S.chosen.length + "/2）";
    }

    // -- pages

    function filtersNow() {
      return {
        q: ids.q.value, tier: ids.tier.value, mode: ids.mode.value, from: ids.from.value, to: ids.to.value,
        fav: ids.fav.checked, hidden: ids.hidden.checked,
      };
    }

    function shown() {
      $("gallery-count").textContent = S.total === null ? "" : "共 " + S.total + " 条";
      const note = galleryNote(S.indexed, S.source);
      $("gallery-state").textContent = S.error || note;
      $("gallery-state").classList.toggle("error", !!S.error);
      $("gallery-retry").hidden = !S.error;
      $("gallery-empty").hidden = !(S.images.length === 0 && !S.next && !S.loading && !S.error && S.total !== null);
      grid.dataset.count = String(S.images.length);
      grid.dataset.records = String(S.records);
      grid.dataset.end = String(!S.next && !S.loading);
    }

    // The next page (the first with `first`); the one under way when one is.
    // False when the service refused it or there is none; throws on the
    // first page when the service did not answer (the page then says so).
    function loadPage(first) {
      if (S.loading && S.loading.turn === S.turn) return S.loading.promise;
      if (!first && !S.next) return Promise.resolve(false);
      const turn = S.turn;
      const path = galleryPath(S.filters, first ? null : S.next);
      const run = (async function () {
        let d;
        try {
          d = await api(path, { timeout: 15000, early: first && turn === 0 });
        } catch (e) {
          if (turn !== S.turn) return false;
          S.loading = null;
          if (e.status !== 401) S.error = failText(e, "图库加载失败");
          // No answer in time, or the service busy: the same page again in
          // a while; a refusal (400) waits for the user.
          if (e.status === 0 || e.status === 503) retryLater(first);
          shown();
          if (first && turn === 0 && e.status === 0) throw e;
          return false;
        }
        if (turn !== S.turn) return false;
        S.loading = null;
        S.error = "";
        S.retries = 0;
        take(d);
        return true;
      })();
      S.loading = { turn: turn, promise: run };
      shown();
      return run;
    }

    function take(d) {
      S.next = typeof d.next === "string" && d.next ? d.next : null;
      S.total = num(d.total, S.total);
      S.indexed = Math.min(1, Math.max(0, num(d.indexed, 1)));
      S.source = d.source === "history" ? "history" : "index";
      S.unusable = d.state === "unavailable";
      const from = S.images.length;
      S.records += list(d.items).length;
      galleryImages(d.items, S.filters).forEach(function (img) {
        img.at = S.images.length;
        S.images.push(img);
      });
      if (!S.cols) measure();
      grow(from);
      shown();
      if (S.indexed < 1 || S.source === "history") watchIndex();
      // The sentinel may still be in reach: its observer says so only when
      // that changes.
      ahead.unobserve(sentinel);
      ahead.observe(sentinel);
    }

    function retryLater(first) {
      clearTimeout(S.retryTimer);
      const turn = S.turn;
      S.retryTimer = setTimeout(function () {
        S.retryTimer = 0;
        if (turn !== S.turn || !S.error) return;
        S.error = "";
        loadPage(first);
      }, RETRY_MS[Math.min(S.retries++, RETRY_MS.length - 1)]);
    }

    const ahead = new IntersectionObserver(function (entries) {
      if (entries.some(function (e) { return e.isIntersecting; }) && S.next && !S.error) loadPage(false);
    }, { root: scroller, rootMargin: AHEAD });

    // A new search: whatever was loaded goes, and the first page comes.
    function search() {
      S.turn++;
      S.loading = null;
      clearTimeout(S.pollTimer);
      S.pollTimer = 0;
      clearTimeout(S.retryTimer);
      S.retryTimer = 0;
      S.retries = 0;
      S.filters = filtersNow();
      S.images = [];
      S.records = 0;
      S.next = null;
      S.total = null;
      S.error = "";
      clearBlocks();
      // back to the gallery's top when the view is below it
      const bar = document.querySelector(".gallery").getBoundingClientRect().top - scroller.getBoundingClientRect().top;
      if (bar < 0) scroller.scrollTop += bar;
      loadPage(true);
    }

    // While the index is being built: how far it is, every INDEX_POLL_MS
    // (UNUSABLE_POLL_MS while it cannot be used); once it is done, what was
    // shown from a part of the history is searched again.
    function watchIndex() {
      if (S.pollTimer) return;
      const turn = S.turn;
      S.pollTimer = setTimeout(async function () {
        S.pollTimer = 0;
        let d;
        try {
          d = await api(galleryPath(S.filters, null, 1), { timeout: 15000 });
        } catch (_) {
          if (turn === S.turn) watchIndex();
          return;
        }
        if (turn !== S.turn) return;
        const partial = S.indexed < 1 || S.source === "history";
        S.indexed = Math.min(1, Math.max(0, num(d.indexed, 1)));
        const source = d.source === "history" ? "history" : "index";
        S.unusable = d.state === "unavailable";
        if (S.indexed >= 1 && source === "index" && partial) {
          search();
          return;
        }
        S.total = num(d.total, S.total);
        shown();
        watchIndex();
      }, S.unusable ? UNUSABLE_POLL_MS : INDEX_POLL_MS);
    }

    // A job has ended, or a mark changed: the total afresh (a new job's
    // images are among the session's results above).
    let soonTimer = 0;
    function soon() {
      clearTimeout(soonTimer);
      const turn = S.turn;
      soonTimer = setTimeout(function () {
        api(galleryPath(S.filters, null, 1), { timeout: 15000 }).then(function (d) {
          if (turn !== S.turn || S.total === null) return;
          S.total = num(d.total, S.total);
          shown();
        }, function () {});
      }, 300);
    }

    // What the viewer needs to go on past the last tile loaded.
    function follow() {
      const mine = S.images;
      return {
        left: function () { return mine === S.images && !!S.next; },
        load: function () { return mine === S.images ? loadPage(false) : Promise.resolve(false); },
        closed: function (index) { if (mine === S.images) focusTile(index); },
      };
    }

    // Brings tile `at` into view with its tiles around it, and focuses it.
    function focusTile(at) {
      if (at < 0 || at >= S.images.length) return;
      const b = S.blocks[Math.floor(at / perBlock())];
      if (!b) return;
      liven(b);
      const t = b.el.querySelector('[data-at="' + at + '"] .gallery-open');
      if (!t) return;
      t.scrollIntoView({ block: "nearest" });
      t.focus({ preventScroll: true });
    }

    // -- the filters

    function setTiers(tiers) {
      const select = ids.tier;
      const was = select.value;
      while (select.options.length > 1) select.remove(1);
      list(tiers).forEach(function (t) { select.append(h("option", { value: t.id, text: t.label })); });
      select.value = Array.from(select.options).some(function (o) { return o.value === was; }) ? was : "";
    }

    let searchTimer = 0;
    ids.q.addEventListener("input", function () {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(search, SEARCH_MS);
    });
    ids.q.addEventListener("keydown", function (ev) {
      if (ev.key !== "Enter") return;
      clearTimeout(searchTimer);
      search();
    });
    ["tier", "mode", "from", "to", "fav", "hidden"].forEach(function (k) { ids[k].addEventListener("change", search); });
    $("gallery-retry").addEventListener("click", function () {
      clearTimeout(S.retryTimer);
      S.retryTimer = 0;
      S.error = "";
      if (S.total === null) search();
      else loadPage(false);
    });
    $("gallery-compare").addEventListener("click", function () {
      if (S.chosen.length === 2) links.compare(S.chosen[0], S.chosen[1]);
    });
    syncCompare();

    // The first page, with the page's other data at its start.
    function load() {
      S.filters = filtersNow();
      return loadPage(true).then(function (ok) {
        ahead.observe(sentinel);
        return ok;
      });
    }

    return { load: load, soon: soon, setTiers: setTiers };
  }

  // ------------------------------------------------------------ compare

  // Two images side by side, full size, until Escape or 关闭; focus stays
  // inside and goes back after.
  function compareSection() {
    const box = $("compare-view");
    let back = null;

    function side(key, img) {
      const el = $("compare-" + key);
      el.src = img.url;
      el.alt = img.prompt ? prefix(img.prompt, 120) : "对比图";
      const rec = img.rec || {};
      $("compare-" + key + "-text").textContent = [rec.time, img.w ? img.w + "×" + img.h : "", img.prompt].filter(Boolean).join(" · ");
    }

    function open(a, b) {
      back = document.activeElement;
      side("a", a);
      side("b", b);
      box.hidden = false;
      document.body.classList.add("viewing");
      $("compare-close").focus();
    }

    function close() {
      if (box.hidden) return;
      box.hidden = true;
      $("compare-a").removeAttribute("src");
      $("compare-b").removeAttribute("src");
      document.body.classList.remove("viewing");
      if (back && document.contains(back)) back.focus();
      back = null;
    }

    $("compare-close").addEventListener("click", close);
    box.addEventListener("keydown", function (ev) {
      if (ev.key === "Escape") {
        ev.preventDefault();
        close();
      } else if (ev.key === "Tab") {
        ev.preventDefault(); // the close button is the one stop
        $("compare-close").focus();
      }
    });
    return { open: open, isOpen: function () { return !box.hidden; } };
  }

  // ------------------------------------------------------------- viewer

  // The large view of one image of a list, with the keyboard's arrows and
  // Escape; focus stays inside while it is open and goes back after.
  // `useAsRef(id)` makes the image shown a reference. A list that goes on
  // (the gallery's) comes with `more`: `left()` whether there is more,
  // `load()` the next page into the same list, `closed(index)` told where
  // the viewer stopped.
  function viewerSection(links) {
    const box = $("viewer");
    let v = null; // {list, index, back, more}

    function open(images, index, more) {
      if (!images.length || index < 0) return;
      v = { list: more ? images : images.slice(), index: index, back: document.activeElement, more: more || null };
      box.hidden = false;
      document.body.classList.add("viewing");
      show();
      $("viewer-close").focus();
    }

    function show() {
      const r = v.list[v.index];
      const img = $("viewer-img");
      img.src = r.url;
      img.alt = r.prompt ? prefix(r.prompt, 120) : "大图";
      $("viewer-title").textContent = r.w ? r.w + " × " + r.h : "大图";
      const left = !!v.more && v.more.left();
      $("viewer-pos").textContent = v.index + 1 + " / " + v.list.length + (left ? "+" : "");
      $("viewer-download").href = r.url + "?dl=1";
      $("viewer-download").setAttribute("download", r.id);
      $("viewer-prompt").textContent = r.prompt || "";
      $("viewer-prev").disabled = v.index === 0;
      $("viewer-next").disabled = v.index === v.list.length - 1 && !left;
    }

    // One image on; past the last one loaded, the next page first.
    async function step(d) {
      if (!v) return;
      const mine = v;
      const i = v.index + d;
      if (i >= v.list.length && v.more && v.more.left()) {
        box.setAttribute("aria-busy", "true");
        try {
          await v.more.load();
        } finally {
          box.removeAttribute("aria-busy");
        }
        if (v !== mine) return;
      }
      if (i < 0 || i >= v.list.length) {
        show();
        return;
      }
      v.index = i;
      show();
    }

    function close() {
      if (!v) return;
      const back = v.back;
      const ended = v;
      v = null;
      box.hidden = true;
      $("viewer-img").removeAttribute("src");
      document.body.classList.remove("viewing");
      if (ended.more) ended.more.closed(ended.index);
      else if (back && document.contains(back)) back.focus();
    }

    $("viewer-close").addEventListener("click", close);
    $("viewer-prev").addEventListener("click", function () { step(-1); });
    $("viewer-next").addEventListener("click", function () { step(1); });
    $("viewer-ref").addEventListener("click", function () { if (v) links.useAsRef(v.list[v.index].id); });
    $("viewer-copy").addEventListener("click", function () {
      if (v) copyText(v.list[v.index].prompt || "");
    });
    box.addEventListener("click", function (ev) {
      if (ev.target.classList.contains("viewer-stage")) close();
    });
    box.addEventListener("keydown", function (ev) {
      if (ev.key === "Escape") {
        ev.preventDefault();
        close();
      } else if (ev.key === "ArrowLeft") {
        ev.preventDefault();
        step(-1);
      } else if (ev.key === "ArrowRight") {
        ev.preventDefault();
        step(1);
      } else if (ev.key === "Tab") {
        // focus stays inside the dialog
        const items = Array.from(box.querySelectorAll("button:not([disabled]), a[href]"));
        const i = items.indexOf(document.activeElement);
        const j = ev.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i + 1) % items.length;
        ev.preventDefault();
        items[j].focus();
      }
    });

    return { open: open, isOpen: function () { return !!v; } };
  }

  // ------------------------------------------------------------ channel

  // The generation channel's indicator in the top bar and its reconnect;
  // it also says when the service itself does not answer.
  function channelSection() {
    let offline = false;
    const button = $("channel-reconnect");

    function set(state, text) {
      $("channel").dataset.state = state;
      $("channel").title = "";
      $("channel-text").textContent = text;
      button.hidden = state === "ok" || state === "unknown";
    }

    async function check() {
      try {
        const d = await api("/api/channel", { timeout: 15000 });
        if (d.connected) set("ok", "生成通道已连接");
        else set("error", "生成通道未连接");
      } catch (e) {
        if (e.status === 0) set("error", "本地服务无响应");
      }
    }

    function setOffline(off) {
      if (off === offline) return;
      offline = off;
      if (off) set("error", "本地服务无响应");
      else check();
    }

    // The service refused a job because the channel is not usable: shown at
    // once, until a later check or a reconnect finds it back.
    function down(why) {
      if (offline) return;
      set("error", "生成通道未连接");
      $("channel").title = str(why);
    }

    async function reconnect() {
      button.disabled = true;
      set("busy", "正在重新连接…");
      try {
        const d = await api("/api/channel/reconnect", { method: "POST", body: {} });
        if (d.connected) {
          set("ok", "生成通道已连接");
        } else {
          set("error", "生成通道未连接");
          toast(str(d.error) || "重新连接失败（200）", { kind: "error" });
        }
      } catch (e) {
        if (e.status === 0) {
          set("error", "本地服务无响应");
        } else if (e.status !== 401) {
          set("error", "生成通道未连接");
          toast(failText(e, "重新连接失败"), { kind: "error" });
        }
      } finally {
        button.disabled = false;
      }
    }

    button.addEventListener("click", reconnect);
    check();
    setInterval(function () { if (!offline) check(); }, CHANNEL_MS);
    return { setOffline: setOffline, down: down };
  }

  // ------------------------------------------------------- the page

  async function openFolder() {
    try {
      await api("/api/open-folder", { method: "POST", body: {} });
      toast("已打开输出目录");
    } catch (e) {
      if (e.status === 0) toast(e.message, { kind: "error" });
      else if (e.status !== 401) toast(failText(e, "无法打开输出目录"), { kind: "error" });
    }
  }

  function workbenchPage() {
    const bar = topBar();
    const channel = channelSection();
    const viewer = viewerSection({ useAsRef: function (id) { refs.addById(id); } });
    const refs = refsSection({
      settingsFound: function (set) { compose.takeSettings(set); },
      allowed: function () { return compose.allowed(); },
    });
    const results = resultsSection({ open: viewer.open, useAsRef: refs.addById });
    const compare = compareSection();
    const gallery = gallerySection({
      open: viewer.open,
      restore: function (rec) { compose.restoreRecord(rec); },
      again: function (rec) {
        compose.restoreRecord(rec, "再来一次：");
        compose.generate();
      },
      compare: compare.open,
      useAsRef: function (id) { refs.addById(id); },
      tierLabel: function (id) { return compose.tierLabel(id); },
    });
    const jobs = jobsSection({
      settled: function (v, jobId) {
        const params = record(v.params);
        const prompt = typeof params.prompt === "string" ? params.prompt : str(v.title);
        results.add(v.results, prompt, num(v.created, 0), jobId);
        if (v.status === "done") gallery.soon();
      },
      reuse: function (params) { compose.reuse(params); },
      offline: channel.setOffline,
    });
    const compose = composeSection({ refs: refs, submitted: jobs.track, channelDown: channel.down });

    document.addEventListener("keydown", function (ev) {
      if ((ev.ctrlKey || ev.metaKey) && ev.key === "Enter" && !viewer.isOpen() && !compare.isOpen()) {
        ev.preventDefault();
        compose.generate();
      }
    });
    $("open-folder").addEventListener("click", openFolder);
    document.addEventListener("visibilitychange", function () { if (!document.hidden) jobs.poll(0); });

    // Configuration, jobs and the gallery's first page at once; the page
    // counts as ready when all three are on screen.
    const config = api("/api/config", { timeout: 15000, early: true }).then(function (c) {
      const product = record(c.product);
      applyProduct(product);
      bar.opsLink(product.ops_mode === true);
      if (typeof c.output_dir === "string") $("open-folder").title = c.output_dir;
      compose.configure(c);
      gallery.setTiers(compose.allowed().tiers.map(function (id) { return { id: id, label: compose.tierLabel(id) }; }));
      return true;
    }, function (e) {
      if (e.status === 0) throw e;
      return false;
    });
    Promise.all([config, jobs.load(true), gallery.load()]).then(function () {
      jobs.render();
      performance.mark("lumaro:ready");
      document.body.dataset.ready = "true";
      jobs.poll(jobs.anyActive() ? 0 : IDLE_MS);
      jobs.loadEarlier().catch(function () {});
    }).catch(function () {
      channel.setOffline(true);
      jobs.poll(POLL_MS);
    });
  }

  // ======================================================= operations page
  // The key list and its reload, the relay with its start and stop, the
  // inspection of the servers and the account service's health. A failed
  // request says so in the message of its card, in the service's words.

  const RELAY_POLL_ACTIVE_MS = 5000;
  const RELAY_POLL_IDLE_MS = 20000;
  const INSPECTION_MS = 600000; // every probe may wait its full time, one after another

  // A GET, or a POST of `body`.
  function call(path, body, timeout) {
    return api(path, body === undefined ? { timeout: timeout } : { method: "POST", body: body, timeout: timeout });
  }

  function badge(node, tone, label) {
    node.dataset.tone = tone;
    node.textContent = label;
  }

  function say(node, message, tone) {
    node.textContent = message || "";
    if (tone) node.dataset.tone = tone;
    else delete node.dataset.tone;
  }

  // Props with data-tone set, for h().
  function toned(props, tone) {
    return Object.assign({}, props, { dataset: Object.assign({}, props.dataset, { tone: tone }) });
  }

  // ----------------------------------------------------------------- keys

  // In gateway mode (the key list is empty and one channel is live, the
  // gateway) there is no key file: the reload is switched off with the
  // reason. `modeKnown(gateway)` hears the mode of each answer.
  const NO_KEY_FILE = "网关模式不使用密钥文件：生成请求经 Tavrel 网关发出，没有需要重新读取的密钥。";
  const NO_RELAY_SERVERS = "网关模式不使用中转服务器";
  const RELAY_UNUSED = "当前为网关模式：生成请求经 Tavrel 网关发出，不经中转。";

  function isGatewayMode(data) {
    return list(data.keys).length === 0 && num(data.live, 0) > 0;
  }

  function keysSection(modeKnown) {
    let timer = 0;
    let gateway = false;

    function state(k) {
      if (k.dead) return ["bad", "已失效"];
      const cooling = num(k.cooling, 0);
      if (cooling > 0) return ["warn", "冷却中 " + cooling.toFixed(1) + " 秒"];
      if (!k.enabled) return ["idle", "未使用"];
      return ["ok", "可用"];
    }

    function show(data) {
      const keys = list(data.keys).map(record);
      const live = num(data.live);
      const body = $("keys-body");
      body.replaceChildren();
      if (!keys.length) {
        const why = live ? "当前为网关模式：生成请求经 Tavrel 网关发出，不使用本地密钥。" : "密钥文件中没有密钥。";
        body.append(h("tr", {}, h("td", { colspan: 9, class: "ops-empty" }, why)));
      }
      let soonest = Infinity;
      keys.forEach(function (k, i) {
        const [tone, label] = state(k);
        const cooling = num(k.cooling, 0);
        if (cooling > 0 && !k.dead) soonest = Math.min(soonest, cooling);
        const error = str(k.last_error);
        body.append(h("tr", { class: k.enabled && !k.dead ? null : "is-off" },
          h("td", {}, "通道 " + (i + 1)),
          h("td", { class: "ops-mono" }, str(k.mask)),
          h("td", {}, k.enabled ? "是" : "否"),
          h("td", {}, h("span", toned({ class: "ops-badge" }, tone), label)),
          h("td", { class: "ops-num" }, num(k.ok, 0)),
          h("td", { class: "ops-num" }, num(k.busy, 0)),
          h("td", { class: "ops-num" }, num(k.fail, 0)),
          h("td", {}, str(k.note)),
          h("td", { class: "ops-wrap", title: error || null }, error || "—")));
      });
      $("keys-summary").textContent = keys.length ? "可用 " + num(live, 0) + " / 共 " + keys.length : "";
      // Cooling keys come back on their own: look again when the first is due.
      clearTimeout(timer);
      if (soonest !== Infinity) timer = setTimeout(function () { load(false); }, Math.min(soonest, 15) * 1000 + 300);
    }

    async function load(reload) {
      const refresh = $("keys-refresh");
      const again = $("keys-reload");
      const message = $("keys-message");
      refresh.disabled = again.disabled = true;
      if (reload) say(message, "正在重新读取密钥文件…");
      try {
        const data = reload ? await call("/api/reload-keys", {}) : await call("/api/keys");
        show(data);
        gateway = isGatewayMode(data);
        modeKnown(gateway);
        if (gateway) say(message, NO_KEY_FILE);
        else say(message, reload ? "已重新读取密钥文件，计数已清零。" : "", reload ? "ok" : null);
      } catch (e) {
        say(message, (reload ? "重新读取失败，仍在使用原有密钥：" : "读取密钥列表失败：") + e.message, "bad");
      } finally {
        refresh.disabled = false;
        again.disabled = gateway;
        again.title = gateway ? NO_KEY_FILE : "";
      }
    }

    $("keys-refresh").addEventListener("click", function () { load(false); });
    $("keys-reload").addEventListener("click", function () { load(true); });
    load(false);
  }

  // ---------------------------------------------------------------- relay

  // The relay's card and its exit-server picker; `servers()` gives the
  // configured servers once they are known (`serversKnown()` fills the picker).
  function relaySection(servers, gatewayMode) {
    let relay = null; // the last relay status record
    let relayAt = 0; // when it arrived (ms), for the ticking uptime
    let busy = false; // a start or stop is in flight
    let timer = 0;
    const select = $("relay-server");

    function tone(r) {
      if (!r.active) return ["idle", "已停止"];
      return r.ssh_alive ? ["ok", "运行中"] : ["warn", "链路中断"];
    }

    function tickUptime() {
      if (!relay || !relay.active) return;
      const s = num(relay.uptime_s, 0) + (Date.now() - relayAt) / 1000;
      $("relay-uptime").textContent = fmtUptime(s);
    }

    function show(r) {
      relay = r;
      relayAt = Date.now();
      const [t, label] = tone(r);
      badge($("relay-badge"), t, label);
      const name = str(r.server_name) || str(r.server);
      $("relay-server-name").replaceChildren(name || "—", r.host && name ? h("span", { class: "ops-sub" }, str(r.host)) : "");
      $("relay-port").textContent = r.active && num(r.port) !== null ? String(r.port) : "—";
      $("relay-uptime").textContent = r.active ? fmtUptime(r.uptime_s) : "—";
      $("relay-uptime").title = r.active && num(r.since) !== null ? "启动于 " + fmtLocalTime(r.since) : "";
      $("relay-ssh").textContent = r.active ? (r.ssh_alive ? "已连接" : "已断开，下一个连接会重连") : "—";
      const stats = record(r.stats);
      $("relay-conn").textContent = String(num(stats.conn, 0));
      $("relay-up").textContent = fmtBytes(stats.up);
      $("relay-down").textContent = fmtBytes(stats.down);
      const last = $("relay-last-error");
      last.hidden = !str(r.last_error);
      last.textContent = str(r.last_error) ? "最近错误：" + str(r.last_error) : "";
      controls();
      schedule();
    }

    function controls() {
      const usable = select.selectedOptions[0] && !select.selectedOptions[0].disabled && select.value;
      select.disabled = busy || !servers().length;
      $("relay-start").disabled = busy || !usable;
      $("relay-start").textContent = relay && relay.active ? "切换出口并重启" : "启动中转";
      $("relay-stop").disabled = busy || !(relay && relay.active);
    }

    function schedule() {
      clearTimeout(timer);
      timer = setTimeout(poll, relay && relay.active ? RELAY_POLL_ACTIVE_MS : RELAY_POLL_IDLE_MS);
    }

    async function poll() {
      if (document.hidden || busy) return schedule();
      try {
        show(await call("/api/relay/status"));
      } catch (e) {
        say($("relay-message"), "读取中转状态失败：" + e.message, "bad");
        schedule();
      }
    }

    function fillPicker() {
      const keep = select.value || (relay && str(relay.server)) || "";
      select.replaceChildren();
      for (const s of servers()) {
        const why = !s.ssh ? "不支持 SSH 中转" : !s.has_key ? "未配置私钥" : "";
        const label = str(s.name || s.id) + "（" + str(s.host) + "）" + (why ? " · " + why : "");
        select.append(h("option", { value: str(s.id), disabled: !!why }, label));
      }
      if (!servers().length) {
        select.append(h("option", { value: "" }, gatewayMode() ? "没有配置服务器（" + NO_RELAY_SERVERS + "）" : "没有配置服务器"));
      }
      const usable = Array.from(select.options).filter(function (o) { return !o.disabled && o.value; });
      const pick = usable.find(function (o) { return o.value === keep; }) ||
        usable.find(function (o) { return o.value === "backend"; }) || usable[0];
      if (pick) select.value = pick.value;
      controls();
    }

    async function act(path, body, busyText, doneText) {
      const message = $("relay-message");
      busy = true;
      controls();
      say(message, busyText);
      try {
        const r = await call(path, body);
        busy = false;
        show(r);
        say(message, doneText(r), "ok");
      } catch (e) {
        busy = false;
        say(message, e.message, "bad");
        // A failed start leaves the relay stopped: show what it is now.
        poll();
      }
    }

    $("relay-form").addEventListener("submit", function (ev) {
      ev.preventDefault();
      const id = select.value;
      if (!id) return;
      act("/api/relay/on", { server: id }, "正在连接出口服务器…",
        function (r) { return "中转已启动，本地端口 " + str(r.port) + "。"; });
    });
    $("relay-stop").addEventListener("click", function () {
      act("/api/relay/off", {}, "正在停止中转…", function () { return "中转已停止。"; });
    });
    // The mode the key list told: in gateway mode the card says the relay
    // is not in use, unless it has something of its own to say.
    function modeKnown() {
      const message = $("relay-message");
      if (gatewayMode() && !message.textContent) say(message, RELAY_UNUSED);
      else if (!gatewayMode() && message.textContent === RELAY_UNUSED) say(message, "");
    }

    select.addEventListener("change", controls);
    setInterval(tickUptime, 1000);
    document.addEventListener("visibilitychange", function () {
      if (!document.hidden) poll();
    });
    poll();
    return { serversKnown: fillPicker, modeKnown: modeKnown };
  }

  // ---------------------------------------------------- account service

  // The badge shows the worse of the two checks: the login interface the
  // workbench uses, and the health endpoint the inspection calls.
  const TONE_RANK = { ok: 0, warn: 1, bad: 2 };

  function healthLine(hl) {
    hl = record(hl);
    const ms = num(hl.latency_ms) !== null ? " · " + hl.latency_ms + " ms" : "";
    if (hl.ok) return ["ok", "正常 · HTTP " + str(hl.status) + ms];
    if (num(hl.status)) return ["warn", "异常 · HTTP " + str(hl.status) + ms];
    return ["bad", "失败" + ms + (hl.error ? " · " + str(hl.error) : "")];
  }

  function accountSection() {
    const tones = { login: null, health: null };

    function setTone(which, tone) {
      tones[which] = tone;
      const known = Object.values(tones).filter(function (t) { return t; });
      const worst = known.reduce(function (a, b) { return TONE_RANK[b] > TONE_RANK[a] ? b : a; }, "ok");
      badge($("account-badge"), worst, worst === "ok" ? "正常" : worst === "warn" ? "异常" : "不可用");
    }

    // The health endpoint, as the inspection found it.
    function showHealth(hl) {
      const [tone, line] = healthLine(hl);
      $("account-health").textContent = line;
      const detail = $("account-detail");
      detail.hidden = !str(record(hl).body);
      detail.textContent = str(record(hl).body);
      setTone("health", tone);
    }

    async function loadLogin() {
      const node = $("account-login");
      try {
        const hl = await call("/api/tvl/health");
        if (hl.status === "error") {
          node.textContent = "不可用：" + str(hl.error);
          setTone("login", "bad");
        } else {
          node.replaceChildren("正常", str(hl.base) ? h("span", { class: "ops-sub ops-mono" }, str(hl.base)) : "");
          setTone("login", "ok");
        }
      } catch (e) {
        node.textContent = "检查失败：" + e.message;
        setTone("login", "bad");
      }
    }

    loadLogin();
    return { showHealth: showHealth };
  }

  // -------------------------------------------------------------- servers

  const FACTS = [
    ["hostname", "主机名"], ["uptime", "运行时间"], ["load", "负载"], ["cpus", "处理器"],
    ["mem_used_pct", "内存"], ["disk_used_pct", "磁盘"], ["kernel", "内核"], ["release", "当前版本"],
  ];
  const SHOWN_WITH = ["mem_total_gb", "disk_total_gb"];

  // "42% · 共 15.5 GB" over a bar that fills to the share used.
  function meter(pct, total, unit) {
    const p = Math.max(0, Math.min(100, Number(pct) || 0));
    const tone = p >= 90 ? "bad" : p >= 75 ? "warn" : "ok";
    const bar = h("span", toned({ class: "ops-meter", "aria-hidden": "true" }, tone), h("span"));
    bar.firstChild.style.width = p + "%";
    return h("span", { class: "ops-meter-line" }, str(pct) + "%" + (total ? " · 共 " + str(total) + " " + unit : ""), bar);
  }

  function factValue(key, facts) {
    const v = str(facts[key]);
    if (key === "mem_used_pct") return meter(v, str(facts.mem_total_gb), "GB");
    if (key === "disk_used_pct") return meter(v, str(facts.disk_total_gb), "GB");
    if (key === "release") return v || "（无法解析）";
    return v;
  }

  function serviceTone(state) {
    if (state === "active") return "ok";
    if (state === "failed" || state === "inactive" || state === "dead") return "bad";
    return "warn";
  }

  function serverCard(s) {
    s = record(s);
    const timedOut = !s.ok && s.error === "超时" && s.facts === undefined;
    const [tone, label] = s.ok ? ["ok", "正常"] : timedOut ? ["warn", "超时"] : ["bad", "异常"];
    const card = h("article", { class: "ops-card ops-server", "aria-label": str(s.name || s.id), "data-server": str(s.id) });
    card.append(h("div", { class: "ops-card-head" },
      h("h3", {}, str(s.name || s.id)),
      h("span", toned({ class: "ops-badge" }, tone), label)));
    const where = [str(s.user) ? str(s.user) + "@" + str(s.host) : str(s.host)];
    if (s.ssh !== undefined) where.push(s.ssh ? "SSH" : "仅 HTTP");
    if (num(s.latency_ms) !== null) where.push("耗时 " + s.latency_ms + " ms");
    card.append(h("p", { class: "ops-where" }, h("span", { class: "ops-mono" }, str(s.id)), " · " + where.join(" · ")));
    if (str(s.error)) card.append(h("p", { class: "ops-error" }, str(s.error)));

    const facts = record(s.facts);
    const known = FACTS.map(function (f) { return f[0]; }).concat(SHOWN_WITH);
    const rows = FACTS.filter(function (f) { return f[0] in facts; })
      .concat(Object.keys(facts).filter(function (k) { return !known.includes(k); }).map(function (k) { return [k, k]; }));
    if (rows.length) {
      card.append(h("dl", { class: "ops-facts" }, rows.map(function (f) {
        return h("div", { "data-fact": f[0] }, h("dt", {}, f[1]), h("dd", {}, factValue(f[0], facts)));
      })));
    }
    const services = Object.entries(record(s.services));
    if (services.length) {
      card.append(h("ul", { class: "ops-services", "aria-label": "服务状态" }, services.map(function (u) {
        return h("li", toned({ class: "ops-badge", "data-unit": u[0] }, serviceTone(str(u[1]))), u[0] + "：" + str(u[1]));
      })));
    }
    if (s.health !== undefined) {
      const hl = record(s.health);
      const [htone, hline] = healthLine(hl);
      card.append(h("p", { class: "ops-health" }, "健康检查：", h("span", toned({ class: "ops-badge" }, htone), hline)));
      if (str(hl.body)) card.append(h("pre", { class: "ops-body" }, str(hl.body)));
    }
    return card;
  }

  function placeholderCard(s) {
    return h("article", { class: "ops-card ops-server is-pending", "data-server": str(s.id) },
      h("div", { class: "ops-card-head" }, h("h3", {}, str(s.name || s.id)),
        h("span", toned({ class: "ops-badge" }, "idle"), "巡检中…")),
      h("p", { class: "ops-where" }, h("span", { class: "ops-mono" }, str(s.id)), " · " + str(s.host)));
  }

  // The inspection's grid; `servers()` are the configured servers (for the
  // cards shown while the first inspection runs), `account` shows the
  // account service's health the inspection found.
  function serversSection(servers, account, gatewayMode) {
    let inspecting = false;
    let inspected = false; // a grid of real results is on the page

    function emptyText() {
      return gatewayMode() ? "没有配置服务器：" + NO_RELAY_SERVERS + "。" : "没有配置服务器。";
    }

    // The mode became known after the grid was drawn: its empty line says so.
    function modeKnown() {
      const empty = $("servers-grid").querySelector(".ops-empty");
      if (empty) empty.textContent = emptyText();
    }

    async function inspect() {
      if (inspecting) return;
      inspecting = true;
      const grid = $("servers-grid");
      const progress = $("servers-progress");
      const progressText = $("servers-progress-text");
      const button = $("servers-refresh");
      const started = Date.now();
      const count = servers().length;
      const tick = function () {
        const s = Math.floor((Date.now() - started) / 1000);
        progressText.textContent = "正在巡检" + (count ? " " + count + " 台服务器" : "服务器") +
          "，已用 " + s + " 秒（SSH 连接较慢的服务器最长需要数十秒）" + (inspected ? "；下方仍是上次的结果" : "");
      };
      tick();
      const timer = setInterval(tick, 1000);
      progress.hidden = false;
      button.disabled = true;
      button.textContent = "巡检中…";
      grid.setAttribute("aria-busy", "true");
      grid.classList.toggle("is-stale", inspected);
      if (!inspected && !grid.children.length) grid.replaceChildren.apply(grid, servers().map(placeholderCard));
      say($("servers-message"), "");
      try {
        const data = await call("/api/servers/status", undefined, INSPECTION_MS);
        const found = list(data.servers);
        grid.replaceChildren.apply(grid, found.map(serverCard));
        if (!found.length) grid.append(h("p", { class: "ops-empty" }, emptyText()));
        inspected = true;
        $("servers-checked").textContent = str(data.checked_at) ? "巡检于 " + str(data.checked_at) : "";
        if (data.account !== undefined) account.showHealth(data.account);
      } catch (e) {
        say($("servers-message"), "巡检失败：" + e.message + (inspected ? "（下方是上次的结果）" : ""), "bad");
      } finally {
        clearInterval(timer);
        inspecting = false;
        progress.hidden = true;
        button.disabled = false;
        button.textContent = "重新巡检";
        grid.classList.remove("is-stale");
        grid.setAttribute("aria-busy", "false");
      }
    }

    $("servers-refresh").addEventListener("click", inspect);
    return { inspect: inspect, modeKnown: modeKnown };
  }

  function opsPage() {
    loadProduct();
    topBar();
    let servers = []; // the configured servers, from /api/servers/list
    let listed = false; // the list has come
    let gateway = false; // as the key list last said
    const known = function () { return servers; };
    const gatewayMode = function () { return gateway; };
    const account = accountSection();
    // The key list answers asynchronously, after the sections below exist.
    keysSection(function (g) {
      if (g === gateway) return;
      gateway = g;
      if (listed) relay.serversKnown();
      relay.modeKnown();
      inspection.modeKnown();
    });
    const relay = relaySection(known, gatewayMode);
    const inspection = serversSection(known, account, gatewayMode);
    call("/api/servers/list").then(function (d) {
      servers = list(d.servers).map(record);
    }, function (e) {
      servers = [];
      say($("relay-message"), "读取服务器列表失败：" + e.message, "bad");
    }).then(function () {
      listed = true;
      relay.serversKnown();
      inspection.inspect();
    });
  }

  // ================================================================= start

  const PAGES = { login: loginPage, workbench: workbenchPage, ops: opsPage };

  // Runs the page that <body data-page> (or <html data-page>) names.
  function start() {
    page = (document.body && document.body.dataset.page) || document.documentElement.dataset.page || "";
    const run = PAGES[page];
    if (run) run();
  }

  // The pages load this file at the end of their body, where every element
  // it looks for is already there: the page starts at once.
  if (typeof document !== "undefined") {
    if (document.body) start();
    else document.addEventListener("DOMContentLoaded", start);
  }

  // The pure helpers, for node --test.
  if (typeof module !== "undefined" && module.exports) {
    module.exports = {
      str: str, num: num, prefix: prefix, localPath: localPath,
      fmtDuration: fmtDuration, fmtElapsed: fmtElapsed, fmtBytes: fmtBytes, fmtUptime: fmtUptime, fmtLocalTime: fmtLocalTime,
      urlForId: urlForId, fileUrl: fileUrl, thumbUrl: thumbUrl, crc32: crc32, pngTags: pngTags, TAG_LIMIT: TAG_LIMIT,
      TAG_CHUNKS: TAG_CHUNKS, TAG_BUDGET: TAG_BUDGET,
      parseParameters: parseParameters, PARAMETERS_CHARS: PARAMETERS_CHARS, MAX_REFS: MAX_REFS,
      laneEstimate: laneEstimate, LANE_PLACES: LANE_PLACES, queueOrder: queueOrder,
      quietLimit: quietLimit, sinceNews: sinceNews, QUIET_FLOOR_S: QUIET_FLOOR_S, QUIET_CAP_S: QUIET_CAP_S,
      galleryPath: galleryPath, galleryImages: galleryImages, galleryColumns: galleryColumns, galleryNote: galleryNote,
      GALLERY_LIMIT: GALLERY_LIMIT, GALLERY_QUERY_MAX: GALLERY_QUERY_MAX,
      // and the request helper, which needs no page but fetch
      api: api, ApiError: ApiError, failText: failText, ANSWER_CAP: ANSWER_CAP,
    };
  }
})();
