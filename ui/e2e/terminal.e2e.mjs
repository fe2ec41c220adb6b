// The terminal pane against the real core and a real sshd: open from the tree, the trust prompt,
// typing and output, the session's size following the pane, exit and Enter to reconnect.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { check, enter, writeWorkspace } from "./workspace.mjs";
import { sshConnection, startSshd } from "./sshd.mjs";
import { rowsText, sshWorkspace, typeLine, waitForOutput } from "./terminalSteps.mjs";

const NEEDS = ["vault_create", "workspace_save", "ssh_open", "ssh_write", "ssh_resize", "hostkey_respond"];

let server = null;

async function sttySize(page, marker) {
  await typeLine(page, `echo ${marker}-$(stty size | tr ' ' x)-end`);
  const text = await page.waitForFunction(
    (m) => {
      const all = [...document.querySelectorAll(".terminal-pane .xterm-rows")].map((el) => el.textContent).join("\n");
      const found = all.match(new RegExp(m + "-(\\d+)x(\\d+)-end"));
      return found ? [Number(found[1]), Number(found[2])] : null;
    },
    marker,
  );
  return text.jsonValue();
}

const screenRows = (page) => page.locator(".terminal-pane .xterm-rows > div").count();

export const tests = [
  {
    name: "terminal: open from the tree, trust prompt, type, resize, exit and Enter to reconnect",
    needs: NEEDS,
    prepare: async (appData) => {
      server = await startSshd();
      sshWorkspace(appData, server, { sftp: { openOnConnect: false, showHidden: true } });
    },
    async run(page, { shot }) {
      try {
        await enter(page);
        await page.locator(".tree .row", { hasText: "lab-ssh" }).dblclick();
        await page.getByRole("dialog", { name: "Host desconhecido" }).waitFor();
        await waitForOutput(page, `Conectando a root@127.0.0.1:${server.port}…`);
        await shot("20-terminal-trust-prompt");
        await page.getByRole("button", { name: "Aceitar e salvar" }).click();
        await page.locator(".tab .status-dot.connected").waitFor();

        await typeLine(page, "echo skarvel-$((6*7))");
        await waitForOutput(page, "skarvel-42");
        await shot("21-terminal-output");

        const [rows1, cols1] = await sttySize(page, "size1");
        check(rows1 === (await screenRows(page)), `stty rows ${rows1} are the widget's rows ${await screenRows(page)}`);
        await page.setViewportSize({ width: 900, height: 560 });
        await page.waitForFunction((r) => document.querySelectorAll(".terminal-pane .xterm-rows > div").length < r, rows1);
        const [rows2, cols2] = await sttySize(page, "size2");
        check(rows2 === (await screenRows(page)), `after the resize stty rows ${rows2} are the widget's rows`);
        check(rows2 < rows1 && cols2 < cols1, `the session shrank with the pane: ${rows1}x${cols1} → ${rows2}x${cols2}`);

        await typeLine(page, "exit");
        await waitForOutput(page, "[Sessão encerrada (código 0)] Pressione Enter para reconectar.");
        await page.locator(".tab .status-dot.closed").waitFor();
        check(await page.locator(".reconnect-btn").isVisible(), "the reconnect button shows after the session ended");
        await shot("22-terminal-closed");
        await page.keyboard.press("Enter");
        await page.locator(".tab .status-dot.connected").waitFor();
        check((await page.locator(".reconnect-btn").count()) === 0, "the reconnect button is gone once connected");
        await typeLine(page, "echo again-$((7*7))");
        await waitForOutput(page, "again-49");
        const text = await rowsText(page);
        check(text.includes("skarvel-42"), "the earlier output stays above the new session's");
        await shot("23-terminal-reconnected");
      } finally {
        await server?.stop();
      }
    },
  },
  {
    name: "terminal: a trust prompt leaves the screen with its attempt (deadline, tab closed) and never stacks",
    needs: [...NEEDS, "ssh_close"],
    prepare: async (appData) => {
      server = await startSshd();
      const connection = sshConnection("c-lab", "lab-ssh", server);
      connection.ssh.connectTimeoutSecs = 3;
      writeWorkspace(appData, {
        version: 1,
        projects: [{ id: "p1", name: "Laboratório", expanded: true, nodes: [connection], tunnels: [] }],
        settings: { sftp: { openOnConnect: false } },
      });
    },
    async run(page, { shot, appData }) {
      try {
        await enter(page);
        const prompts = page.getByRole("dialog", { name: "Host desconhecido" });
        const knownHosts = join(appData, "known_hosts.json");
        const timedOut = `tempo esgotado ao conectar em 127.0.0.1:${server.port}`;
        const failures = async () => (await rowsText(page)).split(timedOut).length - 1;
        await page.locator(".tree .row", { hasText: "lab-ssh" }).dblclick();
        await prompts.waitFor();
        await shot("24-terminal-trust-prompt-waiting");
        // The deadline passes unanswered: the terminal fails and its prompt leaves with it.
        for (let round = 1; round <= 2; round++) {
          await page.waitForFunction(
            ([t, n]) => [...document.querySelectorAll(".terminal-pane .xterm-rows")].map((el) => el.textContent.replace(/\u00a0/g, " ")).join("\n").split(t).length - 1 === n,
            [timedOut, round],
            { timeout: 15000 },
          );
          const failedAt = Date.now();
          await page.waitForFunction(() => document.querySelectorAll('[role="dialog"]').length === 0, null, { timeout: 1500 });
          check(Date.now() - failedAt < 1500, "the prompt left with the failure");
          check((await failures()) === round, `attempt ${round} failed once`);
          if (round === 1) await shot("25-terminal-prompt-withdrawn-at-deadline");
          check(!existsSync(knownHosts), "an unanswered prompt stores nothing");
          // Enter tries again: one prompt, the new attempt's, never stacked on an earlier one.
          await page.locator(".terminal-pane .terminal-host").first().click();
          await page.keyboard.press("Enter");
          await prompts.waitFor();
          check((await page.getByRole("dialog").count()) === 1, `one prompt on screen at attempt ${round + 1}`);
        }
        // Closing the tab ends the attempt at its prompt: the prompt goes at once.
        await page.locator(".tab .tab-close").first().click();
        await page.waitForFunction(() => document.querySelectorAll('[role="dialog"]').length === 0, null, { timeout: 1500 });
        await shot("26-terminal-prompt-withdrawn-at-close");
        check(!existsSync(knownHosts), "a closed attempt's prompt stores nothing");
        // A fresh attempt answered in time still connects and stores the key.
        await page.locator(".tree .row", { hasText: "lab-ssh" }).dblclick();
        await prompts.waitFor();
        check((await page.getByRole("dialog").count()) === 1, "one prompt for the fresh attempt");
        await page.getByRole("button", { name: "Aceitar e salvar" }).click();
        await page.locator(".tab .status-dot.connected").waitFor();
        check(existsSync(knownHosts), "the accepted key is stored");
      } finally {
        await server?.stop();
      }
    },
  },
];
