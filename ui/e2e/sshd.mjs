// A real OpenSSH server on 127.0.0.1 for the end-to-end tests: its own configuration, host key and
// client key in a temporary folder, root logging in with that key (the tests run as root), SFTP
// starting in a folder of its own so no test touches a real home. Started and stopped by pid.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { listensOn, PortTaken, saysPortTaken, startOnFreePort, stopChild } from "./processes.mjs";

const keygen = (path) => execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", path], { stdio: "ignore" });

/** Starts sshd; answers {port, keyPath, sftpHome, stop()}. */
export async function startSshd() {
  const dir = mkdtempSync(join(tmpdir(), "skarvel-e2e-sshd-"));
  const sftpHome = join(dir, "home");
  mkdirSync(sftpHome);
  keygen(join(dir, "host_ed25519"));
  const keyPath = join(dir, "client_ed25519");
  keygen(keyPath);
  writeFileSync(join(dir, "authorized_keys"), readFileSync(keyPath + ".pub"));
  mkdirSync("/run/sshd", { recursive: true });
  // Terminals run root's login shell: a HOME of the server's own keeps it away from root's start-up
  // files (slow, and they may wait on locks left behind by a shell cut off at a test's end).
  mkdirSync(join(dir, "home"), { recursive: true });
  // Started again on another port when its own was taken before it bound it.
  const { port, child, guard } = await startOnFreePort(async (port) => {
    const config = [
      `Port ${port}`, "ListenAddress 127.0.0.1", `HostKey ${join(dir, "host_ed25519")}`, "PidFile none",
      "StrictModes no", "UsePAM no", "PermitRootLogin yes", `AuthorizedKeysFile ${join(dir, "authorized_keys")}`,
      "PasswordAuthentication no", "KbdInteractiveAuthentication no", "PubkeyAuthentication yes",
      "PrintMotd no", "PrintLastLog no", "UseDNS no", "LogLevel VERBOSE", `SetEnv SHLVL=1 HOME=${join(dir, "home")}`,
      `Subsystem sftp internal-sftp -d ${sftpHome}`, "",
    ].join("\n");
    writeFileSync(join(dir, "sshd_config"), config);
    const log = join(dir, "sshd.log");
    rmSync(log, { force: true });
    const child = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", join(dir, "sshd_config"), "-E", log], { stdio: "ignore" });
    let ended = false;
    child.once("exit", () => (ended = true));
    // A test that never reaches its own stop (skipped, or the runner ended) still leaves no server behind.
    const guard = () => child.kill("SIGTERM");
    process.once("exit", guard);
    for (let i = 0; i < 200 && !listensOn(child.pid, port); i++) {
      if (ended) {
        process.off("exit", guard);
        const text = readFileSync(log, "utf8");
        throw new (saysPortTaken(text) ? PortTaken : Error)("sshd ended: " + text);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    return { port, child, guard };
  });
  const stop = async () => {
    process.off("exit", guard);
    await stopChild(child);
    rmSync(dir, { recursive: true, force: true });
  };
  return { port, keyPath, sftpHome, dir, stop };
}

/** A saved SSH connection to that server. */
export function sshConnection(id, name, server) {
  return {
    kind: "connection", id, name, protocol: "ssh",
    ssh: { host: "127.0.0.1", port: server.port, username: "root", auth: { method: "privateKey", keyPath: server.keyPath }, keepaliveSecs: 0, connectTimeoutSecs: 20 },
  };
}
