// Benchmark (not a test): terminal floods from a real sshd to the rendered widget, through the real
// core, the page driven as a user drives it, on two targets one after the other: headless Chromium
// through the dev host (its own bridge connection is the only one: the dev host keeps one page
// connection), and the desktop window (WebKitGTK under Xvfb with a window manager, driven through
// WebKitWebDriver, keys sent as X events: desktopWindow.mjs).
//   node bench/terminalFlood.mjs [--rounds 5] [--long 20] [--megabytes 200] [--echoes 5*rounds]
//                                [--targets chromium,desktop] [--cases interrupt,echo,rate,hidden]
//                                [--sizes 1280x800,1600x900,1920x1080] [--survive SECONDS]
//   (SKARVEL_DEVHOST / SKARVEL_CHROMIUM as for e2e; SKARVEL_DESKTOP: the desktop program, default
//   build/velmora)
// Cases, each the median of the rounds, per target; the first three at each window size of --sizes
// (the page's viewport in Chromium, the window's size in the desktop window), the widget's size
// setting how fast it draws:
// - Ctrl+C during a full-speed `seq` flood of 2 s and of --long s: seconds from the key to the last
//   byte drawn (the shell's prompt as the last line on screen), and the widget's drawing rate through
//   the floods;
// - a key typed into the flooded terminal itself while the flood runs: milliseconds until the widget
//   has taken in its echo (its write callback for the piece of output that holds it);
// - the drawn rate of a `head -c | tr | fold` flood (until its end marker is on screen) against the
//   core's own channel rate in the same run (the same flood on a session of the page's own bridge
//   whose messages are only decoded, no widget);
// - the memory through the --long flood (Chromium: the page's JS heap; both: the resident size of the
//   browser's or the program's processes), and the widget's "write data discarded" errors;
// - the desktop window only: the remote program's own rate (the bytes its `tee` has written per
//   second) while the window is shown and while it is minimised, and the time from restoring the
//   window to its first frame.
// --survive S: instead of the cases, a `seq` flood of S seconds in the desktop window, watching that
// its web process stays the same one and its page is not loaded again.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { sshConnection, startSshd } from "../e2e/sshd.mjs";
import { enter, PASSWORD, writeWorkspace } from "../e2e/workspace.mjs";
import { processTree, startDesktopWindow } from "./desktopWindow.mjs";

