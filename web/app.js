// Shared script of the pages. Talks to the service only through its JSON API
// and the /files/ URLs of stored images. Whatever an answer carries (prompts,
// file names, messages) goes into the page as text, never as markup.
(function () {
  "use strict";

  const PAGE = (document.body && document.body.dataset.page) || "";
  let leaving = false; // a navigation to another page has been started

  // ------------------------------------------------------------------ core

  // Only a path of this origin is followed; anything else falls back.
  function safeNext(next, fallback) {
    if (typeof next === "string" && /^\/(?![\/\\])[^\\]*$/.test(next)) return next;
    return fallback;
  }

  function go(path) {
    leaving = true;
    location.assign(path);
  }

  // One JSON request. Resolves with {status, ok, data} whatever the status;
  // rejects only when the service cannot be reached (or `timeout` ms pass).
  // Options: method, body, timeout, last (goes out even while leaving),
  // early (take the answer of a GET the page started in its head, if any).
  // An answer that demands a login sends the page to the page it names.
  async function api(path, options) {
    const opts = options || {};
    // Once the page is on its way out, only the request that ends it goes.
    if (leaving && !opts.last) return new Promise(function () {});
    const init = { method: opts.method || "GET", credentials: "same-origin", headers: {} };
    if (opts.body !== undefined) {
      init.body = typeof opts.body === "string" ? opts.body : JSON.stringify(opts.body);
      init.headers["Content-Type"] = "application/json";
    }
    let timer = null;
    if (opts.timeout) {
      const ctl = new AbortController();
      init.signal = ctl.signal;
      timer = setTimeout(function () { ctl.abort(); }, opts.timeout);
    }
    const early = opts.early && window.LUMARO_EARLY && window.LUMARO_EARLY[path];
    if (early) delete window.LUMARO_EARLY[path];
    let res;
    try {
      res = await (early || fetch(path, init));
    } finally {
      if (timer) clearTimeout(timer);
    }
    let data = {};
    try {
      data = await res.json();
    } catch (_) {
      data = {};
    }
    if (!data || typeof data !== "object") data = {};
    if (res.status === 401 && data.next && PAGE !== "login" && !leaving) go(safeNext(data.next, "/login"));
    return { status: res.status, ok: res.ok, data: data };
  }

  // Builds an element. Props: class, text, dataset, on<event>, aria-*/data-*
  // and other attributes; known element properties are set as properties.
  // Children are nodes or strings (strings become text nodes).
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
    for (let i = 2; i < arguments.length; i++) {
      const c = arguments[i];
      if (c === null || c === undefined || c === false) continue;
      if (Array.isArray(c)) c.forEach(function (x) { if (x) e.append(x); });
      else e.append(c);
    }
    return e;
  }

  const $ = function (id) { return document.getElementById(id); };
  const str = function (v) { return typeof v === "string" ? v : v === null || v === undefined ? "" : String(v); };
  const num = function (v, d) { return typeof v === "number" && isFinite(v) ? v : d; };

  function fmtDuration(sec) {
    sec = Math.max(0, Math.round(sec));
    if (sec < 60) return sec + " 秒";
    if (sec < 3600) return Math.floor(sec / 60) + " 分 " + String(sec % 60).padStart(2, "0") + " 秒";
    return Math.floor(sec / 3600) + " 小时 " + Math.floor((sec % 3600) / 60) + " 分";
  }

  function fmtElapsed(sec) {
    return sec < 60 ? sec.toFixed(1) + "s" : fmtDuration(sec);
  }

  // The first n characters (code points, not UTF-16 units).
  function prefix(text, n) {
    return Array.from(text).slice(0, n).join("");
  }

  function store(key, value) {
    try {
      if (value === undefined) return JSON.parse(localStorage.getItem(key) || "null");
      localStorage.setItem(key, JSON.stringify(value));
    } catch (_) {
      return null;
    }
    return null;
  }

  // Short notes at the bottom of the window; one may carry an action.
  function toast(text, opts) {
    const box = $("toasts");
    if (!box) return;
    const o = opts || {};
    const item = h("div", { class: "toast " + (o.kind || "info"), role: o.kind === "error" ? "alert" : null },
      h("span", { text: text }));
    if (o.action) {
      item.append(h("button", {
        type: "button", class: "ghost small", text: o.action.label,
        onclick: function () { item.remove(); o.action.run(); },
      }));
    }
    box.append(item);
    while (box.children.length > 4) box.firstElementChild.remove();
    setTimeout(function () { item.remove(); }, o.kind === "error" ? 8000 : 4000);
  }

  // ------------------------------------------------------- stored images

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

  // ------------------------------------------------------------ product

  function applyProduct(p) {
    if (!p || typeof p !== "object") return;
    document.querySelectorAll("[data-product]").forEach(function (el) {
      const value = p[el.dataset.product];
      if (typeof value === "string" && value) el.textContent = value;
    });
    if (typeof p.name === "string" && p.name) {
      const page = document.title.includes("·") ? document.title.split("·")[0].trim() + " · " : "";
      document.title = page + p.name;
    }
  }

  async function showProduct() {
    const r = await api("/api/product");
    if (r.ok) applyProduct(r.data);
    return r.data;
  }

  // ------------------------------------------------------ the top bar

  // The account button, its menu and the log-out: shared by the pages with
  // a top bar. The e-mail comes from the session; a page without a session
  // goes to the login page.
  function shell() {
    const who = $("who");
    const note = $("account-note");
    function showSession(d) {
      if (who) who.textContent = str(d.email);
      if (note) {
        const name = d.user && typeof d.user === "object" ? str(d.user.name) : "";
        const since = num(d.since, 0) ? new Date(d.since * 1000) : null;
        const when = since ? "登录于 " + since.toLocaleString("zh-CN", { hour12: false }) : "";
        note.textContent = (name ? name + " · " : "") + when;
      }
    }
    api("/api/tvl/session").then(function (r) {
      if (r.ok && r.data.authenticated) showSession(r.data);
      else if (r.ok && !leaving) go("/login");
    }).catch(function () {});

    const button = $("account-button");
    const menu = $("account-menu");
    function setOpen(open) {
      if (!menu || !button) return;
      menu.hidden = !open;
      button.setAttribute("aria-expanded", String(open));
      if (open) {
        const first = menu.querySelector("button, a:not([hidden])");
        if (first) first.focus();
      }
    }
    if (button && menu) {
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
    }
    const refresh = $("account-refresh");
    if (refresh) {
      refresh.addEventListener("click", async function () {
        setOpen(false);
        try {
          const r = await api("/api/tvl/refresh", { method: "POST", body: {} });
          if (r.ok) {
            showSession(r.data);
            toast("账户信息已刷新");
          } else if (r.status !== 401) {
            toast(str(r.data.error) || "刷新失败（" + r.status + "）", { kind: "error" });
          }
        } catch (e) {
          toast("无法连接本地服务：" + e.message, { kind: "error" });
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
          const r = await api("/api/tvl/logout", { method: "POST", body: {}, last: true });
          next = safeNext(r.data.next, "/login");
        } catch (_) {
          // the service is gone; the login page will say so
        }
        go(next);
      });
    }
  }

  // ------------------------------------------------------- login page

  function loginPage() {
    showProduct().catch(function () {});
    const form = $("login-form");
    const error = $("login-error");
    const button = $("login-button");
    const status = $("service-status");
    const note = $("login-note");
    const email = $("email");
    const password = $("password");
    const remember = $("remember");

    api("/api/tvl/session").then(function (r) {
      if (!r.ok) return;
      if (r.data.authenticated) {
        go("/");
        return;
      }
      if (r.data.last_email && !email.value) {
        email.value = str(r.data.last_email);
        remember.checked = true;
        if (document.activeElement === email || document.activeElement === document.body) password.focus();
      }
      const notes = [];
      if (r.data.expired) notes.push("记住的登录已失效，请重新输入密码。");
      if (r.data.keyring === false) notes.push("本机没有可用的凭据存储，下次启动时无法自动登录。");
      if (notes.length) {
        note.textContent = notes.join(" ");
        note.hidden = false;
      }
    }).catch(function (e) {
      status.textContent = "无法连接本地服务：" + e.message;
    });

    const health = $("account-health");
    const healthText = $("account-health-text");
    api("/api/tvl/health").then(function (r) {
      if (r.ok && r.data.status === "error") {
        health.dataset.state = "error";
        healthText.textContent = "账户服务不可用";
        status.textContent = "账户服务暂不可用：" + str(r.data.error);
      } else if (r.ok) {
        health.dataset.state = "ok";
        healthText.textContent = "账户服务正常";
      } else {
        health.dataset.state = "error";
        healthText.textContent = "账户服务状态未知（" + r.status + "）";
      }
    }).catch(function () {
      health.dataset.state = "error";
      healthText.textContent = "无法连接本地服务";
    });

    form.addEventListener("submit", async function (ev) {
      ev.preventDefault();
      error.hidden = true;
      button.disabled = true;
      button.textContent = "登录中…";
      try {
        const r = await api("/api/tvl/login", {
          method: "POST",
          body: { email: email.value, password: password.value, remember: remember.checked },
        });
        if (r.ok) {
          go(safeNext(r.data.next, "/"));
          return;
        }
        error.textContent =
          r.status === 404 ? "登录服务尚未就绪" : str(r.data.error) || "登录失败（" + r.status + "）";
        error.hidden = false;
      } catch (e) {
        error.textContent = "无法连接本地服务：" + e.message;
        error.hidden = false;
      } finally {
        if (!leaving) {
          button.disabled = false;
          button.textContent = "登录";
        }
      }
    });
  }

  // ---------------------------------------------------- PNG text tags

  const CRC_TABLE = (function () {
    const t = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c >>> 0;
    }
    return t;
  })();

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

  // Inflates zlib data, stopping at `limit` bytes of output.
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
          reader.cancel();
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
  const TAG_LIMIT = 65536;

  // The text tags of a PNG (tEXt, zTXt and iTXt chunks), keyword to text.
  // Chunks are read only as far as the bytes really go; a chunk whose CRC
  // does not match is skipped; null when the bytes are not a PNG.
  async function pngTags(buf) {
    const b = new Uint8Array(buf);
    if (b.length < 8 || PNG_SIGNATURE.some(function (x, i) { return b[i] !== x; })) return null;
    const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const utf8 = new TextDecoder("utf-8");
    const tags = {};
    let off = 8;
    while (off + 12 <= b.length) {
      const len = view.getUint32(off);
      if (len > b.length - off - 12) break;
      const type = latin1(b.subarray(off + 4, off + 8));
      const data = b.subarray(off + 8, off + 8 + len);
      if (type === "IEND") break;
      const text = type === "tEXt" || type === "zTXt" || type === "iTXt";
      if (text && view.getUint32(off + 8 + len) === crc32(b.subarray(off + 4, off + 8 + len))) {
        const z = data.indexOf(0);
        if (z > 0 && z < 80) {
          const key = latin1(data.subarray(0, z));
          let text = null;
          if (type === "tEXt") {
            text = latin1(data.subarray(z + 1));
          } else if (type === "zTXt") {
            const raw = data[z + 1] === 0 ? await inflate(data.subarray(z + 2), TAG_LIMIT) : null;
            text = raw && latin1(raw);
          } else {
            const compressed = data[z + 1];
            const langEnd = data.indexOf(0, z + 3);
            const keyEnd = langEnd < 0 ? -1 : data.indexOf(0, langEnd + 1);
            if (keyEnd >= 0) {
              const body = data.subarray(keyEnd + 1);
              const raw = compressed === 0 ? body : compressed === 1 && data[z + 2] === 0 ? await inflate(body, TAG_LIMIT) : null;
              text = raw && utf8.decode(raw);
            }
          }
          if (text !== null && text !== undefined && !(key in tags)) tags[key] = text.slice(0, TAG_LIMIT);
        }
      }
      off += 12 + len;
    }
    return tags;
  }

  // ---------------------------------------------------------- workbench

  const MAX_REFS = 6;
  const MAX_UPLOAD = 40 * 1024 * 1024;
  const POLL_MS = 1000; // while a job of the account is queued or running
  const IDLE_MS = 8000; // while nothing runs
  const CHANNEL_MS = 30000;
  const LOCAL_POLL_MS = 3000;
  const LOCAL_START_LIMIT_MS = 5 * 60 * 1000;
  const STATUS_TEXT = { queued: "排队中", running: "生成中", done: "已完成", error: "失败", cancelled: "已取消" };
  const LANE_TEXT = { cloud: "云端", local: "本地" };
  const SETTINGS_KEY = "lumaro.compose";
  const DURATIONS_KEY = "lumaro.durations";

  const S = {
    tiers: [],
    tier: "low",
    size: "1K",
    ratio: "1:1",
    count: 1,
    refs: [], // {key, id, url, name, state: "uploading" | "ready", external}
    refSeq: 0,
    jobs: new Map(), // id -> {id, brief, view, viewAt, el, expanded, settled, watch}
    order: [],
    concurrency: { cloud: 4, local: 1 },
    results: [], // {id, url, w, h, prompt, created, n}
    resultEls: new Map(),
    history: [],
    historyLimit: 200,
    undo: [],
    lastSet: null,
    viewer: null, // {list, index, back}
    pollTimer: null,
    polling: false,
    local: null,
    localPoll: null,
    offline: false,
  };

  function isActive(status) {
    return status === "queued" || status === "running";
  }

  function tierLabel(id) {
    const t = S.tiers.find(function (x) { return x.id === id; });
    return t ? t.label : str(id);
  }

  // -- the prompt, with an undo of the page's own changes

  function setPrompt(text) {
    const box = $("prompt");
    if (box.value === text) return;
    S.undo.push(box.value);
    if (S.undo.length > 50) S.undo.shift();
    box.value = text;
    S.lastSet = text;
    promptChanged();
  }

  function undoPrompt() {
    if (!S.undo.length) return;
    const box = $("prompt");
    const before = S.undo.pop();
    box.value = before;
    S.lastSet = before;
    promptChanged();
    box.focus();
  }

  function promptChanged() {
    const box = $("prompt");
    $("prompt-count").textContent = Array.from(box.value).length + " 字";
    $("prompt-undo").disabled = S.undo.length === 0;
  }

  function insertSnippet(text) {
    const box = $("prompt");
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
    const box = $("prompt");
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
      const r = await api("/api/polish", { method: "POST", body: { prompt: text, has_ref: readyRefs().length > 0 } });
      if (!r.ok) {
        if (r.status !== 401) composeError(str(r.data.error) || "润色失败（" + r.status + "）");
        return;
      }
      const fresh = str(r.data.prompt);
      const old = box.value;
      setPrompt(fresh);
      $("polish-old").textContent = old;
      $("polish-new").textContent = fresh;
      $("polish-compare").hidden = false;
      $("polish-compare").dataset.old = old;
    } catch (e) {
      composeError("无法连接本地服务：" + e.message);
    } finally {
      button.disabled = false;
      button.textContent = "润色";
      button.removeAttribute("aria-busy");
    }
  }

  function setupPrompt() {
    const box = $("prompt");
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
    promptChanged();
  }

  // Preset chips: one tab stop for the whole row, arrows move between chips.
  function renderPresets(groups) {
    const box = $("presets");
    box.textContent = "";
    (Array.isArray(groups) ? groups : []).forEach(function (g) {
      const items = Array.isArray(g.items) ? g.items : [];
      box.append(h("div", { class: "preset-group" },
        h("span", { class: "preset-title", text: str(g.group) }),
        items.map(function (it) {
          return h("button", {
            type: "button", class: "chip", text: str(it.label), title: str(it.text), tabIndex: -1,
            onclick: function () { insertSnippet(str(it.text)); },
          });
        })));
    });
    const chips = Array.from(box.querySelectorAll(".chip"));
    if (chips.length) chips[0].tabIndex = 0;
    box.addEventListener("keydown", function (ev) {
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

  // -- radio groups: tiers, sizes, ratios, counts

  function option(name, value, checked, body, disabled) {
    const input = h("input", { type: "radio", name: name, value: value, class: "sr", checked: checked, disabled: disabled });
    return h("label", { class: "opt" }, input, h("span", { class: "opt-body" }, body));
  }

  function bindGroup(box, key) {
    box.addEventListener("change", function (ev) {
      if (ev.target.name !== key) return;
      S[key] = key === "count" ? Number(ev.target.value) : ev.target.value;
      saveSettings();
    });
  }

  function selectIn(box, name, value) {
    const input = box.querySelector('input[name="' + name + '"][value="' + CSS.escape(String(value)) + '"]');
    if (input && !input.disabled) {
      input.checked = true;
      S[name] = name === "count" ? Number(value) : String(value);
      return true;
    }
    return false;
  }

  function saveSettings() {
    store(SETTINGS_KEY, { tier: S.tier, size: S.size, ratio: S.ratio, count: S.count });
  }

  function renderTiers(config) {
    const box = $("tiers");
    box.textContent = "";
    const engines = Array.isArray(config.engines) ? config.engines : [];
    const cloud = engines.find(function (e) { return e && e.id === "cloud"; });
    const local = engines.find(function (e) { return e && e.id === "local"; });
    S.tiers = (Array.isArray(config.quality_tiers) ? config.quality_tiers : []).filter(function (t) {
      return t && typeof t.id === "string" && t.id;
    }).map(function (t) {
      return { id: t.id, label: str(t.label) || t.id, name: str(t.name), desc: str(t.desc) };
    });
    S.tiers.forEach(function (t) {
      box.append(option("tier", t.id, t.id === S.tier, [
        h("span", { class: "tier-label", text: t.label }),
        h("span", { class: "tier-name", text: t.name }),
        h("span", { class: "tier-desc", text: t.desc }),
      ]));
    });
    if (cloud && cloud.desc) box.title = str(cloud.desc);
    S.local = config.local && typeof config.local === "object" ? config.local : null;
    if (S.local && S.local.enabled) {
      S.tiers.push({ id: "local", label: "本地", name: "本机显卡", desc: local ? str(local.desc) : "" });
      const state = h("span", { class: "local-state", id: "local-state" });
      const start = h("button", {
        type: "button", class: "ghost small", id: "local-start", text: "启动本地模型", hidden: true, onclick: startLocal,
      });
      box.append(h("div", { class: "tier-local" },
        option("tier", "local", S.tier === "local", [
          h("span", { class: "tier-label", text: "本地" }),
          h("span", { class: "tier-name", text: "本机显卡" }),
          h("span", { class: "tier-desc", text: "无需联网，一次一个任务" }),
          state,
        ]),
        start));
      if (local && local.desc) box.lastElementChild.title = str(local.desc);
      showLocal(S.local);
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
      selectIn($("tiers"), "tier", S.tiers[0] ? S.tiers[0].id : "low");
    }
  }

  async function startLocal() {
    const start = $("local-start");
    start.disabled = true;
    try {
      const r = await api("/api/local/start", { method: "POST", body: {} });
      if (!r.ok) {
        if (r.status !== 401) {
          toast(str(r.data.error) || "本地模型启动失败（" + r.status + "）", { kind: "error" });
          showLocal(S.local, str(r.data.error));
        }
        return;
      }
      if (r.data.starting) {
        pollLocal(Date.now());
        showLocal(r.data);
      } else {
        showLocal(r.data);
      }
    } catch (e) {
      toast("无法连接本地服务：" + e.message, { kind: "error" });
    } finally {
      start.disabled = false;
    }
  }

  function pollLocal(since) {
    clearTimeout(S.localPoll);
    S.localPoll = setTimeout(async function () {
      try {
        const r = await api("/api/local/status", { timeout: 15000 });
        if (r.ok && r.data.available) {
          S.localPoll = null;
          showLocal(r.data);
          toast("本地模型已就绪");
          return;
        }
        if (r.ok) S.local = r.data;
      } catch (_) {
        // try again below
      }
      if (Date.now() - since > LOCAL_START_LIMIT_MS) {
        S.localPoll = null;
        showLocal(S.local, "启动超时，请检查本机模型");
        return;
      }
      pollLocal(since);
      showLocal(S.local);
    }, LOCAL_POLL_MS);
  }

  function renderOptions(config) {
    const sizes = (Array.isArray(config.sizes) ? config.sizes : []).filter(function (s) {
      return s && typeof s.id === "string";
    });
    const ratios = (Array.isArray(config.ratios) ? config.ratios : []).filter(function (r) {
      return typeof r === "string";
    });
    const sizeBox = $("sizes");
    sizeBox.textContent = "";
    sizes.forEach(function (s) {
      sizeBox.append(option("size", s.id, s.id === S.size, h("span", { text: str(s.label) || s.id })));
    });
    const ratioBox = $("ratios");
    ratioBox.textContent = "";
    ratios.forEach(function (r) {
      const shape = h("span", { class: "shape", "aria-hidden": "true" });
      const m = /^(\d{1,3}):(\d{1,3})$/.exec(r);
      if (m) {
        const w = Number(m[1]);
        const hh = Number(m[2]);
        const k = 16 / Math.max(w, hh);
        shape.style.width = Math.max(4, Math.round(w * k)) + "px";
        shape.style.height = Math.max(4, Math.round(hh * k)) + "px";
      }
      ratioBox.append(option("ratio", r, r === S.ratio, [shape, h("span", { text: r })]));
    });
    const countBox = $("counts");
    countBox.textContent = "";
    [1, 2, 3, 4].forEach(function (n) {
      countBox.append(option("count", String(n), n === S.count, h("span", { text: n + " 张" })));
    });
  }

  // -- references

  function readyRefs() {
    return S.refs.filter(function (r) { return r.state === "ready"; });
  }

  function renderRefs() {
    const list = $("refs-list");
    list.textContent = "";
    S.refs.forEach(function (r, i) {
      const label = "参考图 " + (i + 1);
      let face;
      if (r.state === "uploading") face = h("span", { class: "spinner", role: "img", "aria-label": label + " 上传中" });
      else if (r.url) face = h("img", { src: r.url, alt: label, title: r.name || r.id, decoding: "async" });
      else face = h("span", { class: "ref-link", title: r.id, text: r.name || r.id });
      list.append(h("li", { class: "ref", dataset: { state: r.state } },
        face,
        h("button", {
          type: "button", class: "ref-remove", "aria-label": "移除" + label, title: "移除",
          text: "×", onclick: function () { removeRef(r); },
        })));
    });
    $("refs-count").textContent = S.refs.length + " / " + MAX_REFS;
    $("refs-add").hidden = S.refs.length >= MAX_REFS;
  }

  function removeRef(r) {
    S.refs = S.refs.filter(function (x) { return x !== r; });
    renderRefs();
    const add = $("ref-file");
    if (!$("refs-add").hidden) add.focus();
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
      if (S.refs.length >= MAX_REFS) {
        toast("最多 " + MAX_REFS + " 张参考图", { kind: "warn" });
        break;
      }
      if (f.size > MAX_UPLOAD) {
        toast("图片太大（超过 40 MB）：" + f.name, { kind: "warn" });
        continue;
      }
      const ref = { key: ++S.refSeq, name: f.name, state: "uploading" };
      S.refs.push(ref);
      upload(ref, f);
    }
    if (skipped) toast("只能使用 PNG、JPEG、WebP 或 GIF 图片", { kind: "warn" });
    renderRefs();
  }

  async function upload(ref, file) {
    let failure = null;
    try {
      const uri = await readDataUrl(file);
      const r = await api("/api/upload", { method: "POST", body: { images: [uri] } });
      const f = r.ok && Array.isArray(r.data.files) ? r.data.files[0] : null;
      if (f && typeof f.id === "string" && fileUrl(f)) {
        ref.id = f.id;
        ref.url = fileUrl(f);
        ref.state = "ready";
      } else {
        failure = str(r.data.error) || "上传失败（" + r.status + "）";
      }
    } catch (e) {
      failure = "上传失败：" + e.message;
    }
    if (failure) {
      S.refs = S.refs.filter(function (x) { return x !== ref; });
      toast(failure, { kind: "error" });
    }
    renderRefs();
  }

  // A stored image (a result or a history image) as a reference, by its id.
  function addRefById(id) {
    const url = urlForId(id);
    if (!url) return false;
    if (S.refs.some(function (r) { return r.id === id; })) {
      toast("这张图已经是参考图");
      return false;
    }
    if (S.refs.length >= MAX_REFS) {
      toast("最多 " + MAX_REFS + " 张参考图", { kind: "warn" });
      return false;
    }
    S.refs.push({ key: ++S.refSeq, id: id, url: url, name: id, state: "ready" });
    renderRefs();
    toast("已添加为参考图");
    return true;
  }

  // The references of a history record: file ids, and http(s) addresses the
  // page names but never loads.
  function refsFromRecord(list) {
    const out = [];
    (Array.isArray(list) ? list : []).forEach(function (x) {
      if (typeof x !== "string" || out.length >= MAX_REFS) return;
      if (/^https?:\/\//i.test(x)) {
        let host = x;
        try {
          host = new URL(x).host;
        } catch (_) {
          return;
        }
        out.push({ key: ++S.refSeq, id: x, url: null, name: host, state: "ready", external: true });
      } else if (urlForId(x)) {
        out.push({ key: ++S.refSeq, id: x, url: urlForId(x), name: x, state: "ready" });
      }
    });
    return out;
  }

  // -- drag and drop, paste

  async function restoreFromPng(file) {
    try {
      const tags = await pngTags(await file.slice(0, 32 * 1024 * 1024).arrayBuffer());
      const prompt = tags && typeof tags.Prompt === "string" ? tags.Prompt.trim() : "";
      if (!prompt) return false;
      setPrompt(prompt);
      toast("已从图片找回提示词", { action: { label: "撤销", run: undoPrompt } });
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
      if (!restored && f.type === "image/png" && (await restoreFromPng(f))) restored = true;
      else rest.push(f);
    }
    if (rest.length) addFiles(rest);
  }

  function setupDrop() {
    const overlay = $("drop-overlay");
    const refs = $("refs");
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
      refs.classList.toggle("drag-over", refs.contains(ev.target));
    });
    document.addEventListener("drop", function (ev) {
      if (!ev.dataTransfer || !carries(ev)) return;
      ev.preventDefault();
      depth = 0;
      overlay.hidden = true;
      refs.classList.remove("drag-over");
      const onRefs = refs.contains(ev.target);
      const internal = ev.dataTransfer.getData("application/x-lumaro-file");
      if (internal) {
        addRefById(internal);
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

  // -- generating

  async function generate() {
    const box = $("prompt");
    const button = $("generate");
    if (button.disabled) return;
    const prompt = box.value.trim();
    if (!prompt) {
      composeError("请先填写提示词");
      box.focus();
      return;
    }
    if (S.refs.some(function (r) { return r.state === "uploading"; })) {
      composeError("参考图还在上传，请稍候");
      return;
    }
    composeError("");
    button.disabled = true;
    button.firstChild.textContent = "提交中…";
    try {
      const r = await api("/api/generate", {
        method: "POST",
        body: {
          prompt: prompt,
          quality: S.tier,
          size: S.size,
          ratio: S.ratio,
          count: S.count,
          refs: readyRefs().map(function (x) { return x.id; }),
          title: prefix(prompt, 40),
        },
      });
      if (!r.ok) {
        if (r.status !== 401) composeError(str(r.data.error) || "提交失败（" + r.status + "）");
        return;
      }
      const id = str(r.data.job_id);
      if (id) {
        S.jobs.forEach(function (j) { j.expanded = false; });
        const j = jobEntry({ id: id, status: "queued", progress: 0, total: S.count, lane: S.tier === "local" ? "local" : "cloud",
          title: prefix(prompt, 40), queue_pos: 0, created: Date.now() / 1000 });
        j.expanded = true;
        j.watch = true;
        if (!S.order.includes(id)) S.order.unshift(id);
        renderJobs();
        poll(0);
      }
    } catch (e) {
      composeError("无法连接本地服务：" + e.message);
    } finally {
      button.disabled = false;
      button.firstChild.textContent = "生成";
    }
  }

  // -- jobs

  function jobEntry(brief) {
    let j = S.jobs.get(brief.id);
    if (!j) {
      j = { id: brief.id, brief: brief, view: null, viewAt: 0, el: null, expanded: false, settled: false, watch: false };
      S.jobs.set(brief.id, j);
    } else {
      // One that ended since the last look is fetched once more for its results.
      if (isActive(j.brief.status) && !isActive(brief.status)) j.watch = true;
      j.brief = Object.assign({}, j.brief, brief);
    }
    return j;
  }

  async function loadJobs(early) {
    const r = await api("/api/jobs", { timeout: 15000, early: early });
    if (!r.ok) return false;
    const list = Array.isArray(r.data.jobs) ? r.data.jobs : [];
    if (r.data.concurrency && typeof r.data.concurrency === "object") {
      S.concurrency.cloud = Math.max(1, num(r.data.concurrency.cloud, 4));
      S.concurrency.local = Math.max(1, num(r.data.concurrency.local, 1));
    }
    const seen = new Set();
    list.forEach(function (b) {
      if (!b || typeof b.id !== "string") return;
      jobEntry(b);
      seen.add(b.id);
    });
    S.order = list.map(function (b) { return b && b.id; }).filter(function (id) { return seen.has(id); });
    S.jobs.forEach(function (j, id) {
      if (!seen.has(id)) {
        if (j.el) j.el.remove();
        S.jobs.delete(id);
      }
    });
    return true;
  }

  async function loadJob(j) {
    const r = await api("/api/job?id=" + encodeURIComponent(j.id), { timeout: 15000 });
    if (r.status === 404) {
      S.jobs.delete(j.id);
      S.order = S.order.filter(function (x) { return x !== j.id; });
      if (j.el) j.el.remove();
      return;
    }
    if (!r.ok) return;
    const v = r.data;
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

  // A job that has ended: its images join the results, its time the estimates.
  function settle(j, v) {
    const prompt = v.params && typeof v.params.prompt === "string" ? v.params.prompt : str(v.title);
    addResults(Array.isArray(v.results) ? v.results : [], prompt, num(v.created, 0), j.id);
    if (v.status === "done" && num(v.started, 0) && num(v.finished, 0))
      noteDuration(str(v.lane) || "cloud", j.id, v.finished - v.started);
    if (v.status === "done") historySoon();
  }

  function durations(lane) {
    const all = store(DURATIONS_KEY) || {};
    return Array.isArray(all[lane]) ? all[lane] : [];
  }

  function noteDuration(lane, id, seconds) {
    if (!(seconds > 0 && seconds < 7200)) return;
    const all = store(DURATIONS_KEY) || {};
    const list = (Array.isArray(all[lane]) ? all[lane] : []).filter(function (x) { return x && x.id !== id; });
    list.push({ id: id, s: seconds });
    all[lane] = list.slice(-10);
    store(DURATIONS_KEY, all);
  }

  // Time left for each job of a lane and for the lane as a whole, from the
  // mean of its recent job durations: the running jobs hold the slots, the
  // waiting list (with places of other accounts' jobs counted as one mean
  // each) fills them in order. Null when the lane has no history yet.
  function laneEstimate(lane, now) {
    const recent = durations(lane).slice(-5);
    if (!recent.length) return null;
    const mean = recent.reduce(function (a, x) { return a + num(x.s, 0); }, 0) / recent.length;
    const jobs = laneJobs(lane);
    const running = jobs.filter(function (j) { return j.brief.status === "running"; });
    const queued = jobs.filter(function (j) { return j.brief.status === "queued"; });
    const eta = new Map();
    const slots = [];
    running.forEach(function (j) {
      const left = Math.max(mean - elapsedOf(j, now), Math.min(5, mean * 0.1));
      eta.set(j.id, left);
      slots.push(left);
    });
    while (slots.length < (S.concurrency[lane] || 1)) slots.push(0);
    const byPlace = new Map();
    let last = 0;
    queued.forEach(function (j) {
      const p = Math.max(1, num(j.brief.queue_pos, 1));
      byPlace.set(p, j);
      last = Math.max(last, p);
    });
    let end = Math.max.apply(null, slots.concat([0]));
    for (let p = 1; p <= last; p++) {
      slots.sort(function (a, b) { return a - b; });
      const t = slots.shift() + mean;
      slots.push(t);
      if (byPlace.has(p)) {
        eta.set(byPlace.get(p).id, t);
        end = Math.max(end, t);
      }
    }
    return { eta: eta, total: end, running: running.length, queued: queued.length };
  }

  function laneJobs(lane) {
    return S.order.map(function (id) { return S.jobs.get(id); }).filter(function (j) {
      return j && j.brief.lane === lane;
    });
  }

  function elapsedOf(j, now) {
    const v = j.view;
    if (v && typeof v.elapsed === "number") return v.elapsed + (isActive(v.status) ? (now - j.viewAt) / 1000 : 0);
    return Math.max(0, now / 1000 - num(j.brief.created, now / 1000));
  }

  function jobElement(j) {
    const el = h("li", { class: "job", dataset: { id: j.id } });
    const parts = {
      badge: h("span", { class: "badge" }),
      title: h("span", { class: "job-title" }),
      meta: h("span", { class: "job-meta" }),
      eta: h("span", { class: "job-eta" }),
      bar: h("span", { class: "bar-fill" }),
      error: h("p", { class: "job-error" }),
      log: h("ol", { class: "job-log", "aria-label": "任务日志" }),
      cancel: h("button", { type: "button", class: "ghost small job-cancel", text: "取消" }),
      toggle: h("button", { type: "button", class: "ghost small job-toggle", text: "日志", "aria-expanded": "false" }),
      reuse: h("button", { type: "button", class: "ghost small job-reuse", text: "复用设置", hidden: true }),
    };
    parts.cancel.addEventListener("click", function () { cancelJob(j, parts.cancel); });
    parts.toggle.addEventListener("click", function () {
      j.expanded = !j.expanded;
      renderJob(j, Date.now());
      if (j.expanded && isActive(j.brief.status)) poll(0);
      else if (j.expanded && !j.view) loadJob(j).then(function () { renderJob(j, Date.now()); });
    });
    parts.reuse.addEventListener("click", function () { reuseJob(j); });
    el.append(
      h("div", { class: "job-head" }, parts.badge, parts.title),
      h("div", { class: "job-line" }, parts.meta, parts.eta),
      h("div", { class: "bar", "aria-hidden": "true" }, parts.bar),
      parts.error,
      h("div", { class: "job-actions" }, parts.cancel, parts.toggle, parts.reuse),
      parts.log);
    j.el = el;
    j.parts = parts;
    return el;
  }

  function renderJob(j, now, est) {
    const b = j.brief;
    const p = j.parts;
    const status = str(b.status);
    const total = Math.max(1, num(b.total, 1));
    const progress = Math.min(total, Math.max(0, num(b.progress, 0)));
    j.el.dataset.status = status;
    j.el.dataset.progress = String(progress);
    p.badge.textContent = STATUS_TEXT[status] || status;
    p.badge.className = "badge s-" + status;
    const prompt = j.view && j.view.params ? str(j.view.params.prompt) : "";
    p.title.textContent = str(b.title) || prompt || "任务 " + j.id.slice(0, 6);
    p.title.title = prompt || str(b.title);
    const bits = [LANE_TEXT[b.lane] || str(b.lane)];
    if (status === "queued" && num(b.queue_pos, 0) > 0) bits.push("排队第 " + b.queue_pos + " 位");
    bits.push(progress + " / " + total + " 张");
    if (status === "queued") bits.push("已等 " + fmtElapsed(elapsedOf(j, now)));
    else if (isActive(status) || j.view) bits.push("用时 " + fmtElapsed(elapsedOf(j, now)));
    if (j.view && j.view.cancel && isActive(status)) bits.push("已请求取消");
    p.meta.textContent = bits.join(" · ");
    const left = est && est.eta.get(j.id);
    p.eta.textContent = isActive(status) && typeof left === "number" ? "约 " + fmtDuration(left) : "";
    p.bar.style.width = (status === "done" ? 100 : (progress / total) * 100) + "%";
    const err = j.view && j.view.error ? str(j.view.error) : "";
    p.error.textContent = err;
    p.error.hidden = !err;
    p.cancel.hidden = !isActive(status) || !!(j.view && j.view.cancel);
    p.toggle.setAttribute("aria-expanded", String(j.expanded));
    p.toggle.textContent = j.expanded ? "收起日志" : "日志";
    p.reuse.hidden = !(j.view && j.view.params);
    p.log.hidden = !j.expanded;
    if (j.expanded) renderLog(p.log, j.view ? j.view.log : []);
  }

  function renderLog(box, log) {
    const lines = Array.isArray(log) ? log : [];
    const key = lines.length + ":" + (lines.length ? num(lines[lines.length - 1].t, 0) + str(lines[lines.length - 1].text) : "");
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

  function renderJobs() {
    const list = $("jobs-list");
    const now = Date.now();
    const est = { cloud: laneEstimate("cloud", now), local: laneEstimate("local", now) };
    let prev = null;
    S.order.forEach(function (id) {
      const j = S.jobs.get(id);
      if (!j) return;
      if (!j.el) jobElement(j);
      renderJob(j, now, est[j.brief.lane]);
      const want = prev ? prev.nextSibling : list.firstChild;
      if (want !== j.el) list.insertBefore(j.el, want);
      prev = j.el;
    });
    while (prev && prev.nextSibling) prev.nextSibling.remove();
    if (!prev) list.textContent = "";
    $("jobs-empty").hidden = S.order.length > 0;
    const lanes = [];
    ["cloud", "local"].forEach(function (lane) {
      const jobs = laneJobs(lane);
      const running = jobs.filter(function (j) { return j.brief.status === "running"; }).length;
      const queued = jobs.filter(function (j) { return j.brief.status === "queued"; }).length;
      if (!running && !queued) return;
      let text = LANE_TEXT[lane] + " 运行 " + running + (queued ? " · 排队 " + queued : "");
      if (est[lane]) text += " · 约 " + fmtDuration(est[lane].total) + "后完成";
      lanes.push(text);
    });
    $("lanes").textContent = lanes.join("｜");
  }

  async function cancelJob(j, button) {
    button.disabled = true;
    try {
      const r = await api("/api/job/cancel", { method: "POST", body: { job_id: j.id } });
      if (r.ok) {
        if (j.view) j.view.cancel = !!r.data.cancel;
        else j.view = null;
        j.brief.status = str(r.data.status) || j.brief.status;
        j.watch = true;
        toast(r.data.status === "running" ? "已请求取消：正在生成的这一张会做完" : "已请求取消");
        poll(0);
      } else if (r.status !== 401) {
        toast(str(r.data.error) || "取消失败（" + r.status + "）", { kind: "error" });
      }
    } catch (e) {
      toast("无法连接本地服务：" + e.message, { kind: "error" });
    } finally {
      button.disabled = false;
    }
  }

  function reuseJob(j) {
    const p = j.view && j.view.params;
    if (!p) return;
    if (typeof p.prompt === "string") setPrompt(p.prompt);
    selectIn($("tiers"), "tier", str(p.quality));
    selectIn($("sizes"), "size", str(p.size));
    selectIn($("ratios"), "ratio", str(p.ratio));
    selectIn($("counts"), "count", String(num(p.count, 1)));
    saveSettings();
    toast("已复用任务设置", { action: { label: "撤销提示词", run: undoPrompt } });
  }

  // One poll: the job list, then the job views of what runs, what is open
  // and what has just ended. The next poll comes soon while anything is
  // queued or running, and slowly when nothing is.
  async function tick() {
    S.polling = true;
    let ok = true;
    try {
      ok = await loadJobs();
      const want = [];
      S.order.forEach(function (id) {
        const j = S.jobs.get(id);
        if (!j) return;
        const status = j.brief.status;
        const looked = j.expanded || j.watch;
        if (status === "running" || (looked && (isActive(status) || !j.settled))) want.push(j);
      });
      await Promise.all(want.slice(0, 8).map(loadJob));
      setOffline(false);
    } catch (_) {
      ok = false;
      setOffline(true);
    }
    S.polling = false;
    renderJobs();
    const active = S.order.some(function (id) { const j = S.jobs.get(id); return j && isActive(j.brief.status); });
    poll(active ? POLL_MS : IDLE_MS);
    return ok;
  }

  function poll(delay) {
    clearTimeout(S.pollTimer);
    if (leaving) return;
    S.pollTimer = setTimeout(function () {
      if (S.polling) poll(100);
      else tick();
    }, delay);
  }

  // Results of the account's jobs that ended before this page was opened.
  async function loadEarlierResults() {
    const done = S.order.map(function (id) { return S.jobs.get(id); })
      .filter(function (j) { return j && (j.brief.status === "done" || j.brief.status === "cancelled") && !j.settled; })
      .slice(0, 12);
    for (let i = 0; i < done.length; i += 4) await Promise.all(done.slice(i, i + 4).map(loadJob));
    renderJobs();
  }

  // -- results

  function addResults(list, prompt, created, jobId) {
    let added = false;
    list.forEach(function (rec, n) {
      const url = fileUrl(rec);
      if (!url || typeof rec.id !== "string" || S.results.some(function (x) { return x.id === rec.id; })) return;
      S.results.push({
        id: rec.id, url: url, w: num(rec.w, 0), h: num(rec.h, 0), prompt: prompt, created: created, n: n, job: jobId,
      });
      added = true;
    });
    if (!added) return;
    S.results.sort(function (a, b) { return b.created - a.created || a.n - b.n; });
    renderResults();
  }

  function resultElement(r) {
    const img = h("img", {
      src: r.url, alt: r.prompt ? "结果：" + prefix(r.prompt, 60) : "结果图", loading: "lazy", decoding: "async", draggable: true,
    });
    img.addEventListener("dragstart", function (ev) {
      ev.dataTransfer.setData("application/x-lumaro-file", r.id);
      ev.dataTransfer.effectAllowed = "copy";
    });
    return h("li", { class: "result", dataset: { id: r.id } },
      h("button", {
        type: "button", class: "result-open", "aria-label": "查看大图" + (r.w ? "（" + r.w + "×" + r.h + "）" : ""),
        onclick: function () { openViewer(S.results, S.results.indexOf(r)); },
      }, img, r.w ? h("span", { class: "result-size", text: r.w + "×" + r.h }) : null),
      h("div", { class: "result-bar" },
        h("button", { type: "button", class: "ghost small", text: "用作参考", onclick: function () { addRefById(r.id); } }),
        h("a", { class: "button ghost small", href: r.url + "?dl=1", download: r.id, text: "下载" }),
        h("button", {
          type: "button", class: "ghost small", text: "复制提示词", onclick: function () { copyText(r.prompt); },
        })));
  }

  function renderResults() {
    const grid = $("results-grid");
    let prev = null;
    S.results.forEach(function (r) {
      let el = S.resultEls.get(r.id);
      if (!el) {
        el = resultElement(r);
        S.resultEls.set(r.id, el);
      }
      const want = prev ? prev.nextSibling : grid.firstChild;
      if (want !== el) grid.insertBefore(el, want);
      prev = el;
    });
    $("results-empty").hidden = S.results.length > 0;
    $("results-count").textContent = S.results.length ? S.results.length + " 张" : "";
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

  // -- the viewer

  function openViewer(list, index) {
    if (!list.length || index < 0) return;
    S.viewer = { list: list.slice(), index: index, back: document.activeElement };
    $("viewer").hidden = false;
    document.body.classList.add("viewing");
    showViewer();
    $("viewer-close").focus();
  }

  function showViewer() {
    const v = S.viewer;
    const r = v.list[v.index];
    const img = $("viewer-img");
    img.src = r.url;
    img.alt = r.prompt ? prefix(r.prompt, 120) : "大图";
    $("viewer-title").textContent = r.w ? r.w + " × " + r.h : "大图";
    $("viewer-pos").textContent = v.index + 1 + " / " + v.list.length;
    $("viewer-download").href = r.url + "?dl=1";
    $("viewer-download").setAttribute("download", r.id);
    $("viewer-prompt").textContent = r.prompt || "";
    $("viewer-prev").disabled = v.index === 0;
    $("viewer-next").disabled = v.index === v.list.length - 1;
  }

  function stepViewer(d) {
    const v = S.viewer;
    if (!v) return;
    const i = v.index + d;
    if (i < 0 || i >= v.list.length) return;
    v.index = i;
    showViewer();
  }

  function closeViewer() {
    const v = S.viewer;
    if (!v) return;
    S.viewer = null;
    $("viewer").hidden = true;
    $("viewer-img").removeAttribute("src");
    document.body.classList.remove("viewing");
    if (v.back && document.contains(v.back)) v.back.focus();
  }

  function setupViewer() {
    $("viewer-close").addEventListener("click", closeViewer);
    $("viewer-prev").addEventListener("click", function () { stepViewer(-1); });
    $("viewer-next").addEventListener("click", function () { stepViewer(1); });
    $("viewer-ref").addEventListener("click", function () { if (S.viewer) addRefById(S.viewer.list[S.viewer.index].id); });
    $("viewer-copy").addEventListener("click", function () {
      if (S.viewer) copyText(S.viewer.list[S.viewer.index].prompt || "");
    });
    $("viewer").addEventListener("click", function (ev) {
      if (ev.target.classList.contains("viewer-stage")) closeViewer();
    });
    $("viewer").addEventListener("keydown", function (ev) {
      if (ev.key === "Escape") {
        ev.preventDefault();
        closeViewer();
      } else if (ev.key === "ArrowLeft") {
        ev.preventDefault();
        stepViewer(-1);
      } else if (ev.key === "ArrowRight") {
        ev.preventDefault();
        stepViewer(1);
      } else if (ev.key === "Tab") {
        // focus stays inside the dialog
        const items = Array.from($("viewer").querySelectorAll("button:not([disabled]), a[href]"));
        const i = items.indexOf(document.activeElement);
        const j = ev.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i + 1) % items.length;
        ev.preventDefault();
        items[j].focus();
      }
    });
  }

  // -- history

  function historyImages(rec) {
    const prompt = str(rec.prompt);
    return (Array.isArray(rec.results) ? rec.results : []).map(function (x) {
      const url = fileUrl(x);
      return url && typeof x.id === "string" ? { id: x.id, url: url, w: num(x.w, 0), h: num(x.h, 0), prompt: prompt } : null;
    }).filter(Boolean);
  }

  function historyElement(rec) {
    const images = historyImages(rec);
    const meta = [str(rec.time), tierLabel(str(rec.quality)), str(rec.size), str(rec.ratio), str(rec.mode)].filter(Boolean);
    const refs = Array.isArray(rec.refs) ? rec.refs.length : 0;
    if (refs) meta.push(refs + " 张参考图");
    const el = h("li", { class: "hist" },
      h("div", { class: "hist-thumbs" }, images.slice(0, 4).map(function (img, i) {
        return h("button", {
          type: "button", class: "thumb", "aria-label": "查看第 " + (i + 1) + " 张",
          onclick: function () { openViewer(images, i); },
        }, h("img", { src: img.url, alt: "", loading: "lazy", decoding: "async", width: 56, height: 56 }));
      })),
      h("button", {
        type: "button", class: "hist-main", title: "恢复这次的提示词和设置", onclick: function () { restoreRecord(rec); },
      },
        h("span", { class: "hist-prompt", text: str(rec.prompt) }),
        h("span", { class: "hist-meta", text: meta.join(" · ") })));
    el.dataset.search = str(rec.prompt).toLowerCase();
    return el;
  }

  const HISTORY_FIRST = 24; // entries drawn at once: more than a screenful
  const HISTORY_CHUNK = 40; // then this many a frame, so no frame grows long
  let historyDraw = 0;

  // Draws the history: the first screenful now, the rest over the next
  // frames. A newer drawing stops an older one that is still under way.
  function renderHistory() {
    const draw = ++historyDraw;
    const list = $("history-list");
    const q = historyQuery();
    list.textContent = "";
    let at = 0;
    const append = function (n) {
      const frag = document.createDocumentFragment();
      const end = Math.min(S.history.length, at + n);
      for (; at < end; at++) {
        const el = historyElement(S.history[at]);
        el.hidden = !!q && !el.dataset.search.includes(q);
        frag.append(el);
      }
      list.append(frag);
    };
    append(HISTORY_FIRST);
    const more = function () {
      if (draw !== historyDraw) return;
      append(HISTORY_CHUNK);
      if (at < S.history.length) requestAnimationFrame(function () { setTimeout(more, 0); });
      else list.dataset.complete = "true";
    };
    delete list.dataset.complete;
    if (at < S.history.length) requestAnimationFrame(function () { setTimeout(more, 0); });
    else list.dataset.complete = "true";
    $("history-empty").hidden = S.history.length > 0;
    $("history-more").hidden = !(S.history.length >= S.historyLimit && S.historyLimit < 500);
    historyCount(q);
  }

  function historyQuery() {
    return $("history-search").value.trim().toLowerCase();
  }

  function historyCount(q) {
    const total = S.history.length;
    const shown = q ? S.history.filter(function (r) { return str(r.prompt).toLowerCase().includes(q); }).length : total;
    $("history-count").textContent = q ? shown + " / " + total + " 条" : total ? total + " 条" : "";
  }

  function filterHistory() {
    const q = historyQuery();
    Array.from($("history-list").children).forEach(function (el) {
      el.hidden = !!q && !el.dataset.search.includes(q);
    });
    historyCount(q);
  }

  async function loadHistory(later) {
    const r = await api("/api/history?limit=" + S.historyLimit, { timeout: 15000, early: later });
    if (!r.ok) return false;
    S.history = (Array.isArray(r.data.items) ? r.data.items : []).filter(function (x) { return x && typeof x === "object"; });
    if (!later) renderHistory();
    return true;
  }

  let historyTimer = null;
  function historySoon() {
    clearTimeout(historyTimer);
    historyTimer = setTimeout(function () { loadHistory().catch(function () {}); }, 300);
  }

  function restoreRecord(rec) {
    setPrompt(str(rec.prompt));
    const restored = [];
    if (selectIn($("tiers"), "tier", str(rec.quality))) restored.push(tierLabel(S.tier));
    if (selectIn($("sizes"), "size", str(rec.size))) restored.push(S.size);
    if (selectIn($("ratios"), "ratio", str(rec.ratio) || "1:1")) restored.push(S.ratio);
    S.refs = refsFromRecord(rec.refs);
    renderRefs();
    saveSettings();
    $("polish-compare").hidden = true;
    const what = ["提示词"].concat(restored).join("、") + (S.refs.length ? "、" + S.refs.length + " 张参考图" : "");
    toast("已恢复：" + what, { action: { label: "撤销提示词", run: undoPrompt } });
    $("prompt").focus();
  }

  function setupHistory() {
    let t = null;
    $("history-search").addEventListener("input", function () {
      clearTimeout(t);
      t = setTimeout(filterHistory, 80);
    });
    $("history-more").addEventListener("click", function () {
      S.historyLimit = 500;
      loadHistory().catch(function () {});
    });
  }

  // -- the channel and the service

  function setChannel(state, text) {
    const box = $("channel");
    box.dataset.state = state;
    $("channel-text").textContent = text;
    $("channel-reconnect").hidden = state === "ok" || state === "unknown";
  }

  function setOffline(off) {
    if (off === S.offline) return;
    S.offline = off;
    if (off) setChannel("error", "本地服务无响应");
    else checkChannel();
  }

  async function checkChannel() {
    try {
      const r = await api("/api/channel", { timeout: 15000 });
      if (r.ok && r.data.connected) setChannel("ok", "生成通道已连接");
      else if (r.ok) setChannel("error", "生成通道未连接");
    } catch (_) {
      setChannel("error", "本地服务无响应");
    }
  }

  async function reconnect() {
    const button = $("channel-reconnect");
    button.disabled = true;
    setChannel("busy", "正在重新连接…");
    try {
      const r = await api("/api/channel/reconnect", { method: "POST", body: {} });
      if (r.ok && r.data.connected) {
        setChannel("ok", "生成通道已连接");
      } else if (r.status !== 401) {
        setChannel("error", "生成通道未连接");
        toast(str(r.data.error) || "重新连接失败（" + r.status + "）", { kind: "error" });
      }
    } catch (e) {
      setChannel("error", "本地服务无响应");
    } finally {
      button.disabled = false;
    }
  }

  async function openFolder() {
    try {
      const r = await api("/api/open-folder", { method: "POST", body: {} });
      if (r.ok) toast("已打开输出目录");
      else if (r.status !== 401) toast(str(r.data.error) || "无法打开输出目录（" + r.status + "）", { kind: "error" });
    } catch (e) {
      toast("无法连接本地服务：" + e.message, { kind: "error" });
    }
  }

  // -- start

  async function loadConfig() {
    const r = await api("/api/config", { timeout: 15000, early: true });
    if (!r.ok) return false;
    const c = r.data;
    applyProduct(c.product);
    $("ops-link").hidden = !(c.product && c.product.ops_mode === true);
    const saved = store(SETTINGS_KEY) || {};
    S.tier = str((c.product && c.product.default_quality) || "low");
    renderPresets(c.presets);
    renderTiers(c);
    renderOptions(c);
    selectIn($("tiers"), "tier", S.tier) || selectIn($("tiers"), "tier", S.tiers[0] ? S.tiers[0].id : "");
    if (saved.tier) selectIn($("tiers"), "tier", saved.tier);
    selectIn($("sizes"), "size", saved.size || S.size) || selectIn($("sizes"), "size", "1K");
    selectIn($("ratios"), "ratio", saved.ratio || S.ratio) || selectIn($("ratios"), "ratio", "1:1");
    selectIn($("counts"), "count", String(saved.count || S.count));
    if (typeof c.output_dir === "string") $("open-folder").title = c.output_dir;
    return true;
  }

  function workbenchPage() {
    shell();
    if (PAGE !== "workbench") {
      // A page with the top bar only: the product's names are all it needs.
      showProduct().catch(function () {});
      return;
    }
    setupPrompt();
    setupDrop();
    setupViewer();
    setupHistory();
    ["tiers", "sizes", "ratios", "counts"].forEach(function (id) {
      bindGroup($(id), { tiers: "tier", sizes: "size", ratios: "ratio", counts: "count" }[id]);
    });
    renderRefs();
    $("compose-form").addEventListener("submit", function (ev) {
      ev.preventDefault();
      generate();
    });
    document.addEventListener("keydown", function (ev) {
      if ((ev.ctrlKey || ev.metaKey) && ev.key === "Enter" && !S.viewer) {
        ev.preventDefault();
        generate();
      }
    });
    $("channel-reconnect").addEventListener("click", reconnect);
    $("open-folder").addEventListener("click", openFolder);
    document.addEventListener("visibilitychange", function () { if (!document.hidden) poll(0); });

    // Configuration, jobs and history at once; the page counts as ready
    // when all three are on screen.
    const config = loadConfig();
    const jobs = loadJobs(true);
    const history = loadHistory(true); // drawn once the tiers' names are known
    Promise.all([config, jobs, history]).then(function () {
      renderJobs();
      renderHistory();
      performance.mark("lumaro:ready");
      document.body.dataset.ready = "true";
      const active = S.order.some(function (id) { return isActive(S.jobs.get(id).brief.status); });
      poll(active ? 0 : IDLE_MS);
      loadEarlierResults().catch(function () {});
    }).catch(function () {
      setOffline(true);
      poll(POLL_MS);
    });
    checkChannel();
    setInterval(function () { if (!S.offline) checkChannel(); }, CHANNEL_MS);
  }

  window.Lumaro = { api: api, loginPage: loginPage, workbenchPage: workbenchPage };
})();

// ==== operations page ====
// The operations page: the key list and its reload, the relay with its start
// and stop, the inspection of the servers and the account service's health.
// Self-contained: it runs only on the page whose body says data-page="ops",
// and whatever comes from an answer reaches the page as text only.
(function () {
  "use strict";

  const RELAY_POLL_ACTIVE_MS = 5000;
  const RELAY_POLL_IDLE_MS = 20000;

  class OpsError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // Only a path of this origin is followed: "/login", never "//host" or a URL.
  function localPath(next) {
    return typeof next === "string" && /^\/(?![\/\\])/.test(next);
  }

  // One JSON call. An answer that ends or demands a login sends the page on
  // to its `next`; any other failure is an OpsError with the service's words.
  async function call(path, body) {
    const init = { method: "GET", credentials: "same-origin", headers: { Accept: "application/json" } };
    if (body !== undefined) {
      init.method = "POST";
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      throw new OpsError(0, "无法连接本地服务：" + e.message);
    }
    let data = null;
    try {
      data = await res.json();
    } catch (_) {
      data = null;
    }
    if (res.status === 401 && data && localPath(data.next)) {
      location.assign(data.next);
      throw new OpsError(401, "登录已失效，正在前往登录页…");
    }
    if (!res.ok) {
      const why = data && typeof data.error === "string" && data.error ? data.error : "请求失败（HTTP " + res.status + "）";
      throw new OpsError(res.status, why);
    }
    if (!data || typeof data !== "object" || Array.isArray(data)) throw new OpsError(res.status, "服务返回了无法解析的内容");
    return data;
  }

  // ------------------------------------------------------------ formatting

  const $ = (id) => document.getElementById(id);
  const text = (v) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));
  const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const list = (v) => (Array.isArray(v) ? v : []);
  const record = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

  // el("td", { class: "x" }, "text", child): strings become text nodes.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === "class") node.className = v;
      else if (k === "tone") node.dataset.tone = v;
      else node.setAttribute(k, v === true ? "" : String(v));
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(text(c)));
    }
    return node;
  }

  function badge(node, tone, label) {
    node.dataset.tone = tone;
    node.textContent = label;
  }

  function bytes(n) {
    n = num(n) || 0;
    const units = ["B", "KB", "MB", "GB", "TB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      ++i;
    }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(n < 10 ? 2 : 1)) + " " + units[i];
  }

  function duration(s) {
    s = Math.max(0, Math.floor(num(s) || 0));
    const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
    const parts = [];
    if (d) parts.push(d + " 天");
    if (d || h) parts.push(h + " 小时");
    if (d || h || m) parts.push(m + " 分");
    parts.push((s % 60) + " 秒");
    return parts.join(" ");
  }

  function localTime(epoch) {
    const t = num(epoch);
    if (t === null) return "";
    const d = new Date(t * 1000);
    const p = (x) => String(x).padStart(2, "0");
    return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " +
      p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
  }

  function say(node, message, tone) {
    node.textContent = message || "";
    if (tone) node.dataset.tone = tone;
    else delete node.dataset.tone;
  }

  // ------------------------------------------------------------------ keys

  function keyState(k) {
    if (k.dead) return ["bad", "已失效"];
    const cooling = num(k.cooling) || 0;
    if (cooling > 0) return ["warn", "冷却中 " + cooling.toFixed(1) + " 秒"];
    if (!k.enabled) return ["idle", "未使用"];
    return ["ok", "可用"];
  }

  let keysTimer = 0;

  function showKeys(data) {
    const keys = list(data.keys).map(record);
    const live = num(data.live);
    const body = $("keys-body");
    body.replaceChildren();
    if (!keys.length) {
      const why = live ? "当前为网关模式：生成请求经 Tavrel 网关发出，不使用本地密钥。" : "密钥文件中没有密钥。";
      body.append(el("tr", {}, el("td", { colspan: 9, class: "ops-empty" }, why)));
    }
    let soonest = Infinity;
    keys.forEach((k, i) => {
      const [tone, state] = keyState(k);
      const cooling = num(k.cooling) || 0;
      if (cooling > 0 && !k.dead) soonest = Math.min(soonest, cooling);
      const error = text(k.last_error);
      body.append(el("tr", { class: k.enabled && !k.dead ? null : "is-off" },
        el("td", {}, "通道 " + (i + 1)),
        el("td", { class: "ops-mono" }, text(k.mask)),
        el("td", {}, k.enabled ? "是" : "否"),
        el("td", {}, el("span", { class: "ops-badge", tone }, state)),
        el("td", { class: "ops-num" }, num(k.ok) || 0),
        el("td", { class: "ops-num" }, num(k.busy) || 0),
        el("td", { class: "ops-num" }, num(k.fail) || 0),
        el("td", {}, text(k.note)),
        el("td", { class: "ops-wrap", title: error || null }, error || "—")));
    });
    $("keys-summary").textContent = keys.length ? "可用 " + (live ?? 0) + " / 共 " + keys.length : "";
    // Cooling keys come back on their own: look again when the first is due.
    clearTimeout(keysTimer);
    if (soonest !== Infinity) keysTimer = setTimeout(() => loadKeys(false), Math.min(soonest, 15) * 1000 + 300);
  }

  async function loadKeys(reload) {
    const buttons = [$("keys-refresh"), $("keys-reload")];
    const message = $("keys-message");
    buttons.forEach((b) => (b.disabled = true));
    if (reload) say(message, "正在重新读取密钥文件…");
    try {
      showKeys(reload ? await call("/api/reload-keys", {}) : await call("/api/keys"));
      say(message, reload ? "已重新读取密钥文件，计数已清零。" : "", reload ? "ok" : null);
    } catch (e) {
      say(message, (reload ? "重新读取失败，仍在使用原有密钥：" : "读取密钥列表失败：") + e.message, "bad");
    } finally {
      buttons.forEach((b) => (b.disabled = false));
    }
  }

  // ----------------------------------------------------------------- relay

  let servers = [];          // the configured servers, from /api/servers/list
  let relay = null;          // the last relay status record
  let relayAt = 0;           // when it arrived (ms), for the ticking uptime
  let relayBusy = false;     // a start or stop is in flight
  let relayTimer = 0;

  function relayTone(r) {
    if (!r.active) return ["idle", "已停止"];
    return r.ssh_alive ? ["ok", "运行中"] : ["warn", "链路中断"];
  }

  function tickUptime() {
    if (!relay || !relay.active) return;
    const s = (num(relay.uptime_s) || 0) + (Date.now() - relayAt) / 1000;
    $("relay-uptime").textContent = duration(s);
  }

  function showRelay(r) {
    relay = r;
    relayAt = Date.now();
    const [tone, label] = relayTone(r);
    badge($("relay-badge"), tone, label);
    const name = text(r.server_name) || text(r.server);
    $("relay-server-name").replaceChildren(name || "—", r.host && name ? el("span", { class: "ops-sub" }, text(r.host)) : "");
    $("relay-port").textContent = r.active && num(r.port) !== null ? String(r.port) : "—";
    $("relay-uptime").textContent = r.active ? duration(r.uptime_s) : "—";
    $("relay-uptime").title = r.active && num(r.since) !== null ? "启动于 " + localTime(r.since) : "";
    $("relay-ssh").textContent = r.active ? (r.ssh_alive ? "已连接" : "已断开，下一个连接会重连") : "—";
    const stats = record(r.stats);
    $("relay-conn").textContent = String(num(stats.conn) || 0);
    $("relay-up").textContent = bytes(stats.up);
    $("relay-down").textContent = bytes(stats.down);
    const last = $("relay-last-error");
    last.hidden = !text(r.last_error);
    last.textContent = text(r.last_error) ? "最近错误：" + text(r.last_error) : "";
    updateRelayControls();
    scheduleRelay();
  }

  function updateRelayControls() {
    const select = $("relay-server");
    const usable = select.selectedOptions[0] && !select.selectedOptions[0].disabled && select.value;
    select.disabled = relayBusy || !servers.length;
    $("relay-start").disabled = relayBusy || !usable;
    $("relay-start").textContent = relay && relay.active ? "切换出口并重启" : "启动中转";
    $("relay-stop").disabled = relayBusy || !(relay && relay.active);
  }

  function scheduleRelay() {
    clearTimeout(relayTimer);
    relayTimer = setTimeout(pollRelay, relay && relay.active ? RELAY_POLL_ACTIVE_MS : RELAY_POLL_IDLE_MS);
  }

  async function pollRelay() {
    if (document.hidden || relayBusy) return scheduleRelay();
    try {
      showRelay(await call("/api/relay/status"));
    } catch (e) {
      say($("relay-message"), "读取中转状态失败：" + e.message, "bad");
      scheduleRelay();
    }
  }

  function fillServerPicker() {
    const select = $("relay-server");
    const keep = select.value || (relay && text(relay.server)) || "";
    select.replaceChildren();
    for (const s of servers) {
      const why = !s.ssh ? "不支持 SSH 中转" : !s.has_key ? "未配置私钥" : "";
      const label = text(s.name || s.id) + "（" + text(s.host) + "）" + (why ? " · " + why : "");
      select.append(el("option", { value: text(s.id), disabled: !!why }, label));
    }
    if (!servers.length) select.append(el("option", { value: "" }, "没有配置服务器"));
    const usable = [...select.options].filter((o) => !o.disabled && o.value);
    const pick = usable.find((o) => o.value === keep) || usable.find((o) => o.value === "backend") || usable[0];
    if (pick) select.value = pick.value;
    updateRelayControls();
  }

  async function relayAction(path, body, busyText, doneText) {
    const message = $("relay-message");
    relayBusy = true;
    updateRelayControls();
    say(message, busyText);
    try {
      const r = await call(path, body);
      relayBusy = false;
      showRelay(r);
      say(message, doneText(r), "ok");
    } catch (e) {
      relayBusy = false;
      say(message, e.message, "bad");
      // A failed start leaves the relay stopped: show what it is now.
      pollRelay();
    }
  }

  function startRelay(ev) {
    ev.preventDefault();
    const id = $("relay-server").value;
    if (!id) return;
    relayAction("/api/relay/on", { server: id }, "正在连接出口服务器…",
      (r) => "中转已启动，本地端口 " + text(r.port) + "。");
  }

  function stopRelay() {
    relayAction("/api/relay/off", {}, "正在停止中转…", () => "中转已停止。");
  }

  // --------------------------------------------------------------- servers

  const FACTS = [
    ["hostname", "主机名"], ["uptime", "运行时间"], ["load", "负载"], ["cpus", "处理器"],
    ["mem_used_pct", "内存"], ["disk_used_pct", "磁盘"], ["kernel", "内核"], ["release", "当前版本"],
  ];
  const SHOWN_WITH = ["mem_total_gb", "disk_total_gb"];

  // "42% · 共 15.5 GB" over a bar that fills to the share used.
  function meter(pct, total, unit) {
    const p = Math.max(0, Math.min(100, Number(pct) || 0));
    const tone = p >= 90 ? "bad" : p >= 75 ? "warn" : "ok";
    const bar = el("span", { class: "ops-meter", tone, "aria-hidden": "true" }, el("span"));
    bar.firstChild.style.width = p + "%";
    return el("span", { class: "ops-meter-line" }, text(pct) + "%" + (total ? " · 共 " + text(total) + " " + unit : ""), bar);
  }

  function factValue(key, facts) {
    const v = text(facts[key]);
    if (key === "mem_used_pct") return meter(v, text(facts.mem_total_gb), "GB");
    if (key === "disk_used_pct") return meter(v, text(facts.disk_total_gb), "GB");
    if (key === "release") return v || "（无法解析）";
    return v;
  }

  function healthLine(h) {
    h = record(h);
    const ms = num(h.latency_ms) !== null ? " · " + h.latency_ms + " ms" : "";
    if (h.ok) return ["ok", "正常 · HTTP " + text(h.status) + ms];
    if (num(h.status)) return ["warn", "异常 · HTTP " + text(h.status) + ms];
    return ["bad", "失败" + ms + (h.error ? " · " + text(h.error) : "")];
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
    const card = el("article", { class: "ops-card ops-server", "aria-label": text(s.name || s.id), "data-server": text(s.id) });
    card.append(el("div", { class: "ops-card-head" },
      el("h3", {}, text(s.name || s.id)),
      el("span", { class: "ops-badge", tone }, label)));
    const where = [text(s.user) ? text(s.user) + "@" + text(s.host) : text(s.host)];
    if (s.ssh !== undefined) where.push(s.ssh ? "SSH" : "仅 HTTP");
    if (num(s.latency_ms) !== null) where.push("耗时 " + s.latency_ms + " ms");
    card.append(el("p", { class: "ops-where" }, el("span", { class: "ops-mono" }, text(s.id)), " · " + where.join(" · ")));
    if (text(s.error)) card.append(el("p", { class: "ops-error" }, text(s.error)));

    const facts = record(s.facts);
    const known = FACTS.map(([k]) => k).concat(SHOWN_WITH);
    const rows = FACTS.filter(([k]) => k in facts)
      .concat(Object.keys(facts).filter((k) => !known.includes(k)).map((k) => [k, k]));
    if (rows.length) {
      card.append(el("dl", { class: "ops-facts" }, ...rows.map(([k, name]) =>
        el("div", { "data-fact": k }, el("dt", {}, name), el("dd", {}, factValue(k, facts))))));
    }
    const services = Object.entries(record(s.services));
    if (services.length) {
      card.append(el("ul", { class: "ops-services", "aria-label": "服务状态" }, ...services.map(([unit, state]) =>
        el("li", { class: "ops-badge", tone: serviceTone(text(state)), "data-unit": unit }, unit + "：" + text(state)))));
    }
    if (s.health !== undefined) {
      const h = record(s.health);
      const [htone, hline] = healthLine(h);
      card.append(el("p", { class: "ops-health" }, "健康检查：", el("span", { class: "ops-badge", tone: htone }, hline)));
      if (text(h.body)) card.append(el("pre", { class: "ops-body" }, text(h.body)));
    }
    return card;
  }

  function placeholderCard(s) {
    return el("article", { class: "ops-card ops-server is-pending", "data-server": text(s.id) },
      el("div", { class: "ops-card-head" }, el("h3", {}, text(s.name || s.id)), el("span", { class: "ops-badge", tone: "idle" }, "巡检中…")),
      el("p", { class: "ops-where" }, el("span", { class: "ops-mono" }, text(s.id)), " · " + text(s.host)));
  }

  // The badge shows the worse of the two checks: the login interface the
  // workbench uses, and the health endpoint the inspection calls.
  const accountTones = { login: null, health: null };
  const TONE_RANK = { ok: 0, warn: 1, bad: 2 };

  function accountTone(which, tone) {
    accountTones[which] = tone;
    const known = Object.values(accountTones).filter((t) => t);
    const worst = known.reduce((a, b) => (TONE_RANK[b] > TONE_RANK[a] ? b : a), "ok");
    badge($("account-badge"), worst, worst === "ok" ? "正常" : worst === "warn" ? "异常" : "不可用");
  }

  function showAccountHealth(h) {
    const [tone, line] = healthLine(h);
    $("account-health").textContent = line;
    const detail = $("account-detail");
    detail.hidden = !text(record(h).body);
    detail.textContent = text(record(h).body);
    accountTone("health", tone);
  }

  let inspecting = false;
  let inspected = false;  // a grid of real results is on the page

  async function inspect() {
    if (inspecting) return;
    inspecting = true;
    const grid = $("servers-grid");
    const progress = $("servers-progress");
    const progressText = $("servers-progress-text");
    const button = $("servers-refresh");
    const started = Date.now();
    const count = servers.length;
    const tick = () => {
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
    if (!inspected && !grid.children.length) grid.replaceChildren(...servers.map(placeholderCard));
    say($("servers-message"), "");
    try {
      const data = await call("/api/servers/status");
      const found = list(data.servers);
      grid.replaceChildren(...found.map(serverCard));
      if (!found.length) grid.append(el("p", { class: "ops-empty" }, "没有配置服务器。"));
      inspected = true;
      $("servers-checked").textContent = text(data.checked_at) ? "巡检于 " + text(data.checked_at) : "";
      if (data.account !== undefined) showAccountHealth(data.account);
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

  // ---------------------------------------------------------------- start

  async function loadHeader() {
    try {
      const product = await call("/api/product");
      document.querySelectorAll("[data-product]").forEach((node) => {
        const v = product[node.dataset.product];
        if (typeof v === "string" && v) node.textContent = v;
      });
      if (typeof product.name === "string" && product.name) document.title = "运维 · " + product.name;
    } catch (_) {
      // the built-in names stay
    }
    try {
      const session = await call("/api/tvl/session");
      if (session.authenticated === false) location.assign("/login");
      else $("ops-who").textContent = text(session.email);
    } catch (_) {
      // the calls below say what is wrong
    }
  }

  async function loadAccountLogin() {
    const node = $("account-login");
    try {
      const h = await call("/api/tvl/health");
      if (h.status === "error") {
        node.textContent = "不可用：" + text(h.error);
        accountTone("login", "bad");
      } else {
        node.replaceChildren("正常", text(h.base) ? el("span", { class: "ops-sub ops-mono" }, text(h.base)) : "");
        accountTone("login", "ok");
      }
    } catch (e) {
      node.textContent = "检查失败：" + e.message;
      accountTone("login", "bad");
    }
  }

  async function loadServers() {
    try {
      servers = list((await call("/api/servers/list")).servers).map(record);
    } catch (e) {
      servers = [];
      say($("relay-message"), "读取服务器列表失败：" + e.message, "bad");
    }
    fillServerPicker();
  }

  function init() {
    if (!document.body || document.body.dataset.page !== "ops") return;
    $("relay-form").addEventListener("submit", startRelay);
    $("relay-stop").addEventListener("click", stopRelay);
    $("relay-server").addEventListener("change", updateRelayControls);
    $("keys-refresh").addEventListener("click", () => loadKeys(false));
    $("keys-reload").addEventListener("click", () => loadKeys(true));
    $("servers-refresh").addEventListener("click", inspect);
    setInterval(tickUptime, 1000);
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) pollRelay();
    });
    loadHeader();
    loadAccountLogin();
    loadKeys(false);
    pollRelay();
    loadServers().then(inspect);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
