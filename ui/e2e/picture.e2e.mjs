// The workbench as a user sees it, for the picture on the README: a project of saved connections, an
// SSH terminal to a real sshd beside an SFTP file browser on the same server with a finished download.
// The flow checks that the two panes fill the pane area and that the terminal and the file list fill
// their panes; with SKARVEL_E2E_SHOTS set it saves the window as workbench.png there.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { box, check, enter, near, writeWorkspace } from "./workspace.mjs";
import { sshConnection, startSshd } from "./sshd.mjs";
import { openTrusted, typeLine, waitForOutput } from "./terminalSteps.mjs";

const NEEDS = ["vault_create", "workspace_save", "ssh_open", "ssh_write", "files_connect", "sftp_list", "sftp_download"];

let server = null;
let local = null;

const elsewhere = (id, name, host, username) => ({
  kind: "connection", id, name, protocol: "ssh",
  ssh: { host, port: 22, username, auth: { method: "password" }, keepaliveSecs: 30, connectTimeoutSecs: 15 },
});

function pictureWorkspace(appData) {
  const sftp = { ...sshConnection("c-files", "arquivos-web", server), protocol: "sftp" };
  writeWorkspace(appData, {
    version: 1,
    projects: [
      {
        id: "p-infra", name: "Infraestrutura", expanded: true,
        nodes: [
          { kind: "folder", id: "f-prod", name: "Produção", expanded: true, children: [
            sshConnection("c-web", "web-01", server),
            sftp,
            elsewhere("c-db", "db-01", "10.20.0.12", "postgres"),
            { kind: "connection", id: "c-grafana", name: "grafana", protocol: "web", web: { url: "https://grafana.exemplo.com.br/", ignoreCertErrors: false } },
          ] },
          { kind: "folder", id: "f-hml", name: "Homologação", expanded: true, children: [
            elsewhere("c-hml", "hml-01", "10.30.0.5", "deploy"),
            { kind: "connection", id: "c-ftp", name: "ftp-parceiros", protocol: "ftp", ftp: { host: "ftp.exemplo.com.br", port: 21, username: "parceiro", security: "explicit", passive: true, connectTimeoutSecs: 15 } },
          ] },
          { kind: "connection", id: "c-win", name: "estação-suporte", protocol: "rdp", rdp: { host: "10.20.0.40", port: 3389, username: "suporte", security: "auto" } },
        ],
        tunnels: [
          { id: "t-pg", name: "postgres", kind: "local", sshConnectionId: "c-db", bindHost: "127.0.0.1", bindPort: 15432, destHost: "127.0.0.1", destPort: 5432, startWithConnection: false },
        ],
      },
      { id: "p-lab", name: "Laboratório", expanded: true, nodes: [elsewhere("c-lab", "lab-01", "192.168.56.10", "ana")], tunnels: [] },
    ],
    settings: { sftp: { openOnConnect: false } },
  });
}

