// The remote-desktop pane against the real core and a real xrdp: connect, accept the server's
// certificate, the login screen drawn on the canvas, typing into it, the desktop following the
// pane's size, a PNG snapshot, and the session ended with the tab.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { check, enter, writeWorkspace } from "./workspace.mjs";
import { startXrdp } from "./xrdp.mjs";

const desktop = (port, security = "tls") => ({
  version: 1,
  projects: [{
    id: "p1", name: "Laboratório", expanded: true, tunnels: [],
    nodes: [{ kind: "connection", id: "c-xrdp", name: "xrdp-local", protocol: "rdp", rdp: { host: "127.0.0.1", port, username: "", security } }],
  }],
  settings: {},
});

/** What the canvas shows: its size, how many distinct colours a sample of its pixels has, and a
 * checksum of them all. */
const canvasState = (page) => page.evaluate(() => {
  const c = document.querySelector(".rdp-pane canvas");
  if (!c || c.width === 0) return null;
  const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  const colours = new Set();
  let sum = 0;
  for (let i = 0; i < data.length; i += 4) {
    const v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    sum = (sum * 31 + v + data[i + 3]) >>> 0;
    if (i % 64 === 0) colours.add(v);
  }
  return { width: c.width, height: c.height, colours: colours.size, sum, opaque: data[3] === 255 };
});

async function until(what, probe, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last.ok) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(what + ": " + JSON.stringify(last));
}

/** Established TCP connections to the port (the session's own, while it lives). */
const connectionsTo = (port) =>
  execFileSync("ss", ["-Htn", "state", "established", `( dport = :${port} )`], { encoding: "utf8" }).trim().split("\n").filter(Boolean).length;

/** Waits until the canvas has not changed for 600 ms (every key typed has been drawn). */
async function settle(page) {
  let last = null;
  await until("the desktop settles", async () => {
    await page.waitForTimeout(600);
    const now = (await canvasState(page))?.sum;
    const same = now === last;
    last = now;
    return { ok: same };
  });
}

/** A checksum of the canvas's pixels in a rectangle of the desktop. */
const regionSum = (page, r) => page.evaluate(({ x, y, w, h }) => {
  const data = document.querySelector(".rdp-pane canvas").getContext("2d").getImageData(x, y, w, h).data;
  let sum = 0;
  for (let i = 0; i < data.length; i++) sum = (sum * 31 + data[i]) >>> 0;
  return sum;
}, r);

/** Where a desktop pixel is on the page: the canvas's box with the desktop fitted and centred in it. */
const pageOf = (page, x, y) => page.evaluate(([px, py]) => {
  const c = document.querySelector(".rdp-pane canvas");
  const b = c.getBoundingClientRect();
  const s = Math.min(b.width / c.width, b.height / c.height);
  return { x: b.left + (b.width - c.width * s) / 2 + px * s, y: b.top + (b.height - c.height * s) / 2 + py * s };
}, [x, y]);

const hostSize = (page) => page.evaluate(() => {
  const r = document.querySelector(".rdp-host").getBoundingClientRect();
  const side = (v) => Math.min(4096, Math.max(200, Math.floor(v / 2) * 2));
  return { width: side(r.width), height: side(r.height) };
});

