// A real OpenSSH server for a browser test, as tests/support/sshd.cpp makes
// one for the C++ tests: host key, configuration and authorized_keys in a
// temporary directory, an Ed25519 client key, listening on 127.0.0.1 on a
// port of its own. Needs root (a non-root sshd logs in as its own user only).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { freePort, listening, scaled, waitUntil } from "./harness.mjs";

const SSHD = "/usr/sbin/sshd";

function keygen(file, comment) {
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", file], { stdio: "ignore" });
}

export class Sshd {
  // Makes the keys and the configuration in `dir` (which the caller removes).
  constructor(dir) {
    this.dir = dir;
    this.user = os.userInfo().username;
    this.port = 0;
    this.child = null;
    fs.mkdirSync(path.join(dir, "client"), { recursive: true });
    keygen(path.join(dir, "host_ed25519"), "test-host");
    this.key = path.join(dir, "client", "id_ed25519");
    keygen(this.key, "test-client");
    fs.copyFileSync(`${this.key}.pub`, path.join(dir, "authorized_keys"));
    fs.chmodSync(path.join(dir, "authorized_keys"), 0o600);
    this.knownHosts = path.join(dir, "client", "known_hosts");
  }

  async start() {
    if (!this.port) this.port = await freePort();
    const config = path.join(this.dir, "sshd_config");
    fs.writeFileSync(config, [
      `Port ${this.port}`,
      "ListenAddress 127.0.0.1",
      `HostKey ${path.join(this.dir, "host_ed25519")}`,
      `AuthorizedKeysFile ${path.join(this.dir, "authorized_keys")}`,
      "PidFile none",
      "StrictModes no",
      "UsePAM no",
      "PasswordAuthentication no",
      "KbdInteractiveAuthentication no",
      "PermitRootLogin prohibit-password",
      "AllowTcpForwarding yes",
      // bash skips ~/.bashrc under sshd when it is not the first shell.
      "SetEnv SHLVL=1",
      "LogLevel ERROR",
      "",
    ].join("\n"));
    fs.mkdirSync("/run/sshd", { recursive: true });
    const log = fs.openSync(path.join(this.dir, "sshd.log"), "a");
    // Its own process group, so that stop() ends the sessions it forked too.
    this.child = spawn(SSHD, ["-D", "-e", "-f", config], { detached: true, stdio: ["ignore", "ignore", log] });
    fs.closeSync(log);
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
    const child = this.child;
    const gone = () => child.exitCode !== null || child.signalCode !== null;
    const state = await waitUntil(async () => (gone() ? "exited" : (await listening(this.port)) && "up"), { timeout: scaled(5000) });
    if (state === "up") return this;
    throw new Error(`sshd did not start (${state ?? "not listening after 5 s"}): ` +
      fs.readFileSync(path.join(this.dir, "sshd.log"), "utf8"));
  }

  async stop() {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch (_) {
        // already gone
      }
      await this.exited;
    }
    // Its sessions may hold the port a moment longer.
    await waitUntil(async () => !(await listening(this.port)), { timeout: scaled(2000) });
  }

  // The relay and inspection settings of config/tavrel.json for this server,
  // under the id `id`, with its key under the alias "test".
  server(id, name) {
    return { id, name, host: "127.0.0.1", port: this.port, user: this.user, key: "test", ssh: true, services: [] };
  }
}