export const tests = [
  {
    name: "workbench picture: a terminal and a file browser side by side fill the pane area",
    needs: NEEDS,
    async prepare(appData) {
      server = await startSshd();
      local = { root: mkdtempSync(join(tmpdir(), "skarvel-e2e-picture-")) };
      local.standins = join(local.root, "standins");
      mkdirSync(local.standins);
      const home = server.sftpHome;
      for (const d of ["backups", "logs", "www"]) mkdirSync(join(home, d));
      writeFileSync(join(home, "deploy.sh"), "#!/bin/sh\nset -e\nrsync -a www/ /srv/www/\n".repeat(40));
      writeFileSync(join(home, "nginx.conf"), "server {\n  listen 80;\n  root /srv/www;\n}\n".repeat(60));
      writeFileSync(join(home, "acessos.csv"), "data;acessos\n" + Array.from({ length: 4000 }, (_, i) => `2026-11-${String(1 + (i % 30)).padStart(2, "0")};${i * 7}`).join("\n"));
      writeFileSync(join(home, "leia-me.txt"), "Servidor web de produção.\n");
      pictureWorkspace(appData);
    },
    env: () => ({ SKARVEL_DEVHOST_STANDINS: local.standins }),
    async run(page, { shot }) {
      try {
        await enter(page);
        await openTrusted(page, "web-01");
        await waitForOutput(page, "#");
        await typeLine(page, "cd && clear");
        await typeLine(page, "uptime -p; ls -l");
        await waitForOutput(page, "acessos.csv");

        // The same server's files in a tab of their own: its key is trusted now, so no question.
        await page.locator(".tree .row", { hasText: "arquivos-web" }).dblclick();
        const files = page.locator(".files-pane");
        const fileRow = (name) => files.locator(".sftp-row", { has: page.locator(".entry-name", { hasText: new RegExp(`^${name.replace(/\./g, "\\.")}$`) }) });
        await fileRow("acessos.csv").waitFor();
        await fileRow("acessos.csv").click();
        const target = join(local.root, "acessos.csv");
        writeFileSync(join(local.standins, "dialog-answer.json"), JSON.stringify(target));
        await files.getByTitle("Baixar selecionados").click();
        await files.locator('.sftp-transfers .transfer.done[data-direction="down"]', { hasText: "acessos.csv" }).waitFor();
        check(readFileSync(target, "utf8") === readFileSync(join(server.sftpHome, "acessos.csv"), "utf8"), "the download is the server's file");

        // The terminal on the left, the files beside it.
        await page.locator(".tab", { hasText: "web-01" }).click();
        await page.locator(".tab", { hasText: "arquivos-web" }).click({ button: "right" });
        await page.locator(".context-menu .menu-item", { hasText: "Abrir em painel ao lado" }).click();
        await page.waitForFunction(() => document.querySelector(".tab-content")?.classList.contains("layout-cols2"));
        await page.locator(".terminal-pane .terminal-host").first().click();

        const area = await box(page.locator(".tab-content"));
        const panes = await page.evaluate(() =>
          [...document.querySelectorAll(".tab-content > .split-pane")]
            .filter((el) => getComputedStyle(el).display !== "none")
            .map((el) => {
              const r = el.getBoundingClientRect();
              return { x: r.x, y: r.y, w: r.width, h: r.height, files: el.classList.contains("files-pane") };
            })
            .sort((a, b) => a.x - b.x));
        check(panes.length === 2 && !panes[0].files && panes[1].files, "the terminal, then the files: " + JSON.stringify(panes));
        for (const [i, p] of panes.entries()) {
          near(p.y, area.y, 0.5, `pane ${i} starts at the top of the area`);
          near(p.h, area.height, 0.5, `pane ${i} is as high as the area`);
        }
        near(panes[0].x, area.x, 0.5, "the left pane starts at the area's left edge");
        near(panes[1].x + panes[1].w, area.x + area.width, 0.5, "the right pane ends at the area's right edge");
        near(panes[0].w + panes[1].w + 2, area.width, 0.5, "the two panes and the gap fill the width");

        // What each pane shows lies inside it, under its header, and fills it to its bottom edge.
        const inner = await page.evaluate(() => {
          const rect = (el) => {
            const r = el.getBoundingClientRect();
            return { x: r.x, y: r.y, right: r.right, bottom: r.bottom };
          };
          const term = document.querySelector(".split-pane.terminal-pane");
          const files = document.querySelector(".split-pane.files-pane");
          return {
            scrolled: [term.scrollTop, term.scrollLeft, files.scrollTop, files.scrollLeft],
            termHeader: rect(term.querySelector(".pane-header")), host: rect(term.querySelector(".terminal-host")),
            screen: rect(term.querySelector(".xterm-screen")), filesHeader: rect(files.querySelector(".pane-header")),
            transfers: rect(files.querySelector(".sftp-transfers")),
          };
        });
        const [left, right] = panes;
        check(JSON.stringify(inner.scrolled) === "[0,0,0,0]", "no pane is scrolled: " + JSON.stringify(inner.scrolled));
        near(inner.termHeader.y, left.y, 0.5, "the terminal pane's header is at its top");
        near(inner.filesHeader.y, right.y, 0.5, "the files pane's header is at its top");
        check(inner.host.y >= inner.termHeader.bottom, `the terminal starts under the header: ${inner.host.y} < ${inner.termHeader.bottom}`);
        check(inner.host.bottom <= left.y + left.h + 0.5 && inner.host.right <= left.x + left.w + 0.5,
          `the terminal lies inside its pane: ${JSON.stringify(inner.host)} in ${JSON.stringify(left)}`);
        const below = left.y + left.h - inner.screen.bottom;
        check(below >= 0 && below < 20, `the terminal's rows end ${below} px above its pane's bottom (under a row)`);
        near(inner.transfers.bottom, right.y + right.h, 1, "the transfer list ends at the files pane's bottom");
        // The pointer off the terminal, whose tools show while it hovers there.
        await page.mouse.move(180, 600);
        await page.waitForFunction(() => getComputedStyle(document.querySelector(".split-pane .terminal-tools")).opacity === "0");
        await shot("workbench");
      } finally {
        await server?.stop();
        rmSync(local.root, { recursive: true, force: true });
      }
    },
  },
];
