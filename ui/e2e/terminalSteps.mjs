// Steps the terminal and file-browser flows share: a workspace with the test server, opening a
// connection with its trust prompt, typing and waiting for output.
import { writeWorkspace } from "./workspace.mjs";
import { sshConnection } from "./sshd.mjs";

/** A workspace with one SSH connection "lab-ssh" to the server. */
export function sshWorkspace(appData, server, settings = {}) {
  writeWorkspace(appData, {
    version: 1,
    projects: [{ id: "p1", name: "Laboratório", expanded: true, nodes: [sshConnection("c-lab", "lab-ssh", server)], tunnels: [] }],
    settings,
  });
}

export const rowsText = (page) => page.locator(".terminal-pane .xterm-rows").first().innerText();

/** Waits until the visible terminal shows the text. */
export async function waitForOutput(page, text, timeout = 15000) {
  await page.waitForFunction(
    (t) => [...document.querySelectorAll(".terminal-pane .xterm-rows")].some((el) => el.textContent.replace(/\u00a0/g, " ").includes(t)),
    text,
    { timeout },
  );
}

/** Waits, looking at every frame, until the text (blanks at its end aside) is the last line the
 * first terminal shows; answers the page's time (performance.now) of that frame. */
export async function lastLineDrawn(page, text, timeout = 15000) {
  const at = await page.waitForFunction(
    (t) => {
      const rows = [...document.querySelectorAll(".terminal-pane .xterm-rows > div")].map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd());
      return (rows.filter((r) => r !== "").at(-1) ?? "") === t.trimEnd() ? performance.now() : null;
    },
    text,
    { polling: "raf", timeout },
  );
  return at.jsonValue();
}

/** Opens the connection from the tree and accepts its host key. */
export async function openTrusted(page, name = "lab-ssh") {
  await page.locator(".tree .row", { hasText: name }).dblclick();
  await page.getByRole("dialog", { name: "Host desconhecido" }).waitFor();
  await page.getByRole("button", { name: "Aceitar e salvar" }).click();
  await page.locator(".tab .status-dot.connected").waitFor();
}

/** Types a command line into the focused terminal. */
export async function typeLine(page, text) {
  await page.locator(".terminal-pane .terminal-host").first().click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

