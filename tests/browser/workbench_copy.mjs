// What a browser test runs: the system chromium, a copy of the workbench in
// a temporary root and the sandbox's account service, each child process
// with its output kept; stopAll() stops them at the end.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const WAIT_MS = 10000;
export const CHROMIUM = process.env.OVRIN_TEST_CHROMIUM || "/usr/bin/chromium";
export const PASSWORD = "lumaro-demo";

const running = new Set();
const tempDirs = [];

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

// A child whose output is kept; `ready` resolves with the first match of
// `pattern` on its standard output, and rejects when it exits before that.
export function startProcess(argv, { env = {}, cwd, pattern }) {
  const child = spawn(argv[0], argv.slice(1), {
    cwd,
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const proc = { child, out: "", err: "", exited: null };
  running.add(proc);
  proc.exitedPromise = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      proc.exited = { code, signal };
      running.delete(proc);
      resolve(proc.exited);
    });
  });
  proc.ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${argv[0]} not ready after ${WAIT_MS} ms:\n${proc.out}${proc.err}`)),
      WAIT_MS);
    const check = () => {
      const m = proc.out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on("data", (d) => { proc.out += d; check(); });
    child.stderr.on("data", (d) => { proc.err += d; });
    proc.exitedPromise.then((x) => {
      clearTimeout(timer);
      reject(new Error(`${argv[0]} exited (${x.code ?? x.signal}) before it was ready:\n${proc.out}${proc.err}`));
    });
  });
  proc.stop = async () => {
    if (proc.exited) return proc.exited;
    child.kill("SIGTERM");
    const late = setTimeout(() => child.kill("SIGKILL"), 5000);
    const x = await proc.exitedPromise;
    clearTimeout(late);
    return x;
  };
  return proc;
}

// The account service's stand-in with one account.
export async function startSandbox(buildDir, { email, port = 0 }) {
  const proc = startProcess(
    [path.join(buildDir, "tavrel-sandbox"), "--port", String(port), "--email", email, "--password", PASSWORD],
    { pattern: /account service (http:\/\/127\.0\.0\.1:(\d+)\/api)/ });
  const m = await proc.ready;
  return { proc, base: m[1], port: Number(m[2]), email, stop: proc.stop };
}

// A copy of the workbench in a temporary root: the program treats its own
// directory as the root, with config/ and data/ below it. `config` maps file
// names below config/ to their JSON content.
export class Workbench {
  constructor(buildDir, { config = {} } = {}) {
    this.root = tempDir("lumaro-browser-root-");
    for (const f of ["ovrin-studio", "libovrin-codec.so"]) fs.copyFileSync(path.join(buildDir, f), path.join(this.root, f));
    fs.chmodSync(path.join(this.root, "ovrin-studio"), 0o755);
    for (const d of ["web", "config"]) fs.cpSync(path.join(buildDir, d), path.join(this.root, d), { recursive: true });
    for (const [name, value] of Object.entries(config)) this.writeConfig(name, value);
    this.proc = null;
  }

  writeConfig(name, value) {
    const text = typeof value === "string" ? value : JSON.stringify(value, null, 2);
    fs.writeFileSync(path.join(this.root, "config", name), text);
  }

  async start(accountBase) {
    assert.equal(this.proc, null, "the workbench copy already runs");
    this.proc = startProcess([path.join(this.root, "ovrin-studio")], {
      cwd: "/",
      env: { OVRIN_NO_BROWSER: "1", OVRIN_PORT: "0", ACCOUNT_API_BASE: accountBase },
      pattern: /登录地址 (http:\/\/127\.0\.0\.1:(\d+))\/login/,
    });
    const m = await this.proc.ready;
    this.origin = m[1];
    return this;
  }

  async stop() {
    if (!this.proc) return;
    const x = await this.proc.stop();
    this.proc = null;
    return x;
  }

  url(p) {
    return this.origin + p;
  }
}

// The system chromium, headless, with a home of its own. It stays off the
// session bus: the keyring there is the workbench's, and whatever the browser
// activated on the bus would outlive the test holding its output open.
export function launchChromium(chromium) {
  const home = tempDir("lumaro-browser-home-");
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-proxy-server", "--password-store=basic"],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-bus")}`,
      NO_AT_BRIDGE: "1",
    },
  });
}

// Stops every child still running and removes the temporary directories.
export async function stopAll() {
  await Promise.all([...running].map((p) => p.stop()));
  for (const d of tempDirs) fs.rmSync(d, { recursive: true, force: true });
}
