// What can be taken out of a terminal tab, against the real core and a real sshd: the whole output
// copied and saved to a text file, and the PNG snapshot (size and a few pixels checked). Dialogs
// and the clipboard are the dev host's stand-ins.
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readPng } from "./png.mjs";
import { startSshd } from "./sshd.mjs";
import { openTrusted, sshWorkspace, typeLine, waitForOutput } from "./terminalSteps.mjs";
import { check, enter } from "./workspace.mjs";

const NEEDS = ["vault_create", "workspace_save", "ssh_open", "ssh_write", "save_text_file", "save_binary_file"];

let server = null;
let local = null;

const toast = (page, text) => page.locator(".toast", { hasText: text }).waitFor();

export const tests = [
  {
    name: "terminal output: copy all, save to a text file, PNG snapshot with Ctrl+Shift+S",
    needs: NEEDS,
    async prepare(appData) {
      server = await startSshd();
      const root = mkdtempSync(join(tmpdir(), "skarvel-e2e-output-"));
      local = { root, standins: join(root, "standins"), shots: join(root, "snapshots") };
      mkdirSync(local.standins);
      mkdirSync(local.shots);
      sshWorkspace(appData, server, {
        sftp: { openOnConnect: false, showHidden: true },
        snapshot: { defaultDir: local.shots, alwaysUseDefault: true },
      });
    },
    env: () => ({ SKARVEL_DEVHOST_STANDINS: local.standins }),
    async run(page, { shot }) {
      try {
        await enter(page);
        await openTrusted(page);
        await typeLine(page, "printf '\\033[41m  RED  \\033[0m\\n'; echo fim-$((40+2))");
        await waitForOutput(page, "fim-42");
        // The shell's next prompt is in too, so the output no longer changes under the export.
        await page.waitForFunction(() => {
          const rows = [...document.querySelectorAll(".terminal-pane .xterm-rows > div")].map((r) => r.textContent.trim());
          const at = rows.indexOf("fim-42");
          return at >= 0 && rows[at + 1] !== "";
        });

        await page.getByTitle("Copiar toda a saída do terminal").click();
        await page.locator(".toast.success", { hasText: /^Saída copiada \(\d+ linhas\)\.$/ }).waitFor();
        const copied = await page.evaluate(() => window.__SKARVEL_BRIDGE__.op("clipboard.readText"));
        check(copied.includes("fim-42\n") && copied.includes("  RED") && copied.endsWith("\n"), "the clipboard holds the output: " + JSON.stringify(copied));
        check(!/[ \t]\n/.test(copied), "no line keeps trailing blanks");

        const target = join(local.root, "saida.txt");
        writeFileSync(join(local.standins, "dialog-answer.json"), JSON.stringify(target));
        await page.getByTitle("Salvar toda a saída em arquivo de texto…").click();
        await toast(page, "Saída salva em " + target);
        const request = JSON.parse(readFileSync(join(local.standins, "dialog-request.json"), "utf8"));
        check(request.op === "dialog.save" && request.args.title === "Salvar saída do terminal", "the save dialog: " + JSON.stringify(request));
        check(/^lab-ssh_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.txt$/.test(request.args.defaultPath), "default name: " + request.args.defaultPath);
        check(readFileSync(target, "utf8") === copied, "the saved file holds the same text as the clipboard");

        // The snapshot goes straight into the default folder (alwaysUseDefault): no dialog.
        await page.locator(".terminal-pane .terminal-host").click();
        await page.keyboard.press("Control+Shift+S");
        await toast(page, "Snapshot salvo em " + local.shots + "/lab-ssh_");
        const files = readdirSync(local.shots);
        check(files.length === 1 && /^lab-ssh_.*\.png$/.test(files[0]), "one PNG in the default folder: " + files);
        await shot("40-terminal-snapshot-toast");

        // The image: 12 px margins at scale 2 around the widget's cells, painted with the theme.
        const geometry = await page.evaluate(() => {
          const rows = [...document.querySelectorAll(".terminal-pane .xterm-rows > div")];
          const ctx = document.createElement("canvas").getContext("2d");
          ctx.font = "14px 'Cascadia Mono', Consolas, 'DejaVu Sans Mono', 'Ubuntu Mono', monospace";
          return { rows: rows.length, redRow: rows.findIndex((r) => r.textContent.trim() === "RED"), w: ctx.measureText("W").width };
        });
        await typeLine(page, "echo cols-$(tput cols)-end");
        await page.waitForFunction(() => /cols-\d+-end/.test(document.querySelector(".terminal-pane .xterm-rows").textContent));
        const text = await page.locator(".terminal-pane .xterm-rows").innerText();
        const cols = Number(text.match(/cols-(\d+)-end/)[1]);
        const image = readFileSync(join(local.shots, files[0]));
        if (process.env.SKARVEL_E2E_SHOTS) writeFileSync(join(process.env.SKARVEL_E2E_SHOTS, "41-terminal-snapshot-image.png"), image);
        const png = readPng(image);
        const H = Math.ceil(14 * 1.1);
        check(png.width === Math.ceil((cols * geometry.w + 24) * 2), `width ${png.width} for ${cols} columns of ${geometry.w}`);
        check(png.height === Math.ceil((geometry.rows * H + 24) * 2), `height ${png.height} for ${geometry.rows} rows of ${H}`);
        check(png.pixel(4, 4) === "#1e1e1e", "the margin is the theme's background: " + png.pixel(4, 4));
        const red = png.pixel(Math.round((12 + geometry.w / 2) * 2), Math.round((12 + geometry.redRow * H + H / 2) * 2));
        check(red === "#cd3131", "the red background cell is the theme's red: " + red);
        check(png.pixel(png.width - 3, png.height - 3) === "#1e1e1e", "the far corner is background");
        // Ctrl+Shift+S reached no session: the shell still answers (an XOFF would have frozen it).
        check(text.includes("cols-"), "the shell answered after the snapshot");
      } finally {
        await server?.stop();
        rmSync(local.root, { recursive: true, force: true });
      }
    },
  },
];
