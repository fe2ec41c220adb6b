// Benchmark (not a test): terminal floods from a real sshd to the rendered widget in Chromium, through
// the dev host and the real core, the page driven as a user drives it (its own bridge connection is
// the only one: the dev host keeps one page connection).
//   node bench/terminalFlood.mjs [--rounds 5] [--long 60] [--megabytes 200] [--echoes 5*rounds]
//   (SKARVEL_DEVHOST / SKARVEL_CHROMIUM as for e2e)
// Cases, each the median of the rounds:
// - Ctrl+C during a full-speed `seq` flood of 2 s and of --long s: seconds from the key to the last
//   byte drawn (the shell's prompt as the last line on screen);
// - a key typed into the flooded terminal itself while the flood runs: milliseconds until its echo is
//   drawn (the widget's drawn reports, terminal_ack, passing the echo's place in the output);
// - the drawn rate of a `head -c | tr | fold` flood (until its end marker is on screen) against the
//   core's own channel rate in the same run (the same flood on a session of the page's own bridge
//   whose messages are only decoded, no widget);
// - the web process's memory (JS heap of the page and resident size of the browser's processes)
//   through the --long flood, and the widget's "write data discarded" errors.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { sshConnection, startSshd } from "../e2e/sshd.mjs";
import { lastLineDrawn } from "../e2e/terminalSteps.mjs";
import { enter, writeWorkspace } from "../e2e/workspace.mjs";

const here = new URL(".", import.meta.url).pathname;
const option = (name, fallback) => {
  const at = process.argv.indexOf("--" + name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
};
const rounds = option("rounds", 5);
const longSeconds = option("long", 60);
const megabytes = option("megabytes", 200);
const devhostPath = process.env.SKARVEL_DEVHOST || resolve(here, "../../build/skarvel-devhost");
const browserPath = process.env.SKARVEL_CHROMIUM || "/usr/bin/chromium";
const PROMPT = "fim> ";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(0)} s] ${what}\n`);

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

/** Inside the page, before its scripts: watches its bridge socket. Per channel, the output bytes
 * received so far; per session, its channel (from ssh_open) and the drawn reports (terminal_ack) with
 * their times; and a probe that finds where a text first appears in a channel's output. */
function watchBridge() {
  const Native = window.WebSocket;
  const w = (window.__flood = { bytes: 0, lastBig: 0, received: {}, channelOf: {}, acks: {}, probe: null });
  const dataAt = (text) => {
    const head = text.indexOf('"type":"data","data":"');
    return head < 0 ? null : head + 22;
  };
  window.WebSocket = class extends Native {
    constructor(...a) {
      super(...a);
      this.addEventListener("message", (e) => {
        if (typeof e.data !== "string") return;
        const n = e.data.length;
        w.bytes += n;
        if (n > 4096) w.lastBig = performance.now();
        const at = dataAt(e.data);
        if (at === null) return;
        const ch = Number(e.data.slice(e.data.indexOf('"ch":') + 5, e.data.indexOf(",", e.data.indexOf('"ch":'))));
        const end = e.data.indexOf('"', at);
        const b64 = e.data.slice(at, end);
        const size = (b64.length / 4) * 3 - (b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0);
        const before = w.received[ch] ?? 0;
        w.received[ch] = before + size;
        const p = w.probe;
        if (p && p.channel === ch && p.offset === null) {
          const found = atob(b64).indexOf(p.text);
          if (found >= 0) p.offset = before + found + p.text.length;
        }
      });
    }
    send(text) {
      if (typeof text === "string" && text.includes('"cmd":"')) {
        const m = JSON.parse(text);
        if (m.cmd === "ssh_open") w.channelOf[m.args.args.sessionId] = m.args.onEvent.__channel;
        if (m.cmd === "terminal_ack") (w.acks[m.args.sessionId] ??= []).push([m.args.bytes, performance.now()]);
      }
      super.send(text);
    }
  };
  window.addEventListener("error", (e) => {
    if (String(e.message).includes("write data discarded")) w.discarded = (w.discarded ?? 0) + 1;
  });
}

/** The core's own rate: a session on the page's own bridge whose channel messages are only decoded,
 * looking for the end marker, without a widget (and without drawn reports, so unpaced). Answers the
 * seconds from the command to the marker. */
function rawChannelFlood(page, server, bytes) {
  const connection = sshConnection("c-raw", "raw", server);
  return page.evaluate(
    ({ connection, bytes }) =>
      new Promise((done, fail) => {
        const bridge = window.__SKARVEL_BRIDGE__;
        const sessionId = crypto.randomUUID();
        let tail = "";
        let start = 0;
        let prompted = false;
        const write = (text) => bridge.invoke("ssh_write", { sessionId, data: [...new TextEncoder().encode(text)] });
        let got = 0;
        setTimeout(() => fail(new Error(`raw flood: ${got} bytes, prompted ${prompted}, tail ${JSON.stringify(tail)}`)), 60000);
        const channel = bridge.channel((m) => {
          if (m.type !== "data") return;
          got += m.data.length;
          tail = (tail + atob(m.data)).slice(-256);
          if (!prompted && tail.includes("#")) {
            prompted = true;
            start = performance.now();
            write(`head -c ${bytes} /dev/zero | tr '\\0' x | fold -w 120; echo FLOOD-$((1+1))-END\r`);
          } else if (prompted && tail.includes("FLOOD-2-END")) {
            const seconds = (performance.now() - start) / 1000;
            bridge.invoke("ssh_close", { sessionId });
            done(seconds);
          }
        });
        bridge.invoke("ssh_open", { args: { sessionId, connection, tunnels: [], cols: 120, rows: 40, secret: null }, onEvent: channel }).then(
          () => setTimeout(() => write("\r"), 300),
          fail,
        );
      }),
    { connection, bytes },
  );
}

/** The resident bytes of the browser's processes: the one started with our profile and its
 * descendants. */
function browserResident(profile) {
  const procs = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${name}/status`, "utf8"))?.[1] ?? 0) * 1024;
      procs.push({ pid: Number(name), ppid, cmd, rss });
    } catch {
      // gone meanwhile
    }
  }
  const ours = new Set(procs.filter((p) => p.cmd.includes(profile) && !p.cmd.includes("--type=")).map((p) => p.pid));
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of procs) if (!ours.has(p.pid) && ours.has(p.ppid)) ours.add(p.pid), (grew = true);
  }
  return procs.filter((p) => ours.has(p.pid)).reduce((s, p) => s + p.rss, 0);
}

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

