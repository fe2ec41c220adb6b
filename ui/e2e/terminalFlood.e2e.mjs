// Floods through the terminal pane against the real core and a real sshd: a long flood on a page
// too slow to draw it as fast as it comes arrives whole (the widget never throws output away), and a
// flood stopped by Ctrl+C stops on the screen at once.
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
    name: "terminal flood: a long flood on a page slower than the flood arrives whole, nothing thrown away",
    needs: NEEDS,
    prepare,
    run: onShell(async (page) => {
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      // The page's processor slowed down: output comes far faster than the widget draws it.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 8 });
      const lines = 8000000; // about 71 MB through the terminal
      await typeLine(page, `seq 1 ${lines}; echo FLOOD-$((1+1))-END`);
      await page.waitForTimeout(10000);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
      check(errors.length === 0, "the widget threw nothing away while slowed: " + errors.slice(0, 3).join("; "));
      await waitForOutput(page, "FLOOD-2-END", 240000);
      const shown = await rows(page);
      const end = shown.indexOf("FLOOD-2-END");
      const tail = shown.slice(0, end).filter((r) => /^\d+$/.test(r)).map(Number);
      check(tail.length >= 10, "the flood's last lines are on screen: " + JSON.stringify(shown.slice(0, end)));
      check(tail.every((n, i) => n === lines - tail.length + 1 + i), "the last lines are the flood's own, in order: " + JSON.stringify(tail));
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
];
