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
