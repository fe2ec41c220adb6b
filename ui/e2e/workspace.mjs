// A workspace document and a vault for the workbench's end-to-end tests, written into the data folder
// before the dev host starts.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const PASSWORD = "correct horse battery";

const ssh = (id, name, host) => ({
  kind: "connection", id, name, protocol: "ssh",
  ssh: { host, port: 22, username: "ana", auth: { method: "privateKey", keyPath: "/nonexistent/key" }, keepaliveSecs: 0, connectTimeoutSecs: 1 },
});

export const sampleWorkspace = {
  version: 1,
  projects: [
    {
      id: "p1", name: "Infraestrutura", expanded: true,
      nodes: [
        { kind: "folder", id: "f-prod", name: "Produção", expanded: true, children: [ssh("c-web", "web-01", "127.0.0.1"), ssh("c-db", "db-01", "127.0.0.1")] },
        { kind: "folder", id: "f-hml", name: "Homologação", expanded: false, children: [ssh("c-hml", "hml-01", "127.0.0.1")] },
        { kind: "connection", id: "c-panel", name: "painel", protocol: "web", web: { url: "http://127.0.0.1:9/", ignoreCertErrors: false } },
        ssh("c-bastion", "bastion", "127.0.0.1"),
      ],
      tunnels: [
        { id: "t-pg", name: "postgres", kind: "local", sshConnectionId: "c-db", bindHost: "127.0.0.1", bindPort: 15432, destHost: "127.0.0.1", destPort: 5432, startWithConnection: false },
        { id: "t-socks", name: "socks", kind: "dynamic", sshConnectionId: "c-web", bindHost: "127.0.0.1", bindPort: 1080, startWithConnection: true },
        { id: "t-remote", name: "reverso", kind: "remote", sshConnectionId: "c-web", bindHost: "0.0.0.0", bindPort: 8022, destHost: "127.0.0.1", destPort: 22, startWithConnection: false },
        { id: "t-orphan", name: "antigo", kind: "local", sshConnectionId: "c-gone", bindHost: "127.0.0.1", bindPort: 18080, destHost: "10.0.0.5", destPort: 80, startWithConnection: false },
      ],
    },
    { id: "p2", name: "Laboratório", expanded: true, nodes: [ssh("c-lab", "lab-01", "127.0.0.1")], tunnels: [] },
  ],
  settings: {},
};

export function writeWorkspace(appData, doc = sampleWorkspace) {
  mkdirSync(appData, { recursive: true, mode: 0o700 });
  writeFileSync(join(appData, "workspace.json"), JSON.stringify(doc, null, 2), { mode: 0o600 });
}

/** Creates the vault through the lock screen and waits for the frame. */
export async function enter(page) {
  await page.getByRole("heading", { name: "Criar senha mestre" }).waitFor();
  await page.getByPlaceholder("Senha mestre").fill(PASSWORD);
  await page.getByPlaceholder("Confirmar senha").fill(PASSWORD);
  await page.getByRole("button", { name: "Criar cofre" }).click();
  await page.locator(".app .top-bar").waitFor();
}

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

/** Checks that what `read` gives (compared as JSON) becomes `expected` within the time: for what the page
 * shows after an input it handles on a later turn. */
export async function eventually(read, expected, message, timeout = 5000) {
  const want = JSON.stringify(expected);
  const until = Date.now() + timeout;
  let got = JSON.stringify(await read());
  while (got !== want && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 50));
    got = JSON.stringify(await read());
  }
  check(got === want, `${message}: ${got}`);
}

/** The locator's box on the page; fails when it has none. */
export async function box(locator) {
  const b = await locator.boundingBox();
  check(b, "no box for " + locator);
  return b;
}

export function near(a, b, tolerance, what) {
  check(Math.abs(a - b) <= tolerance, `${what}: ${a} is not ${b} (±${tolerance})`);
}
