// What the end-to-end tests' servers share: a free port of 127.0.0.1, the start on another one when
// the port was taken before the server bound it, whether a server itself listens on its port, and
// stopping a server by its pid.
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import { createServer, connect } from "node:net";

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

/** A server could not bind its port: something else took it after it was chosen. */
export class PortTaken extends Error {}

/** Whether a server's words say it could not bind its port (the system's text for EADDRINUSE in any
 * case, or the own words of xrdp). */
export function saysPortTaken(text) {
  const lower = String(text).toLowerCase();
  return lower.includes("address already in use") || lower.includes("trans_listen_address failed");
}

/** Starts a server on a free port: `start(port)` starts it there and resolves once it is ready; when it
 * throws PortTaken the server is started again on another port (a bounded number of times). */
export async function startOnFreePort(start) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await start(await freePort());
    } catch (e) {
      if (!(e instanceof PortTaken) || attempt === 10) throw e;
    }
  }
}

function readOr(path, fallback) {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return fallback;
  }
}

/** Whether process `pid` (or one below it) holds a TCP socket listening on `port`: another program's
 * listener on the port does not count. */
export function listensOn(pid, port) {
  const want = ":" + port.toString(16).toUpperCase().padStart(4, "0");
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readOr(table, "").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === "0A" && f[1].endsWith(want)) inodes.add(f[9]);
    }
  }
  if (inodes.size === 0) return false;
  const pids = [pid];
  for (let i = 0; i < pids.length; i++) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pids[i]}/task`);
    } catch {}
    for (const t of tasks) pids.push(...readOr(`/proc/${pids[i]}/task/${t}/children`, "").split(" ").filter(Boolean).map(Number));
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pids[i]}/fd`);
    } catch {}
    for (const fd of fds) {
      let target = "";
      try {
        target = readlinkSync(`/proc/${pids[i]}/fd/${fd}`);
      } catch {}
      if (target.startsWith("socket:[") && inodes.has(target.slice(8, -1))) return true;
    }
  }
  return false;
}

/** Whether something accepts a connection on 127.0.0.1:port now. */
export function accepting(port) {
  return new Promise((ok) => {
    const c = connect({ host: "127.0.0.1", port }, () => {
      c.destroy();
      ok(true);
    });
    c.once("error", () => ok(false));
  });
}

/** Ends a child process: SIGTERM, then SIGKILL if it is still there after `graceMs`. */
export async function stopChild(child, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const t = setTimeout(() => child.kill("SIGKILL"), graceMs);
  await done;
  clearTimeout(t);
}
