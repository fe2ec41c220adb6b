// End-to-end: the built interface in headless Chromium, against the real core through the dev host.
// Usage: npm run e2e [-- [--report FILE] [FILTER]]  (SKARVEL_DEVHOST overrides the dev host's path;
// default ../build/skarvel-devhost; SKARVEL_E2E_SHOTS names a folder for the screenshots the tests
// take; a filter text runs only the tests whose name contains it). FILE receives
// {"tests": [{name, status, reason}]} with status "passed", "failed" or "skipped". The exit code is
// 0 only when every test ran and passed. A test's run gets `shot`, its `appData`, and
// `otherHost(env)`, which starts one more dev host on a fresh data folder (stopped with the test).
import { spawn } from "node:child_process";
import { accessSync, constants, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
const args = process.argv.slice(2);
const reportAt = args.indexOf("--report");
const reportPath = reportAt >= 0 ? args.splice(reportAt, 2)[1] : null;
const only = args[0] ?? "";
const tests = [];
for (const file of readdirSync(here).filter((f) => f.endsWith(".e2e.mjs")).sort()) {
  const mod = await import(join(here, file));
  tests.push(...mod.tests.filter((t) => t.name.includes(only)));
}
const shots = process.env.SKARVEL_E2E_SHOTS || "";

const devhost = process.env.SKARVEL_DEVHOST || resolve(here, "../../build/skarvel-devhost");
const browserPath = process.env.SKARVEL_CHROMIUM || "/usr/bin/chromium";

function executable(p) {
  try {
    accessSync(p, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** Starts the dev host on a free port with its own data folder; resolves with its page address. */
function startDevhost(dataHome, extraEnv) {
  return new Promise((ok, fail) => {
    const child = spawn(devhost, ["--port", "0"], {
      env: { ...process.env, ...extraEnv, XDG_DATA_HOME: dataHome },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    const timer = setTimeout(() => fail(new Error("dev host printed no address in 20 s: " + err)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/skarvel-devhost listening on (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/);
      if (m) {
        clearTimeout(timer);
        ok({ child, url: m[1] });
      }
    });
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`dev host ended (${code}) before it was ready: ${err}`));
    });
  });
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const t = setTimeout(() => child.kill("SIGKILL"), 5000);
  await done;
  clearTimeout(t);
}

/** Commands the core does not know. Each is asked with no arguments: a known command refuses them and does nothing. */
async function missingCommands(page, names) {
  return page.evaluate(async (list) => {
    const out = [];
    for (const cmd of list) {
      const answer = await window.__SKARVEL_BRIDGE__.invoke(cmd, {}).then(() => "", (e) => String(e));
      if (answer === `Command ${cmd} not found`) out.push(cmd);
    }
    return out;
  }, names);
}

const results = [];

function record(name, status, reason = "") {
  results.push({ name, status, reason });
}

async function runAll() {
  const cannotRun = !executable(devhost)
    ? `no dev host at ${devhost} (build it first)`
    : !executable(browserPath)
      ? `${browserPath} is missing (tools/setup.sh installs chromium)`
      : null;
  if (cannotRun) {
    console.log(`e2e: ${cannotRun}`);
    for (const t of tests) record(t.name, "failed", cannotRun);
    return;
  }
  for (const t of tests) {
    const dataHome = mkdtempSync(join(tmpdir(), "skarvel-e2e-data-"));
    const profile = mkdtempSync(join(tmpdir(), "skarvel-e2e-profile-"));
    let host = null;
    let browser = null;
    let page = null;
    const others = [];
    try {
      await t.prepare?.(join(dataHome, "com.skarvel.app"));
      host = await startDevhost(dataHome, (await t.env?.(dataHome)) ?? {});
      browser = await chromium.launchPersistentContext(profile, {
        executablePath: browserPath,
        headless: true,
        args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      });
      page = browser.pages()[0] ?? (await browser.newPage());
      await page.setViewportSize(t.viewport ?? { width: 1280, height: 800 });
      page.setDefaultTimeout(15000);
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      await page.goto(host.url);
      const missing = await missingCommands(page, t.needs ?? []);
      if (missing.length) {
        const reason = `the core has no ${missing.join(", ")} yet`;
        console.log(`  skip ${t.name}: ${reason}`);
        record(t.name, "skipped", reason);
        continue;
      }
      const shot = async (name) => {
        if (!shots) return;
        mkdirSync(shots, { recursive: true });
        await page.screenshot({ path: join(shots, name + ".png") });
      };
      const otherHost = async (env = {}) => {
        const other = { home: mkdtempSync(join(tmpdir(), "skarvel-e2e-data-")), host: null };
        others.push(other);
        other.host = await startDevhost(other.home, env);
        return { url: other.host.url, appData: join(other.home, "com.skarvel.app") };
      };
      await t.run(page, { shot, appData: join(dataHome, "com.skarvel.app"), otherHost });
      if (errors.length) throw new Error("page errors: " + errors.join("; "));
      console.log(`  ok   ${t.name}`);
      record(t.name, "passed");
    } catch (e) {
      const lines = String(e?.stack ?? e).split("\n").slice(0, 6);
      console.log(`  FAIL ${t.name}\n       ${lines.join("\n       ")}`);
      const text = await page?.evaluate(() => document.body.innerText).catch(() => null);
      const shows = text ? "the page shows: " + JSON.stringify(text.slice(0, 400)) : "";
      if (shows) console.log("       " + shows);
      record(t.name, "failed", [...lines, shows].filter(Boolean).join("\n"));
    } finally {
      await browser?.close().catch(() => {});
      await stop(host?.child);
      for (const o of others) {
        await stop(o.host?.child);
        rmSync(o.home, { recursive: true, force: true });
      }
      rmSync(dataHome, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    }
  }
}

async function main() {
  await runAll();
  const count = (status) => results.filter((r) => r.status === status).length;
  if (reportPath) writeFileSync(reportPath, JSON.stringify({ tests: results }, null, 2));
  const skipped = count("skipped");
  console.log(`e2e: ${count("passed")} passed, ${count("failed")} failed` + (skipped ? `, ${skipped} skipped` : ""));
  return results.length > 0 && count("passed") === results.length ? 0 : 1;
}

process.exit(await main());
