// Benchmark (not a test): a terminal flood from a real sshd to the rendered widget in Chromium,
// through the dev host and the real core.
//   node bench/terminalFlood.mjs [megabytes]   (default 200; SKARVEL_DEVHOST / SKARVEL_CHROMIUM as for e2e)
// Two SSH terminals side by side: the left one prints the flood and then an end marker; meanwhile a
// key is typed into the right one every 400 ms and the time until its echo is drawn is taken.
// Reported: bytes per second until the marker is drawn, against the rate at which the core's channel
// messages reached the page in the same run, and the echo times while the flood ran.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { sshConnection, startSshd } from "../e2e/sshd.mjs";
import { enter, writeWorkspace } from "../e2e/workspace.mjs";

const here = new URL(".", import.meta.url).pathname;
const megabytes = Number(process.argv[2] ?? 200);
const devhostPath = process.env.SKARVEL_DEVHOST || resolve(here, "../../build/skarvel-devhost");
const browserPath = process.env.SKARVEL_CHROMIUM || "/usr/bin/chromium";

function startDevhost(dataHome) {
  return new Promise((ok, fail) => {
    const child = spawn(devhostPath, ["--port", "0"], { env: { ...process.env, XDG_DATA_HOME: dataHome }, stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/);
      if (m) ok({ child, url: m[1] });
    });
    child.once("exit", (code) => fail(new Error("dev host ended: " + code)));
  });
}

/** Counts the bridge's incoming bytes and the time of the last large message, inside the page. */
function countBridgeTraffic() {
  const Native = window.WebSocket;
  window.__flood = { bytes: 0, lastBig: 0 };
  window.WebSocket = class extends Native {
    constructor(...a) {
      super(...a);
      this.addEventListener("message", (e) => {
        const n = typeof e.data === "string" ? e.data.length : e.data.byteLength ?? e.data.size ?? 0;
        window.__flood.bytes += n;
        if (n > 4096) window.__flood.lastBig = performance.now();
      });
    }
  };
}

/** The core's own rate: a second socket to the bridge opens a session, runs the same flood and only
 * decodes the channel's messages, looking for the end marker. Answers the seconds it took. */
function rawChannelFlood(page, pageUrl, server, bytes) {
  const url = new URL(pageUrl);
  const bridge = `ws://${url.host}/bridge?token=${url.searchParams.get("token")}`;
  const connection = sshConnection("c-raw", "raw", server);
  return page.evaluate(
    ({ bridge, connection, bytes }) =>
      new Promise((done, fail) => {
        const ws = new WebSocket(bridge);
        const sessionId = crypto.randomUUID();
        let tail = "";
        let start = 0;
        let prompted = false;
        const write = (text) => ws.send(JSON.stringify({ t: "invoke", id: 2, cmd: "ssh_write", args: { sessionId, data: [...new TextEncoder().encode(text)] } }));
        ws.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.t === "reply" && m.id === 1 && m.err) fail(new Error(m.err));
          if (m.t !== "chan" || m.msg.type !== "data") return;
          tail = (tail + atob(m.msg.data)).slice(-64);
          if (!prompted && tail.includes("#")) {
            prompted = true;
            start = performance.now();
            write(`head -c ${bytes} /dev/zero | tr '\\0' x | fold -w 120; echo FLOOD-$((1+1))-END\r`);
          } else if (prompted && tail.includes("FLOOD-2-END")) {
            const seconds = (performance.now() - start) / 1000;
            write("exit\r");
            ws.close();
            done(seconds);
          }
        };
        ws.onopen = () => {
          ws.send(JSON.stringify({ t: "invoke", id: 1, cmd: "ssh_open", args: { args: { sessionId, connection, tunnels: [], cols: 120, rows: 40, secret: null }, onEvent: { __channel: 1 } } }));
          setTimeout(() => write("\r"), 500);
        };
      }),
    { bridge, connection, bytes },
  );
}

const paneText = (page, index) =>
  page.evaluate((i) => document.querySelectorAll(".split-pane.terminal-pane")[i]?.querySelector(".xterm-rows")?.textContent ?? "", index);

