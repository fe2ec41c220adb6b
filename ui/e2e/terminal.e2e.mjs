// The terminal pane against the real core and a real sshd: open from the tree, the trust prompt,
// typing and output, the session's size following the pane, exit and Enter to reconnect.
import { check, enter } from "./workspace.mjs";
import { startSshd } from "./sshd.mjs";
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
];