const promptDrawn = (page, timeout = 120000) => lastLineDrawn(page, PROMPT, timeout);

/** A `seq` flood of `seconds`, then Ctrl+C: seconds from the key to the prompt drawn; with `sample`,
 * called every second of the flood. */
async function floodThenInterrupt(page, seconds, sample) {
  await typeLine(page, "seq 1 100000000000");
  for (let s = 0; s < seconds; s++) {
    await sleep(1000);
    await sample?.();
  }
  const pressed = await page.evaluate(() => performance.now());
  await page.keyboard.press("Control+C");
  const drawn = await promptDrawn(page);
  await sleep(300);
  return (drawn - pressed) / 1000;
}

/** During a `seq` flood, a key typed every 400 ms: milliseconds until its echo is drawn (the first
 * drawn report at or past the echo's place in the output; the reports come every 32 KiB drawn, a
 * few milliseconds apart during a flood). */
async function echoDuringFlood(page, sessionId, samples) {
  await typeLine(page, "seq 1 100000000000");
  await sleep(1000);
  const times = [];
  for (let n = 0; n < samples; n++) {
    // One key, a character the flood never prints: its echo comes in one piece.
    const text = "q";
    await page.evaluate(({ sessionId, text }) => {
      window.__flood.probe = { channel: window.__flood.channelOf[sessionId], text, offset: null, typed: performance.now() };
    }, { sessionId, text });
    await page.keyboard.type(text);
    const ms = await page.waitForFunction((sessionId) => {
      const p = window.__flood.probe;
      if (p.offset === null) return null;
      const drawn = (window.__flood.acks[sessionId] ?? []).find(([bytes, t]) => bytes >= p.offset && t >= p.typed);
      return drawn ? drawn[1] - p.typed : null;
    }, sessionId, { polling: 5, timeout: 10000 }).then((h) => h.jsonValue(), async () => {
      progress("echo not seen: " + JSON.stringify(await page.evaluate((id) => ({ probe: window.__flood.probe, acks: (window.__flood.acks[id] ?? []).slice(-2), received: window.__flood.received, channelOf: window.__flood.channelOf }), sessionId)));
      return NaN;
    });
    times.push(ms);
    await sleep(400);
  }
  await page.keyboard.press("Control+C");
  await promptDrawn(page);
  await sleep(300);
  return times;
}

