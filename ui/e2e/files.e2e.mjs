// The files sidebar against the real core and a real sshd's SFTP, on the SSH terminal's own
// connection: the home folder listed, an upload, its download with the same SHA-256, a rename and a
// delete. The native dialogs are answered through the dev host's stand-ins.
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, enter, writeWorkspace } from "./workspace.mjs";
import { sshConnection, startSshd } from "./sshd.mjs";
import { openTrusted, sshWorkspace } from "./terminalSteps.mjs";

const NEEDS = ["vault_create", "workspace_save", "ssh_open", "sftp_home", "sftp_list", "sftp_upload", "sftp_download", "sftp_rename", "sftp_delete"];

let server = null;
let local = null;

const sha256 = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");
const row = (page, name) => page.locator(".sidebar.sftp .sftp-row", { has: page.locator(".entry-name", { hasText: new RegExp(`^${name.replace(/\./g, "\\.")}$`) }) });
/** The answer the next native dialog gives. */
const answerNextDialog = (value) => writeFileSync(join(local.standins, "dialog-answer.json"), JSON.stringify(value));
const lastDialog = () => JSON.parse(readFileSync(join(local.standins, "dialog-request.json"), "utf8"));

export const tests = [
  {
    name: "files sidebar: home listed over the terminal's SFTP, upload, download with equal SHA-256, rename, delete",
    needs: NEEDS,
    async prepare(appData) {
      server = await startSshd();
      const root = mkdtempSync(join(tmpdir(), "skarvel-e2e-files-"));
      local = { root, standins: join(root, "standins"), out: join(root, "baixados") };
      mkdirSync(local.standins);
      mkdirSync(local.out);
      mkdirSync(join(server.sftpHome, "docs"));
      writeFileSync(join(server.sftpHome, "leia-me.txt"), "olá\n");
      sshWorkspace(appData, server);
    },
    env: () => ({ SKARVEL_DEVHOST_STANDINS: local.standins }),
    async run(page, { shot }) {
      try {
        await enter(page);
        await openTrusted(page);
        // openOnConnect (on by default) shows the files of the terminal that just connected.
        await page.locator(".sidebar.sftp .sidebar-header", { hasText: "ARQUIVOS — lab-ssh" }).waitFor();
        await row(page, "leia-me.txt").waitFor();
        await row(page, "docs").waitFor();
        check((await page.locator(".sidebar.sftp .sftp-path input").inputValue()) === server.sftpHome, "the path box shows the home folder");
        const names = await page.locator(".sidebar.sftp .sftp-row .entry-name").allInnerTexts();
        check(JSON.stringify(names) === JSON.stringify(["docs", "leia-me.txt"]), "folders first: " + names);

        const payload = join(local.root, "carga.bin");
        writeFileSync(payload, randomBytes(300 * 1024 + 17));
        answerNextDialog([payload]);
        await page.getByTitle("Enviar arquivos para esta pasta").click();
        await row(page, "carga.bin").waitFor();
        check(lastDialog().args.multiple === true && lastDialog().args.title === "Enviar para " + server.sftpHome, "the open dialog: " + JSON.stringify(lastDialog()));
        check(sha256(join(server.sftpHome, "carga.bin")) === sha256(payload), "the uploaded file is the local one");
        await shot("30-files-uploaded");

        await row(page, "carga.bin").click();
        const target = join(local.out, "copia.bin");
        answerNextDialog(target);
        await page.getByTitle("Baixar selecionados").click();
        await page.locator(`.sftp-transfers .transfer.done[data-direction="down"]`, { hasText: "carga.bin" }).waitFor();
        const save = lastDialog();
        check(save.op === "dialog.save" && save.args.title === "Salvar arquivo" && save.args.defaultPath === "carga.bin", "the save dialog: " + JSON.stringify(save));
        check(sha256(target) === sha256(payload), "the downloaded file has the same SHA-256");
        check(!existsSync(target + ".part"), "no .part file is left");
        await shot("31-files-downloaded");

        await row(page, "carga.bin").click();
        await page.locator(".sidebar.sftp .sftp-list").press("F2");
        const prompt = page.getByRole("dialog", { name: "Renomear" });
        await prompt.waitFor();
        await prompt.locator("input").first().fill("renomeado.bin");
        await prompt.getByRole("button", { name: "OK" }).click();
        await row(page, "renomeado.bin").waitFor();
        check(existsSync(join(server.sftpHome, "renomeado.bin")) && !existsSync(join(server.sftpHome, "carga.bin")), "renamed on the server");

        await row(page, "renomeado.bin").click();
        await page.locator(".sidebar.sftp .sftp-list").press("Delete");
        const confirm = page.getByRole("dialog", { name: "Excluir no servidor" });
        await confirm.getByText('Excluir "renomeado.bin" permanentemente? Isso não pode ser desfeito.').waitFor();
        await confirm.getByRole("button", { name: "Excluir" }).click();
        await row(page, "renomeado.bin").waitFor({ state: "detached" });
        check(!existsSync(join(server.sftpHome, "renomeado.bin")), "deleted on the server");
        await page.locator(".sidebar.sftp .sftp-status", { hasText: "2 item(ns)" }).waitFor();
        await shot("32-files-after-delete");
      } finally {
        await server?.stop();
        rmSync(local.root, { recursive: true, force: true });
      }
    },
  },
  {
    name: "files tab: an SFTP connection opens a session of its own, lists, and closing the tab ends it",
    needs: [...NEEDS, "files_connect", "files_disconnect"],
    async prepare(appData) {
      server = await startSshd();
      local = { root: mkdtempSync(join(tmpdir(), "skarvel-e2e-files-")) };
      writeFileSync(join(server.sftpHome, "relatorio.csv"), "a;b\n");
      const sftp = { ...sshConnection("c-sftp", "arquivos-lab", server), protocol: "sftp" };
      writeWorkspace(appData, { version: 1, projects: [{ id: "p1", name: "Laboratório", expanded: true, nodes: [sftp], tunnels: [] }], settings: {} });
    },
    async run(page, { shot }) {
      try {
        await enter(page);
        await page.locator(".tree .row", { hasText: "arquivos-lab" }).dblclick();
        await page.locator(".files-pane .pane-message", { hasText: `Conectando a SFTP · root@127.0.0.1:${server.port}…` }).waitFor();
        await page.getByRole("button", { name: "Aceitar e salvar" }).click();
        await page.locator(".files-pane .files-title", { hasText: `SFTP · root@127.0.0.1:${server.port}` }).waitFor();
        await page.locator(".files-pane .sftp-row .entry-name", { hasText: "relatorio.csv" }).waitFor();
        check((await page.locator(".files-pane .sftp-path input").inputValue()) === server.sftpHome, "the files tab starts in the home folder");
        await shot("33-files-tab");
        const sessions = async () => (await page.locator(".status-bar").innerText()).match(/(\d+) sessão/)[1];
        check((await sessions()) === "1", "one session while the tab is open");
        await page.locator(".tab .tab-close").click();
        await page.getByText("Dê dois cliques numa conexão da barra lateral para abrir o terminal.").waitFor();
        const log = () => readFileSync(join(server.dir, "sshd.log"), "utf8");
        for (let i = 0; i < 100 && !/Disconnected from user root/.test(log()); i++) await page.waitForTimeout(100);
        check(/Disconnected from user root/.test(log()), "the tab's SSH connection ended with the tab");
      } finally {
        await server?.stop();
        rmSync(local.root, { recursive: true, force: true });
      }
    },
  },
];
