// Floods through the terminal pane against the real core and a real sshd: a long flood arrives whole
// (the widget never throws output away), and a flood stopped by Ctrl+C stops on the screen at once.
import { startSshd } from "./sshd.mjs";
import { lastLineDrawn, openTrusted, sshWorkspace, typeLine, waitForOutput } from "./terminalSteps.mjs";
import { check, enter } from "./workspace.mjs";

const NEEDS = ["vault_create", "workspace_save", "ssh_open", "ssh_write"];
const PROMPT = "fim> ";

let server = null;

/** The visible rows of the first terminal, blanks trimmed at the end of each. */
const rows = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".terminal-pane .xterm-rows > div")].map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd()));

async function prepare(appData) {
  server = await startSshd();
  sshWorkspace(appData, server, { sftp: { openOnConnect: false, showHidden: true } });
}

/** A test's run: the steps on a shell whose prompt is PROMPT, the server stopped after them. */
const onShell = (steps) => async (page) => {
  try {
    await enter(page);
    await openTrusted(page);
    await typeLine(page, `PS1='${PROMPT}'`);
    await waitForOutput(page, PROMPT);
    await steps(page);
  } finally {
    await server?.stop();
  }
};

export const tests = [
  {
    name: "terminal flood: a 20 s flood at full speed arrives whole, nothing thrown away",
    needs: NEEDS,
    prepare,
    run: onShell(async (page) => {
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      // Every byte of a long flood is drawn, in order, with the drawn reports pacing it all along.
      await typeLine(page, "timeout 20 seq 1 1000000000000; echo FLOOD-$((1+1))-END");
      await waitForOutput(page, "FLOOD-2-END", 240000);
      const shown = await rows(page);
      const end = shown.findIndex((r) => r.endsWith("FLOOD-2-END"));
      // The last line of the flood may be cut by the time-out.
      const lines = shown.slice(0, end).filter((r) => /^\d+$/.test(r)).map(Number).slice(0, -1);
      check(lines.length >= 10, "the flood's last lines are on screen: " + JSON.stringify(shown.slice(0, end + 1)));
      check(lines.every((n, i) => i === 0 || n === lines[i - 1] + 1), "the last lines follow each other: " + JSON.stringify(lines));
      check(errors.length === 0, "the widget threw nothing away: " + errors.slice(0, 3).join("; "));
    }),
  },
  {
    name: "terminal flood: Ctrl+C during a full-speed flood stops the drawing at once",
    needs: NEEDS,
    prepare,
    run: onShell(async (page) => {
      await typeLine(page, "seq 1 1000000000");
      await page.waitForTimeout(5000);
      const pressed = await page.evaluate(() => performance.now());
      await page.keyboard.press("Control+C");
      // The drawing has ended once the prompt is the last line drawn.
      const seconds = ((await lastLineDrawn(page, PROMPT, 60000)) - pressed) / 1000;
      check(seconds < 1.5, `the prompt was drawn ${seconds.toFixed(2)} s after Ctrl+C`);
      await typeLine(page, "echo ok-$((1+1))");
      await waitForOutput(page, "ok-2");
    }),
  },
  {
    name: "terminal flood: a tab not shown keeps drawing its flood, paced all the same",
    needs: NEEDS,
    prepare,
    run: onShell(async (page) => {
      await typeLine(page, "seq 1 1500000; echo HIDDEN-$((1+1))-END");
      // Another tab is shown meanwhile: the first one stays mounted, hidden.
      await page.locator(".tree .row", { hasText: "lab-ssh" }).dblclick();
      await page.waitForFunction(() => document.querySelectorAll(".tab .status-dot.connected").length === 2);
      await page.waitForTimeout(12000);
      await page.locator(".tab").first().click();
      // Had it stopped while hidden, seconds of drawing would be left now.
      await waitForOutput(page, "HIDDEN-2-END", 1500);
    }),
  },
];
