// What the end-to-end tests' servers share: a free port of 127.0.0.1, waiting until a port accepts
// connections, and stopping a server by its pid.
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
