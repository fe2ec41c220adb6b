// xrdp for the end-to-end tests: its own configuration (copied from the system's, listening on a
// free port of 127.0.0.1, TLS with a fresh self-signed certificate) in a temporary folder, run in
// the foreground and stopped by its pid. Its login screen paints, shows pointers and takes typing
// without any session manager.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { listensOn, PortTaken, saysPortTaken, startOnFreePort, stopChild } from "./processes.mjs";

/** The system's xrdp.ini with the settings of the test: only [Globals] and [Logging] change. */
function configure(text, { port, cert, key, log, security }) {
  let section = "";
  const globals = { port: "tcp://127.0.0.1:" + port, fork: "false", certificate: cert, key_file: key, security_layer: security };
  // DEBUG shows the display-control messages the server receives.
  const logging = { LogFile: log, EnableSyslog: "false", LogLevel: "DEBUG" };
  return text.split("\n").map((line) => {
    const head = line.match(/^\[(.+)\]\s*$/);
    if (head) section = head[1];
    const m = line.match(/^([A-Za-z_]+)=/);
    const table = section === "Globals" ? globals : section === "Logging" ? logging : null;
    if (m && table && Object.prototype.hasOwnProperty.call(table, m[1])) return `${m[1]}=${table[m[1]]}`;
    return line;
  }).join("\n");
}

/** Starts xrdp (on the port given, or a free one); resolves with {port, stop(), log()} once it accepts connections. */
export async function startXrdp({ security = "tls", port: wanted = 0 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "skarvel-e2e-xrdp-"));
  const cert = join(dir, "cert.pem"), key = join(dir, "key.pem"), log = join(dir, "xrdp.log");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"], { stdio: "ignore" });
  const logText = () => {
    try {
      return readFileSync(log, "utf8");
    } catch {
      return "";
    }
  };
  // On a free port it is started again on another when its own was taken before it bound it.
  const start = async (port) => {
    writeFileSync(join(dir, "xrdp.ini"), configure(readFileSync("/etc/xrdp/xrdp.ini", "utf8"), { port, cert, key, log, security }));
    rmSync(log, { force: true });
    const out = openSync(join(dir, "out.txt"), "w");
    const child = spawn("xrdp", ["-n", "-c", join(dir, "xrdp.ini")], { stdio: ["ignore", out, out] });
    const stop = async () => {
      await stopChild(child);
      rmSync(dir, { recursive: true, force: true });
    };
    for (let i = 0; i < 100; i++) {
      if (listensOn(child.pid, port)) return { port, stop, log: logText };
      if (child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    await stopChild(child);
    const text = logText() + readFileSync(join(dir, "out.txt"), "utf8");
    if (!wanted && saysPortTaken(text)) throw new PortTaken("xrdp could not bind port " + port);
    rmSync(dir, { recursive: true, force: true });
    throw new Error("xrdp did not start: " + text.slice(-800));
  };
  return wanted ? start(wanted) : startOnFreePort(start);
}