export const tests = [
  {
    name: "remote desktop: xrdp's login screen on the canvas, typing, resizing, snapshot and close",
    needs: ["vault_create", "rdp_open", "save_binary_file"],
    async run(page, { shot, appData }) {
      const xrdp = await startXrdp();
      const sent = [];
      // What the page sends to the core (the input batches), as the browser's own network log sees it.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Network.enable");
      cdp.on("Network.webSocketFrameSent", (f) => f.response.payloadData.includes("rdp_input") && sent.push(f.response.payloadData));
      try {
        const shots = join(appData, "..", "shots");
        mkdirSync(shots, { recursive: true });
        const doc = desktop(xrdp.port);
        doc.settings = { snapshot: { defaultDir: shots, alwaysUseDefault: true } };
        writeWorkspace(appData, doc);
        await enter(page);
        await page.locator(".tree .row", { hasText: "xrdp-local" }).dblclick();
        await page.locator(".rdp-pane .pane-message", { hasText: `Conectando a 127.0.0.1:${xrdp.port}…` }).waitFor();

        // The server's certificate is new: the trust prompt asks, and accepting it lets the session up.
        await page.getByText("Certificado desconhecido (RDP)").waitFor();
        await shot("rdp-01-certificate");
        await page.getByRole("button", { name: "Aceitar e salvar" }).click();
        await page.locator(".rdp-pane canvas").waitFor({ state: "visible" });
        const expected = await hostSize(page);
        const login = await until("the login screen is drawn", async () => {
          const s = await canvasState(page);
          return { ...s, ok: !!s && s.colours > 8 && s.opaque };
        });
        check(login.width === expected.width && login.height === expected.height,
          `the desktop has the pane's size: ${login.width}x${login.height}, pane ${JSON.stringify(expected)}`);
        check(readFileSync(join(appData, "known_hosts.json"), "utf8").includes(`"rdp:[127.0.0.1]:${xrdp.port}"`), "the accepted certificate is remembered");
        check(await page.evaluate(() => document.activeElement?.classList.contains("rdp-host")), "the desktop has the keyboard focus");
        await shot("rdp-02-login-screen");

        // Typing into the login box changes what the canvas shows.
        const before = (await canvasState(page)).sum;
        await page.keyboard.type("skarvel");
        await until("the typed text shows on the desktop", async () => {
          const s = await canvasState(page);
          return { ...s, ok: s.sum !== before };
        });
        await settle(page);
        await shot("rdp-03-typed");

        // A smaller window: the pane shrinks and asks the remote desktop to follow, once, with the
        // pane's new size; the request reaches the server's display control. xrdp 0.9 keeps its login
        // screen at its size (a newer one answers "resized", and the canvas takes the new size).
        await page.setViewportSize({ width: 1000, height: 640 });
        const smaller = await hostSize(page);
        check(smaller.width < expected.width && smaller.height < expected.height, "the pane shrank: " + JSON.stringify(smaller));
        const resizes = () => sent.flatMap((text) => JSON.parse(text).args.events).filter((e) => e.type === "resize");
        await until("the pane asks for its new size", async () => ({ sent: resizes(), ok: resizes().length > 0 }));
        await until("the server receives the monitor layout", async () => ({ ok: /dynamic_monitor_data: msg_type 2\b/.test(xrdp.log()) }));
        check(JSON.stringify(resizes()) === JSON.stringify([{ type: "resize", ...smaller }]), "one resize request: " + JSON.stringify(resizes()));
        const view = await until("the desktop is drawn fitted into the smaller pane", async () => {
          const s = await canvasState(page);
          const boxes = await page.evaluate(() => [".rdp-host", ".rdp-pane canvas"].map((q) => {
            const r = document.querySelector(q).getBoundingClientRect();
            return [r.x, r.y, r.width, r.height].map(Math.round);
          }));
          const same = s && (s.width === smaller.width && s.height === smaller.height || s.width === expected.width);
          return { s, boxes, ok: !!same && JSON.stringify(boxes[0]) === JSON.stringify(boxes[1]) };
        });
        check(view.s.colours > 8, "the desktop is still drawn");

        // A click on the password box of the scaled, letterboxed desktop lands there: the keyboard
        // focus leaves the user name box, and what is typed next shows in the password box. (xrdp
        // centres its login window: the password box lies 67 pixels below the desktop's centre.)
        const W = view.s.width, H = view.s.height;
        const passwordBox = { x: W / 2 - 40, y: H / 2 + 61, w: 160, h: 12 };
        const target = await pageOf(page, W / 2 + 40, H / 2 + 67);
        await page.mouse.click(target.x, target.y);
        // The caret moves into the password box: wait until the desktop stays put.
        await settle(page);
        const passwordBefore = await regionSum(page, passwordBox);
        await page.keyboard.type("segredo");
        await until("the password box shows what is typed", async () => ({ ok: (await regionSum(page, passwordBox)) !== passwordBefore }));
        await shot("rdp-05-password");
        await shot("rdp-04-resized");

        // Actual size and back, then the snapshot into the default folder.
        await page.getByTitle("Tamanho real (sem escala)").click({ force: true });
        await page.locator(".rdp-host.actual").waitFor();
        await shot("rdp-06-actual-size");
        await page.getByTitle("Ajustar à aba").click({ force: true });
        await page.getByTitle("Snapshot: salvar imagem PNG da área de trabalho").click({ force: true });
        const toast = await page.locator(".toast.success").innerText();
        const files = readdirSync(shots);
        check(files.length === 1 && /^xrdp-local_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.png$/.test(files[0]), "snapshot file: " + files);
        check(toast.includes("Imagem salva: " + join(shots, files[0])), "toast: " + toast);
        const png = readFileSync(join(shots, files[0]));
        check(png.subarray(1, 4).toString() === "PNG" && png.length > 2000, "a PNG image of the desktop, " + png.length + " bytes");

        // Closing the tab ends the session: its connection to the server goes away.
        check(connectionsTo(xrdp.port) >= 1, "the session holds a connection to the server");
        await page.locator(".tab", { hasText: "xrdp-local" }).locator(".tab-close").click();
        await until("the session's connection ends", async () => ({ n: connectionsTo(xrdp.port), ok: connectionsTo(xrdp.port) === 0 }));
      } catch (e) {
        throw new Error(String(e?.message ?? e) + "\nxrdp log: " + xrdp.log().slice(-600));
      } finally {
        await xrdp.stop();
      }
    },
  },
  {
    name: "remote desktop: a server that goes away ends the session, and \"Conectar de novo\" reconnects",
    needs: ["vault_create", "rdp_open"],
    async run(page, { shot, appData }) {
      let xrdp = await startXrdp();
      try {
        writeWorkspace(appData, desktop(xrdp.port));
        await enter(page);
        await page.locator(".tree .row", { hasText: "xrdp-local" }).dblclick();
        await page.getByRole("button", { name: "Aceitar e salvar" }).click();
        await page.locator(".rdp-pane canvas").waitFor({ state: "visible" });
        await xrdp.stop();
        const message = page.locator(".rdp-pane .pane-message");
        await message.getByRole("button", { name: "Conectar de novo" }).waitFor({ timeout: 30000 });
        await shot("rdp-07-ended");
        const port = xrdp.port;
        xrdp = await startXrdp({ port });
        await message.getByRole("button", { name: "Conectar de novo" }).click();
        // The new server has a certificate of its own: the prompt shows the change.
        await page.getByText("ATENÇÃO: o certificado RDP mudou").waitFor();
        await page.getByRole("button", { name: "Aceitar novo certificado" }).click();
        await page.locator(".rdp-pane canvas").waitFor({ state: "visible" });
        await until("the login screen is drawn again", async () => {
          const s = await canvasState(page);
          return { ...s, ok: !!s && s.colours > 8 };
        });
      } finally {
        await xrdp.stop();
      }
    },
  },
];