const here = new URL(".", import.meta.url).pathname;
const option = (name, fallback) => {
  const at = process.argv.indexOf("--" + name);
  return at >= 0 ? process.argv[at + 1] : fallback;
};
const rounds = Number(option("rounds", 5));
const longSeconds = Number(option("long", 20));
const megabytes = Number(option("megabytes", 200));
const echoes = Number(option("echoes", 5 * rounds));
const survive = Number(option("survive", 0));
const cases = option("cases", "interrupt,echo,rate,hidden").split(",");
const targets = option("targets", survive ? "desktop" : "chromium,desktop").split(",");
const sizes = option("sizes", survive ? "1600x900" : "1280x800,1600x900,1920x1080").split(",").map((s) => {
  const [width, height] = s.split("x").map(Number);
  return { width, height, name: s };
});
const devhostPath = process.env.SKARVEL_DEVHOST || resolve(here, "../../build/skarvel-devhost");
const desktopPath = process.env.SKARVEL_DESKTOP || resolve(here, "../../build/velmora");
const browserPath = process.env.SKARVEL_CHROMIUM || "/usr/bin/chromium";
const PROMPT = "fim> ";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const began = Date.now();
const progress = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(0)} s] ${what}\n`);
/** Milliseconds on the machine's clock; the page's clock() below reads the same one. */
const clock = () => performance.timeOrigin + performance.now();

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

/** In the page, once its terminal pane is up: watches the pane's widget (found through the pane's
 * component state) by wrapping its write. Counts the output bytes written to it and taken in (its
 * write callback), notes when a probed byte's piece is taken in, and counts the widget's "write data
 * discarded" errors. Answers whether the widget was found. */
function watchWidget() {
  const host = document.querySelector(".terminal-pane .terminal-host");
  const key = host && Object.keys(host).find((k) => k.startsWith("__reactFiber$"));
  let widget = null;
  for (let fiber = key ? host[key] : null; fiber && !widget; fiber = fiber.return) {
    for (let h = fiber.memoizedState; h && typeof h === "object" && "next" in h && !widget; h = h.next) {
      const c = h.memoizedState && h.memoizedState.current;
      if (c && typeof c.write === "function" && c.buffer && c.options) widget = c;
    }
  }
  if (!widget) return false;
  const now = () => performance.timeOrigin + performance.now();
  const w = (window.__flood = { received: 0, drawn: 0, probe: null, discarded: 0 });
  const write = widget.write.bind(widget);
  widget.write = (data, done) => {
    if (typeof data === "string") return write(data, done);
    const n = data.length;
    w.received += n;
    const p = w.probe;
    const mark = p && !p.seen && data.indexOf(p.byte) >= 0 ? p : null;
    if (mark) mark.seen = true;
    return write(data, () => {
      w.drawn += n;
      if (mark) mark.at = now();
      done?.();
    });
  };
  window.addEventListener("error", (e) => {
    if (String(e.message).includes("write data discarded")) w.discarded++;
  });
  return true;
}

/** The last line the first terminal shows (blanks at its end aside) is `t` (checked at a frame):
 * the page's clock then. */
function lastLineIs(t) {
  const rows = [...document.querySelectorAll(".terminal-pane .xterm-rows > div")].map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd());
  return (rows.filter((r) => r !== "").at(-1) ?? "") === t.trimEnd() ? performance.timeOrigin + performance.now() : null;
}

/** The core's own rate: a session on the page's own bridge whose channel messages are only decoded,
 * looking for the end marker, without a widget (and without drawn reports, so unpaced). Answers the
 * seconds from the command to the marker. */
function rawChannelFlood({ connection, bytes }) {
  return new Promise((done, fail) => {
    const bridge = window.__SKARVEL_BRIDGE__;
    const sessionId = crypto.randomUUID();
    let tail = "";
    let start = 0;
    let prompted = false;
    const write = (text) => bridge.invoke("ssh_write", { sessionId, data: [...new TextEncoder().encode(text)] });
    let got = 0;
    setTimeout(() => fail(new Error(`raw flood: ${got} bytes, prompted ${prompted}, tail ${JSON.stringify(tail)}`)), 120000);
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
  });
}

/** The resident bytes of the browser's processes: the one started with our profile and its
 * descendants. */
const browserResident = (profile) =>
  processTree((p) => p.cmd.includes(profile) && !p.cmd.includes("--type=")).reduce((s, p) => s + p.rss, 0);

/** A workspace with one connection to the server. */
const floodWorkspace = (server) => (appData) =>
  writeWorkspace(appData, {
    version: 1,
    projects: [{ id: "p", name: "Bancada", expanded: true, nodes: [sshConnection("c-a", "flood", server)], tunnels: [] }],
    settings: { sftp: { openOnConnect: false, showHidden: true } },
  });

/** Headless Chromium through the dev host, with the terminal open. */
async function chromiumTarget(server) {
  const dataHome = mkdtempSync(join(tmpdir(), "skarvel-bench-data-"));
  const profile = mkdtempSync(join(tmpdir(), "skarvel-bench-profile-"));
  floodWorkspace(server)(join(dataHome, "com.skarvel.app"));
  const host = await startDevhost(dataHome);
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath, headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  const page = browser.pages()[0] ?? (await browser.newPage());
  await page.setViewportSize({ width: 1600, height: 900 });
  page.setDefaultTimeout(600000);
  page.on("crash", () => progress("the page crashed"));
  page.on("close", () => progress("the page closed"));
  page.on("console", (m) => m.type() === "error" && progress("console: " + m.text().slice(0, 200)));
  await page.goto(host.url);
  await enter(page);
  await page.locator(".tree .row", { hasText: "flood" }).dblclick();
  await page.getByRole("button", { name: "Aceitar e salvar" }).click();
  await page.locator(".tab .status-dot.connected").waitFor();
  await page.locator(".terminal-pane .terminal-host").first().click();
  const cdp = await page.context().newCDPSession(page);
  return {
    name: "dev host + headless Chromium",
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    untilFrame: async (fn, arg, timeout) => (await page.waitForFunction(fn, arg, { polling: "raf", timeout })).jsonValue(),
    type: (text) => page.keyboard.type(text),
    key: (name) => page.keyboard.press(name),
    resize: (size) => page.setViewportSize({ width: size.width, height: size.height }),
    heap: async () => (await cdp.send("Runtime.getHeapUsage")).usedSize,
    resident: () => browserResident(profile),
    async close() {
      await browser.close().catch(() => {});
      host.child.kill("SIGTERM");
      rmSync(dataHome, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The desktop window, with the terminal open. Keys are X events; the page's elements are found
 * and clicked through the WebDriver. */
async function desktopTarget(server) {
  const win = await startDesktopWindow(desktopPath, floodWorkspace(server));
  const waitFor = async (fn, arg, timeout = 60000) => {
    const until = Date.now() + timeout;
    for (;;) {
      const v = await win.evaluate(fn, arg).catch(() => null);
      if (v !== null && v !== undefined && v !== false) return v;
      if (Date.now() > until) throw new Error("timed out waiting for " + fn.toString().slice(0, 120));
      await sleep(50);
    }
  };
  await waitFor(() => document.querySelector("input[placeholder='Senha mestre']") !== null);
  await win.fill(await win.find("input[placeholder='Senha mestre']"), PASSWORD);
  await win.fill(await win.find("input[placeholder='Confirmar senha']"), PASSWORD);
  await win.click(await win.findXpath("//button[contains(., 'Criar cofre')]"));
  await waitFor(() => document.querySelector(".app .top-bar") !== null);
  await win.evaluate(() => {
    const row = [...document.querySelectorAll(".tree .row")].find((r) => r.textContent.includes("flood"));
    row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
  });
  await waitFor(() => [...document.querySelectorAll("button")].some((b) => b.textContent.includes("Aceitar e salvar")));
  await win.click(await win.findXpath("//button[contains(., 'Aceitar e salvar')]"));
  await waitFor(() => document.querySelector(".tab .status-dot.connected") !== null);
  await win.click(await win.find(".terminal-pane .terminal-host"));
  const xkeys = { Enter: "Return", "Control+C": "ctrl+c" };
  return { ...win, waitFor, key: (name) => win.key(xkeys[name] ?? name) };
}

async function typeLine(t, text) {
  await t.type(text);
  await t.key("Enter");
}

const promptDrawn = (t, timeout = 120000) => t.untilFrame(lastLineIs, PROMPT, timeout);

async function ready(t) {
  await typeLine(t, `PS1='${PROMPT}'`);
  await promptDrawn(t);
  if (!(await t.evaluate(watchWidget))) throw new Error("the terminal widget was not found");
}

/** A `seq` flood of `seconds`, then Ctrl+C: seconds from the key to the prompt drawn; with `sample`,
 * called every second of the flood. */
async function floodThenInterrupt(t, seconds, sample) {
  await typeLine(t, "seq 1 100000000000");
  let from = null;
  for (let s = 0; s < seconds; s++) {
    await sleep(1000);
    if (s === 0) from = { at: clock(), drawn: await t.evaluate(() => window.__flood.drawn) };
    await sample?.();
  }
  const until = { at: clock(), drawn: await t.evaluate(() => window.__flood.drawn) };
  if (seconds > 1) seqRates.push((until.drawn - from.drawn) / ((until.at - from.at) / 1000));
  const before = await t.evaluate(() => window.__flood.received);
  const pressed = clock();
  await t.key("Control+C");
  const drawn = await promptDrawn(t);
  await sleep(300);
  afterInterrupt.push((await t.evaluate(() => window.__flood.received)) - before);
  return (drawn - pressed) / 1000;
}
/** The output bytes that reached the widget after each Ctrl+C of floodThenInterrupt, and the widget's
 * drawing rate through each flood (from its first second to the key). */
const afterInterrupt = [];
const seqRates = [];

/** During a `seq` flood, a key typed every 400 ms: milliseconds until the widget has taken in the
 * piece of output that holds its echo. */
async function echoDuringFlood(t, samples) {
  await typeLine(t, "seq 1 100000000000");
  await sleep(1000);
  const times = [];
  for (let n = 0; n < samples; n++) {
    // One key, a character the flood never prints.
    await t.evaluate(() => {
      window.__flood.probe = { byte: 0x71, seen: false, at: null };
    });
    const typed = clock();
    await t.type("q");
    let at = null;
    for (let i = 0; i < 500 && at === null; i++) {
      at = await t.evaluate(() => window.__flood.probe.at);
      if (at === null) await sleep(5);
    }
    if (at === null) progress("echo not seen");
    times.push(at === null ? NaN : at - typed);
    await sleep(400);
  }
  await t.key("Control+C");
  await promptDrawn(t);
  await sleep(300);
  return times;
}

/** Desktop only: the remote program's rate (what its `tee` wrote per second into a file beside the
 * server) over 5 s with the window shown, then minimised; then the time from restoring the window
 * to its first frame. */
async function shownAgainstMinimised(t, server) {
  const file = join(server.dir, "flood.out");
  const size = () => {
    try {
      return statSync(file).size;
    } catch {
      return 0;
    }
  };
  const rate = async (ms) => {
    const a = size();
    const t0 = Date.now();
    await sleep(ms);
    return (size() - a) / ((Date.now() - t0) / 1000) / 1e6;
  };
  await typeLine(t, `seq 1 100000000000 | tee ${file}`);
  await sleep(3000);
  const shown = await rate(5000);
  t.minimise();
  await sleep(1500);
  const state = await t.evaluate(() => document.visibilityState);
  const minimised = await rate(5000);
  const restoring = clock();
  t.restore();
  const frame = await t.untilFrame(() => performance.timeOrigin + performance.now(), null, 10000);
  await t.key("Control+C");
  await promptDrawn(t);
  rmSync(file, { force: true });
  await sleep(300);
  return { shown, minimised, state, restoredMs: frame - restoring };
}

const median = (xs) => {
  const s = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const fmt = (xs, digits = 2) => xs.map((x) => x.toFixed(digits)).join(" ");
const mb = (b) => (b / 1e6).toFixed(0);

/** Resizes the target and waits until its widget has taken the new size (its rows change, then stay
 * for half a second) with the prompt drawn again. */
async function resizeTo(t, size) {
  const rows = () => t.evaluate(() => document.querySelectorAll(".terminal-pane .xterm-rows > div").length);
  const before = await rows();
  await t.resize(size);
  let now = before;
  for (let i = 0; i < 50 && now === before; i++) {
    await sleep(100);
    now = await rows();
  }
  for (let last = -1; last !== now; ) {
    last = now;
    await sleep(500);
    now = await rows();
  }
  await typeLine(t, "");
  await promptDrawn(t);
}

async function measure(t, server) {
  const out = [];
  const say = (line) => {
    out.push(line);
    progress(line);
  };
  const memory = { heap0: 0, heapMax: 0, rss0: 0, rssMax: 0 };
  for (const size of sizes) {
    await resizeTo(t, size);
    say(`window ${size.name} (${await t.evaluate(() => document.querySelectorAll(".terminal-pane .xterm-rows > div").length)} rows):`);
    await measureAtSize(t, server, say, memory);
  }
  if (cases.includes("interrupt")) {
    const heap = t.heap ? `page JS heap ${mb(memory.heap0)} → max ${mb(memory.heapMax)} MB (+${mb(memory.heapMax - memory.heap0)}), ` : "";
    say(`memory through the ${longSeconds} s floods: ${heap}resident ${mb(memory.rss0)} → max ${mb(memory.rssMax)} MB (+${mb(memory.rssMax - memory.rss0)})`);
  }
  say(`"write data discarded" errors: ${await t.evaluate(() => window.__flood.discarded)}`);
  if (t.minimise && cases.includes("hidden")) {
    const runs = [];
    for (let r = 0; r < rounds; r++) runs.push(await shownAgainstMinimised(t, server));
    const shown = runs.map((x) => x.shown);
    const minimised = runs.map((x) => x.minimised);
    say(`remote program's rate, window shown: ${median(shown).toFixed(1)} MB/s (${fmt(shown, 1)}); minimised (page ${runs[0].state}): ${median(minimised).toFixed(1)} MB/s (${fmt(minimised, 1)}); minimised / shown ${(median(minimised) / median(shown)).toFixed(2)}`);
    say(`window restored → its first frame: ${median(runs.map((x) => x.restoredMs)).toFixed(0)} ms (${fmt(runs.map((x) => x.restoredMs), 0)})`);
  }
  return out;
}

