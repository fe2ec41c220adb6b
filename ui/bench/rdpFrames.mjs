// Benchmark (run by hand: node bench/rdpFrames.mjs [seconds]): screen rectangles of a remote desktop
// from the core's channel to the canvas in Chromium, while xrdp's login window is dragged about and
// dropped again and again (each drop repaints the screen under it). It prints the rectangles and bytes
// per second the core sends on the page's socket, those the pane draws, and the canvas's frames per
// second, all from the same run.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { enter, writeWorkspace } from "../e2e/workspace.mjs";
import { startXrdp } from "../e2e/xrdp.mjs";

const here = new URL(".", import.meta.url).pathname;
const devhost = process.env.SKARVEL_DEVHOST || resolve(here, "../../build/skarvel-devhost");
const seconds = Number(process.argv[2] ?? 10);

function startDevhost(dataHome) {
  return new Promise((ok, fail) => {
    const child = spawn(devhost, ["--port", "0"], { env: { ...process.env, XDG_DATA_HOME: dataHome }, stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/);
      if (m) ok({ child, url: m[1] });
    });
    child.on("exit", (code) => fail(new Error("dev host ended: " + code)));
  });
}

// In the page: every rectangle message the core's socket brings (4-byte channel id, then the message
// of kind 2), every rectangle the pane puts on a canvas of the document, and each animation frame in
// which one was put.
const countDraws = () => {
  const stats = { rects: 0, bytes: 0, frames: 0, on: false, sentRects: 0, sentBytes: 0 };
  window.__rdpDraws = stats;
  const Socket = window.WebSocket;
  window.WebSocket = class extends Socket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (ev) => {
        if (!stats.on || typeof ev.data === "string" || ev.data.byteLength < 13) return;
        if (new Uint8Array(ev.data, 4, 1)[0] !== 2) return;
        stats.sentRects++;
        stats.sentBytes += ev.data.byteLength - 13;
      });
    }
  };
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (image, ...rest) {
    if (stats.on && this.canvas.isConnected) {
      stats.rects++;
      stats.bytes += image.data.byteLength;
    }
    return put.call(this, image, ...rest);
  };
  // Tasks of 50 ms or more on the page's thread: what keeps it from drawing more often.
  stats.longTasks = 0;
  stats.longMs = 0;
  try {
    new PerformanceObserver((list) => {
      if (!stats.on) return;
      for (const e of list.getEntries()) {
        stats.longTasks++;
        stats.longMs += e.duration;
      }
    }).observe({ type: "longtask" });
  } catch {
    // no long-task timing in this browser
  }
  let seen = 0;
  const tick = () => {
    if (stats.rects !== seen) {
      seen = stats.rects;
      if (stats.on) stats.frames++;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
};

const data = mkdtempSync(join(tmpdir(), "skarvel-bench-rdp-"));
const xrdp = await startXrdp();
let host = null;
let browser = null;
try {
  writeWorkspace(join(data, "com.skarvel.app"), {
    version: 1, settings: {},
    projects: [{ id: "p", name: "Bench", expanded: true, tunnels: [], nodes: [
      { kind: "connection", id: "r", name: "xrdp", protocol: "rdp", rdp: { host: "127.0.0.1", port: xrdp.port, username: "", security: "tls" } },
    ] }],
  });
  host = await startDevhost(data);
  browser = await chromium.launch({ executablePath: process.env.SKARVEL_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(countDraws);
  await page.goto(host.url);
  await enter(page);
  await page.locator(".tree .row", { hasText: "xrdp" }).dblclick();
  await page.getByRole("button", { name: "Aceitar e salvar" }).click();
  await page.locator(".rdp-pane canvas").waitFor({ state: "visible" });
  await page.waitForTimeout(1500);

  // The login window's title bar, from the canvas's box and the desktop's size (the window is centred).
  const box = await page.locator(".rdp-pane canvas").boundingBox();
  const title = { x: box.x + box.width / 2, y: box.y + box.height / 2 - 205 };
  await page.evaluate(() => (window.__rdpDraws.on = true));
  const start = Date.now();
  let drops = 0;
  while (Date.now() - start < seconds * 1000) {
    const dx = drops % 2 === 0 ? 220 : -220;
    await page.mouse.move(title.x, title.y);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(title.x + (dx * i) / 10, title.y + (i % 2) * 40, { steps: 1 });
    await page.mouse.up();
    title.x += dx;
    drops++;
    await page.waitForTimeout(30);
  }
  await page.waitForTimeout(500);
  const elapsed = (Date.now() - start) / 1000;
  const drawn = await page.evaluate(() => window.__rdpDraws);
  const sent = { rects: drawn.sentRects, bytes: drawn.sentBytes };
  const rate = (n) => (n / elapsed).toFixed(1);
  const mib = (n) => (n / elapsed / 1048576).toFixed(2);
  console.log(`window drops: ${drops} in ${elapsed.toFixed(1)} s`);
  console.log(`core sent:  ${rate(sent.rects)} rectangles/s, ${mib(sent.bytes)} MiB/s of pixels`);
  console.log(`pane drew:  ${rate(drawn.rects)} rectangles/s, ${mib(drawn.bytes)} MiB/s of pixels, ${rate(drawn.frames)} frames/s`);
  console.log(`page thread: ${drawn.longTasks} tasks of 50 ms or more, ${(drawn.longMs / 10 / elapsed).toFixed(0)} % of the time`);
  console.log(`drawn / sent: ${(drawn.bytes / Math.max(1, sent.bytes)).toFixed(3)} of the bytes, ${(drawn.rects / Math.max(1, sent.rects)).toFixed(3)} of the rectangles`);
} finally {
  await browser?.close().catch(() => {});
  host?.child.kill("SIGTERM");
  await xrdp.stop();
  rmSync(data, { recursive: true, force: true });
}
