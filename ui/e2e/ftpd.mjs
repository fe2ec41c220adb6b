// An FTP server on 127.0.0.1 for the end-to-end tests: the test fixture tests/fixtures/odd_ftpd.py
// (pyftpdlib) with one user and password, serving a temporary folder. Started and stopped by pid.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { PortTaken, saysPortTaken, startOnFreePort, stopChild } from "./processes.mjs";

const script = resolve(new URL(".", import.meta.url).pathname, "../../tests/fixtures/odd_ftpd.py");

/** Starts the server for `user` with `password`; answers {port, root, log, stop()}. */
export async function startFtpd(user, password) {
  const dir = mkdtempSync(join(tmpdir(), "skarvel-e2e-ftpd-"));
  const root = join(dir, "root");
  mkdirSync(root);
  const log = join(dir, "ftpd.log");
  // Started again on another port when its own was taken before it bound it.
  const { port, child, guard } = await startOnFreePort(async (port) => {
    const child = spawn("/usr/bin/python3", [script, "--port", String(port), "--root", root, "--log", log, "--user", user, "--password", password],
      { stdio: ["ignore", "pipe", "pipe"] });
    const guard = () => child.kill("SIGTERM");
    process.once("exit", guard);
    // It says "ready" once it listens.
    await new Promise((ok, fail) => {
      let out = "";
      let err = "";
      child.stdout.on("data", (d) => {
        out += d;
        if (out.includes("ready")) ok();
      });
      child.stderr.on("data", (d) => (err += d));
      child.once("close", (code) => {
        process.off("exit", guard);
        fail(new (saysPortTaken(err) ? PortTaken : Error)(`ftpd ended (${code}): ${err}`));
      });
    });
    return { port, child, guard };
  });
  const stop = async () => {
    process.off("exit", guard);
    await stopChild(child);
    rmSync(dir, { recursive: true, force: true });
  };
  return { port, root, stop, log: () => readFileSync(log, "utf8") };
}