/** The interrupt, echo and rate cases at the target's present size. */
async function measureAtSize(t, server, say, memory) {
  if (cases.includes("interrupt")) {
    afterInterrupt.length = 0;
    seqRates.length = 0;
    const short = [];
    for (let r = 0; r < rounds; r++) short.push(await floodThenInterrupt(t, 2));
    say(`Ctrl+C after a 2 s flood → quiet (last byte drawn): ${median(short).toFixed(2)} s (${fmt(short)})`);
    const long = [];
    for (let r = 0; r < rounds; r++) {
      memory.heap0 = memory.heap0 || (t.heap ? await t.heap() : 0);
      memory.rss0 = memory.rss0 || t.resident();
      long.push(await floodThenInterrupt(t, longSeconds, async () => {
        if (t.heap) memory.heapMax = Math.max(memory.heapMax, await t.heap());
        memory.rssMax = Math.max(memory.rssMax, t.resident());
      }));
    }
    say(`Ctrl+C after a ${longSeconds} s flood → quiet (last byte drawn): ${median(long).toFixed(2)} s (${fmt(long)})`);
    say(`output that reached the widget after the Ctrl+C: ${(median(afterInterrupt) / 1e6).toFixed(2)} MB median (${afterInterrupt.map((b) => (b / 1e6).toFixed(2)).join(" ")})`);
    say(`drawn rate of the \`seq\` floods: ${(median(seqRates) / 1e6).toFixed(2)} MB/s median (${seqRates.map((b) => (b / 1e6).toFixed(2)).join(" ")})`);
  }
  if (cases.includes("echo")) {
    const echo = await echoDuringFlood(t, echoes);
    const seen = echo.filter((x) => !Number.isNaN(x));
    say(`key typed into the flooded terminal → its echo taken in by the widget: ${median(echo).toFixed(0)} ms (max ${Math.max(...seen).toFixed(0)} ms, ${seen.length} of ${echo.length} keys)`);
  }
  if (cases.includes("rate")) {
    const bytes = megabytes * 1000 * 1000;
    const total = bytes + Math.ceil(bytes / 120); // the newlines of fold
    const drawnSeconds = [];
    const coreSeconds = [];
    for (let r = 0; r < rounds; r++) {
      const command = `head -c ${bytes} /dev/zero | tr '\\0' x | fold -w 120; echo FLOOD-$((1+1))-END`;
      await t.type(command);
      // The command's echo on screen first, so that the prompt before it is not taken for its end.
      await t.untilFrame(lastLineIs, PROMPT + command, 30000);
      const start = clock();
      await t.key("Enter");
      drawnSeconds.push(((await promptDrawn(t, 600000)) - start) / 1000);
      coreSeconds.push(await t.evaluate(rawChannelFlood, { connection: sshConnection("c-raw", "raw", server), bytes }));
      progress(`drawn ${drawnSeconds.at(-1).toFixed(2)} s, core ${coreSeconds.at(-1).toFixed(2)} s`);
    }
    const rate = (s) => total / s / 1e6;
    const drawnRates = drawnSeconds.map(rate);
    const coreRates = coreSeconds.map(rate);
    say(`drawn rate (${mb(total)} MB, end marker on screen): ${median(drawnRates).toFixed(1)} MB/s (${fmt(drawnRates, 1)})`);
    say(`core channel rate (same flood, no widget): ${median(coreRates).toFixed(1)} MB/s (${fmt(coreRates, 1)})`);
    say(`drawn / core: ${(median(drawnRates) / median(coreRates)).toFixed(2)}`);
  }
}

