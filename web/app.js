// Shared script of the pages. Talks to the service only through its JSON API.
(function () {
  "use strict";

  async function api(path, options) {
    const init = Object.assign({ credentials: "same-origin", headers: {} }, options || {});
    if (init.body !== undefined && typeof init.body !== "string") {
      init.body = JSON.stringify(init.body);
      init.headers["Content-Type"] = "application/json";
    }
    const res = await fetch(path, init);
    let data = {};
    try {
      data = await res.json();
    } catch (_) {
      data = {};
    }
    if (res.status === 401 && data.next && !location.pathname.startsWith("/login")) {
      location.href = data.next;
    }
    return { status: res.status, ok: res.ok, data: data };
  }

  async function showProduct() {
    const r = await api("/api/product");
    if (!r.ok) return r.data;
    document.querySelectorAll("[data-product]").forEach(function (el) {
      const value = r.data[el.dataset.product];
      if (typeof value === "string" && value) el.textContent = value;
    });
    if (r.data.vendor && r.data.name) {
      const page = document.title.includes("·") ? document.title.split("·")[0].trim() + " · " : "";
      document.title = page + r.data.name;
    }
    return r.data;
  }

  function loginPage() {
    showProduct();
    const form = document.getElementById("login-form");
    const error = document.getElementById("login-error");
    const button = document.getElementById("login-button");
    const status = document.getElementById("service-status");

    api("/api/tvl/session").then(function (r) {
      if (r.ok && r.data.authenticated) location.href = "/";
      else if (r.ok && r.data.last_email) document.getElementById("email").value = r.data.last_email;
    });
    api("/api/tvl/health").then(function (r) {
      if (r.ok && r.data.status === "error") status.textContent = "账户服务暂不可用：" + (r.data.error || "");
    });

    form.addEventListener("submit", async function (ev) {
      ev.preventDefault();
      error.hidden = true;
      button.disabled = true;
      button.textContent = "登录中…";
      try {
        const r = await api("/api/tvl/login", {
          method: "POST",
          body: {
            email: document.getElementById("email").value,
            password: document.getElementById("password").value,
            remember: document.getElementById("remember").checked,
          },
        });
        if (r.ok) {
          location.href = r.data.next || "/";
          return;
        }
        error.textContent = r.status === 404 ? "登录服务尚未就绪" : r.data.error || "登录失败（" + r.status + "）";
        error.hidden = false;
      } catch (e) {
        error.textContent = "无法连接本地服务：" + e.message;
        error.hidden = false;
      } finally {
        button.disabled = false;
        button.textContent = "登录";
      }
    });
  }

  function workbenchPage() {
    showProduct();
    api("/api/tvl/session").then(function (r) {
      if (r.ok && r.data.authenticated) document.getElementById("who").textContent = r.data.email || "";
      else if (r.ok) location.href = "/login";
    });
    const logout = document.getElementById("logout");
    if (logout) {
      logout.addEventListener("click", async function () {
        const r = await api("/api/tvl/logout", { method: "POST", body: {} });
        location.href = (r.data && r.data.next) || "/login";
      });
    }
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
