// The real desktop window for the interface's benchmarks, driven as tests/fixtures/webdriver.hpp
// drives it: a private X display (Xvfb) with a window manager (openbox, so that the window can be
// minimised as a user minimises it), a private session bus, WebKitWebDriver on a free loopback port
// and one session whose browser is the program started with its test switch. Scripts run in the
// window's own page; keys reach the window as X events (xdotool, through the XTEST extension), so
// they take the road a user's keys take.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { accepting, freePort, stopChild } from "../e2e/processes.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Starts `argv` and reads the line it writes on descriptor 3 (Xvfb's display number, the bus's
 * address). */
function startReadingFd3(argv, env) {
  return new Promise((ok, fail) => {
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ["ignore", "ignore", "ignore", "pipe"] });
    let out = "";
    child.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) ok({ child, line: out.trim() });
    });
    child.once("exit", (code) => fail(new Error(`${argv[0]} ended: ${code}`)));
  });
}

function webdriver(port, method, path, body) {
  return new Promise((ok, fail) => {
    const data = body === undefined ? "" : JSON.stringify(body);
    const req = request(
      { host: "127.0.0.1", port, method, path, headers: { "Content-Type": "application/json; charset=utf-8", "Content-Length": Buffer.byteLength(data) } },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("end", () => {
          const parsed = text ? JSON.parse(text) : {};
          if (res.statusCode !== 200) fail(new Error(`WebDriver ${method} ${path}: ${text.slice(0, 500)}`));
          else ok(parsed.value);
        });
      },
    );
    req.on("error", fail);
    req.end(data);
  });
}

/** The processes `isRoot` picks and their descendants: pid, parent, name, command line and resident
 * bytes of each. */
export function processTree(isRoot) {
  const procs = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const status = readFileSync(`/proc/${name}/status`, "utf8");
      procs.push({
        pid: Number(name),
        ppid: Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]),
        comm: /Name:\s+(\S+)/.exec(status)?.[1] ?? "",
        cmd: readFileSync(`/proc/${name}/cmdline`, "utf8"),
        rss: Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0) * 1024,
      });
    } catch {
      // gone meanwhile
    }
  }
  const ours = new Set(procs.filter(isRoot).map((p) => p.pid));
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of procs) if (!ours.has(p.pid) && ours.has(p.ppid)) ours.add(p.pid), (grew = true);
  }
  return procs.filter((p) => ours.has(p.pid));
}

/** The window: `program` (the built `velmora`) with its data folder under a fresh temporary folder;
 * `prepare(dataDir)` writes its files before it starts. */
export async function startDesktopWindow(program, prepare, size = { width: 1600, height: 900 }) {
  const dir = mkdtempSync(join(tmpdir(), "skarvel-bench-desktop-"));
  for (const sub of ["data", "cache", "config", "run", "home"]) mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
  prepare(join(dir, "data", "com.skarvel.app"));
  const children = [];
  const base = { ...process.env };
  delete base.WAYLAND_DISPLAY;
  const x = await startReadingFd3(["/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-noreset"], base);
  children.push(x.child);
  const display = ":" + x.line;
  const bus = await startReadingFd3(["/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=3"], base);
  children.push(bus.child);
  const env = {
    ...base, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.line,
    XDG_DATA_HOME: join(dir, "data"), XDG_CACHE_HOME: join(dir, "cache"), XDG_CONFIG_HOME: join(dir, "config"),
    XDG_RUNTIME_DIR: join(dir, "run"), HOME: join(dir, "home"), NO_AT_BRIDGE: "1", GTK_A11Y: "none", GDK_BACKEND: "x11",
  };
  children.push(spawn("/usr/bin/openbox", ["--sm-disable"], { env, stdio: "ignore" }));
  const port = await freePort();
  const driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
  children.push(driver);
  for (let i = 0; i < 300 && !(await accepting(port)); i++) await sleep(100);
  const caps = { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } } } };
  const session = (await webdriver(port, "POST", "/session", caps)).sessionId;
  const call = (method, path, body) => webdriver(port, method, `/session/${session}${path}`, body);
  await call("POST", "/timeouts", { script: 3600000 });
  const xdotool = (...args) => execFileSync("/usr/bin/xdotool", args, { env, encoding: "utf8" }).trim();
  let windowId = "";
  for (let i = 0; i < 200 && !windowId; i++) {
    try {
      windowId = xdotool("search", "--onlyvisible", "--name", "^Skarvel$").split("\n")[0];
    } catch {
      await sleep(100);
    }
  }
  if (!windowId) throw new Error("the desktop window did not show");
  xdotool("windowsize", "--sync", windowId, String(size.width), String(size.height));
  xdotool("windowactivate", "--sync", windowId);

  /** Runs `fn(arg)` in the page (an async function's value is waited for). */
  const evaluate = async (fn, arg) => {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn.toString()})(arguments[0])).then((v) => done({ v }), (e) => done({ e: String(e && e.stack || e) }));`;
    const r = await call("POST", "/execute/async", { script, args: [arg === undefined ? null : arg] });
    if (r && r.e) throw new Error("in the page: " + r.e);
    return r ? r.v : undefined;
  };
  /** `fn(arg)` checked at every animation frame until it gives something but null; that value (null
   * after `timeout` ms). */
  const untilFrame = (fn, arg, timeout) =>
    evaluate(
      new Function("a", `return new Promise((done) => {
        const fn = (${fn.toString()}); const until = Date.now() + a.timeout;
        const step = () => { const v = fn(a.arg); if (v !== null && v !== undefined) return done(v); if (Date.now() > until) return done(null); requestAnimationFrame(step); };
        requestAnimationFrame(step); });`),
      { arg, timeout },
    );
  /** The processes of the program (the driver's descendants). */
  const processes = () => processTree((p) => p.ppid === driver.pid);

  return {
    name: "desktop window (WebKitGTK, Xvfb + openbox)",
    display,
    evaluate,
    untilFrame,
    find: async (css) => Object.values(await call("POST", "/element", { using: "css selector", value: css }))[0],
    findXpath: async (xpath) => Object.values(await call("POST", "/element", { using: "xpath", value: xpath }))[0],
    click: (element) => call("POST", `/element/${element}/click`, {}),
    fill: (element, text) => call("POST", `/element/${element}/value`, { text }),
    /** Keys as X events to the focused window. */
    type: (text) => void xdotool("type", "--delay", "1", text),
    key: (name) => void xdotool("key", name),
    minimise: () => void xdotool("windowminimize", "--sync", windowId),
    resize: (to) => void xdotool("windowsize", "--sync", windowId, String(to.width), String(to.height)),
    restore: () => void xdotool("windowactivate", "--sync", windowId),
    resident: () => processes().reduce((s, p) => s + p.rss, 0),
    webProcesses: () => processes().filter((p) => p.comm.startsWith("WebKitWebProces")).map((p) => p.pid),
    async close() {
      await webdriver(port, "DELETE", `/session/${session}`).catch(() => {});
      for (const c of children.reverse()) await stopChild(c, 3000);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