/** A `seq` flood of `seconds` in the desktop window, checked every 5 s: its web process is the one
 * it started with and its page was not loaded again. */
async function survival(t, seconds) {
  const pids = t.webProcesses().join(",");
  const origin = await t.evaluate(() => performance.timeOrigin);
  await typeLine(t, "seq 1 100000000000");
  const start = Date.now();
  let ended = null;
  while (Date.now() - start < seconds * 1000 && ended === null) {
    await sleep(5000);
    const now = t.webProcesses().join(",");
    const same = await t.evaluate(() => performance.timeOrigin).then((o) => o === origin, () => false);
    if (now !== pids || !same) ended = (Date.now() - start) / 1000;
  }
  if (ended !== null) return `the web process ended after ${ended.toFixed(0)} s of flooding (web processes ${pids} → ${t.webProcesses().join(",")})`;
  const pressed = clock();
  await t.key("Control+C");
  const drawn = await promptDrawn(t);
  return `the web process survived ${seconds} s of flooding (pid ${pids}); Ctrl+C → last byte drawn ${((drawn - pressed) / 1000).toFixed(2)} s`;
}

async function main() {
  const server = await startSshd();
  const report = [];
  try {
    for (const name of targets) {
      const t = name === "desktop" ? await desktopTarget(server) : await chromiumTarget(server);
      try {
        await ready(t);
        progress(`${t.name}: ready`);
        if (survive) report.push(`${t.name}: ${await survival(t, survive)}`);
        else report.push(`terminal flood, ${t.name}, ${rounds} rounds (median; the rounds after it)`, ...(await measure(t, server)));
      } finally {
        await t.close();
      }
    }
  } finally {
    await server.stop();
  }
  console.log(report.join("\n"));
}

await main();
process.exit(0);