async function main() {
  const server = await startSshd();
  const dataHome = mkdtempSync(join(tmpdir(), "skarvel-bench-data-"));
  const profile = mkdtempSync(join(tmpdir(), "skarvel-bench-profile-"));
  writeWorkspace(join(dataHome, "com.skarvel.app"), {
    version: 1,
    projects: [{ id: "p", name: "Bancada", expanded: true, nodes: [sshConnection("c-a", "flood", server), sshConnection("c-b", "digitar", server)], tunnels: [] }],
    settings: { sftp: { openOnConnect: false, showHidden: true } },
  });
  const host = await startDevhost(dataHome);
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath, headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  try {
    const page = browser.pages()[0] ?? (await browser.newPage());
    await page.setViewportSize({ width: 1600, height: 900 });
    page.setDefaultTimeout(600000);
    await page.addInitScript(countBridgeTraffic);
    await page.goto(host.url);
    await enter(page);
    await page.locator(".tree .row", { hasText: "flood" }).dblclick();
    await page.getByRole("button", { name: "Aceitar e salvar" }).click();
    await page.locator(".tab .status-dot.connected").waitFor();
    await page.locator(".tree .row", { hasText: "digitar" }).dblclick();
    await page.waitForFunction(() => document.querySelectorAll(".tab .status-dot.connected").length === 2);
    await page.getByTitle("Dividir a tela (até 4 terminais)").click();
    await page.locator(".context-menu .menu-item", { hasText: "2 lado a lado" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".split-pane.terminal-pane").length === 2);
    const hosts = page.locator(".split-pane.terminal-pane .terminal-host");

    const bytes = megabytes * 1000 * 1000;
    const lines = Math.ceil(bytes / 120);
    await hosts.nth(0).click();
    await page.keyboard.type(`head -c ${bytes} /dev/zero | tr '\\0' x | fold -w 120; echo FLOOD-$((1+1))-END`);
    const before = await page.evaluate(() => ({ ...window.__flood, t: performance.now() }));
    await page.keyboard.press("Enter");
    const start = Date.now();

    const echoes = [];
    await hosts.nth(1).click();
    let drawn = false;
    const marker = page.waitForFunction(
      () => document.querySelectorAll(".split-pane.terminal-pane")[0]?.querySelector(".xterm-rows")?.textContent.includes("FLOOD-2-END"),
      null,
      { polling: 100, timeout: 600000 },
    ).then(() => (drawn = true));
    for (let n = 0; !drawn; n++) {
      const seq = `k${n}q`;
      const t0 = Date.now();
      await page.keyboard.type(seq);
      while (!(await paneText(page, 1)).includes(seq)) await new Promise((r) => setTimeout(r, 5));
      echoes.push(Date.now() - t0);
      await page.keyboard.press("Control+U");
      await new Promise((r) => setTimeout(r, 400));
    }
    await marker;
    const seconds = (Date.now() - start) / 1000;
    const after = await page.evaluate(() => ({ ...window.__flood, t: performance.now() }));
    const channelSeconds = (after.lastBig - before.t) / 1000;
    const total = bytes + lines; // the newlines of fold
    const raw = await rawChannelFlood(page, host.url, server, bytes);
    const sorted = [...echoes].sort((a, b) => a - b);
    const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
    const mbps = (b, s) => (b / s / 1e6).toFixed(1);
    console.log(`flood: ${(total / 1e6).toFixed(1)} MB of output`);
    console.log(`drawn: ${seconds.toFixed(1)} s until the end marker was on screen = ${mbps(total, seconds)} MB/s`);
    console.log(`channel: ${channelSeconds.toFixed(1)} s until the core's last large message reached the page = ${mbps(total, channelSeconds)} MB/s of output (${((after.bytes - before.bytes) / 1e6).toFixed(0)} MB over the bridge)`);
    console.log(`drawn / channel: ${(channelSeconds / seconds).toFixed(2)}`);
    console.log(`core alone: the same flood on a bridge socket of its own, no widget: ${raw.toFixed(1)} s = ${mbps(total, raw)} MB/s`);
    console.log(`keystroke echo in the other terminal during the flood: ${echoes.length} samples, median ${pct(0.5)} ms, p90 ${pct(0.9)} ms, max ${sorted[sorted.length - 1]} ms`);
  } finally {
    await browser.close().catch(() => {});
    host.child.kill("SIGTERM");
    await server.stop();
    rmSync(dataHome, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  }
}

await main();
process.exit(0);