const median = (xs) => {
  const s = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const fmt = (xs, digits = 2) => xs.map((x) => x.toFixed(digits)).join(" ");

async function main() {
  const server = await startSshd();
  const dataHome = mkdtempSync(join(tmpdir(), "skarvel-bench-data-"));
  const profile = mkdtempSync(join(tmpdir(), "skarvel-bench-profile-"));
  writeWorkspace(join(dataHome, "com.skarvel.app"), {
    version: 1,
    projects: [{ id: "p", name: "Bancada", expanded: true, nodes: [sshConnection("c-a", "flood", server)], tunnels: [] }],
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
    page.on("crash", () => progress("the page crashed"));
    page.on("close", () => progress("the page closed"));
    page.on("console", (m) => m.type() === "error" && progress("console: " + m.text().slice(0, 200)));
    await page.addInitScript(watchBridge);
    await page.goto(host.url);
    await enter(page);
    await page.locator(".tree .row", { hasText: "flood" }).dblclick();
    await page.getByRole("button", { name: "Aceitar e salvar" }).click();
    await page.locator(".tab .status-dot.connected").waitFor();
    const sessionId = await page.evaluate(() => Object.keys(window.__flood.channelOf)[0]);
    await page.locator(".terminal-pane .terminal-host").first().click();
    await typeLine(page, `PS1='${PROMPT}'`);
    await promptDrawn(page);
    const cdp = await page.context().newCDPSession(page);
    const heap = async () => (await cdp.send("Runtime.getHeapUsage")).usedSize;
    const paced = await page.evaluate((id) => (window.__flood.acks[id] ?? []).length > 0, sessionId);

    progress("ready");
    const short = [];

    for (let r = 0; r < rounds; r++) short.push(await floodThenInterrupt(page, 2));
    progress("Ctrl+C after 2 s: " + fmt(short));
    const long = [];
    const memory = { heap0: 0, heapMax: 0, rss0: 0, rssMax: 0 };
    for (let r = 0; r < rounds; r++) {
      memory.heap0 = memory.heap0 || (await heap());
      memory.rss0 = memory.rss0 || browserResident(profile);
      long.push(await floodThenInterrupt(page, longSeconds, async () => {
        memory.heapMax = Math.max(memory.heapMax, await heap());
        memory.rssMax = Math.max(memory.rssMax, browserResident(profile));
      }));
    }
    progress(`Ctrl+C after ${longSeconds} s: ` + fmt(long));
    const echoes = paced ? await echoDuringFlood(page, sessionId, option("echoes", 5 * rounds)) : [];

    progress("echoes: " + fmt(echoes, 0));
    const bytes = megabytes * 1000 * 1000;
    const total = bytes + Math.ceil(bytes / 120); // the newlines of fold
    const drawnSeconds = [];
    const coreSeconds = [];
    for (let r = 0; r < rounds; r++) {
      const start = await page.evaluate(() => performance.now());
      await typeLine(page, `head -c ${bytes} /dev/zero | tr '\\0' x | fold -w 120; echo FLOOD-$((1+1))-END`);
      drawnSeconds.push(((await promptDrawn(page, 600000)) - start) / 1000);
      progress("drawn: " + drawnSeconds.at(-1).toFixed(2) + " s");
      coreSeconds.push(await rawChannelFlood(page, server, bytes));
      progress("core: " + coreSeconds.at(-1).toFixed(2) + " s");
    }
    const discarded = await page.evaluate(() => window.__flood.discarded ?? 0);
    const mb = (b) => (b / 1e6).toFixed(0);
    const rate = (s) => total / s / 1e6;
    console.log(`terminal flood, dev host + Chromium, ${rounds} rounds (median; the rounds after it)`);
    console.log(`pacing by drawn reports: ${paced ? "on" : "off (the page sends none)"}`);
    console.log(`Ctrl+C after a 2 s flood → last byte drawn: ${median(short).toFixed(2)} s (${fmt(short)})`);
    console.log(`Ctrl+C after a ${longSeconds} s flood → last byte drawn: ${median(long).toFixed(2)} s (${fmt(long)})`);
    if (paced) console.log(`key typed into the flooded terminal → echo drawn: ${median(echoes).toFixed(0)} ms (max ${Math.max(...echoes.filter((x) => !Number.isNaN(x))).toFixed(0)} ms, ${echoes.length} keys)`);
    const drawnRates = drawnSeconds.map(rate);
    const coreRates = coreSeconds.map(rate);
    console.log(`drawn rate (${mb(total)} MB, end marker on screen): ${median(drawnRates).toFixed(1)} MB/s (${fmt(drawnRates, 1)})`);
    console.log(`core channel rate (same flood, no widget): ${median(coreRates).toFixed(1)} MB/s (${fmt(coreRates, 1)})`);
    console.log(`drawn / core: ${(median(drawnRates) / median(coreRates)).toFixed(2)}`);
    console.log(`memory through the ${longSeconds} s floods: page JS heap ${mb(memory.heap0)} → max ${mb(memory.heapMax)} MB (+${mb(memory.heapMax - memory.heap0)}), browser resident ${mb(memory.rss0)} → max ${mb(memory.rssMax)} MB (+${mb(memory.rssMax - memory.rss0)})`);
    console.log(`"write data discarded" errors: ${discarded}`);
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
