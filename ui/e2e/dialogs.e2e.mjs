// The dialogs against the real core: a connection saved with its password (the vault, not the
// workspace, holds it; the editor shows the saved-value placeholder; a real FTP server accepts it),
// the master password changed and the vault unlocked with the new one, and a project exported sealed
// and imported into a fresh data folder with its password carried. Native dialogs are answered through
// the dev host's stand-ins.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFtpd } from "./ftpd.mjs";
import { check, enter, PASSWORD, writeWorkspace } from "./workspace.mjs";

const NEEDS = ["vault_create", "workspace_save", "secret_patch", "secret_status", "files_connect"];
const FTP_USER = "ana";
const FTP_PASSWORD = "s3nha-do-ftp";
const SAVED_PLACEHOLDER = "•••••• (salva no cofre — digite para trocar)";

let ftpd = null;
let local = null;

const exact = (text) => new RegExp("^" + text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
const row = (page, name) => page.locator(".tree .row", { has: page.locator(".label", { hasText: exact(name) }) });
/** The control of the dialog field with that caption. */
const field = (scope, caption) =>
  scope.locator(".field", { has: scope.page().locator(".field-label", { hasText: exact(caption) }) }).locator("input, select, textarea").first();
const toast = (page, kind, text) => page.locator(`.toast.${kind}`, { hasText: text });

async function fromMenu(page, rowName, item) {
  await row(page, rowName).click({ button: "right" });
  await page.locator(".context-menu .menu-item", { hasText: item }).click();
}

/** Polls the data folder's file until `test` accepts its text. */
async function fileWhere(page, path, test, what) {
  for (let i = 0; i < 100; i++) {
    const text = existsSync(path) ? readFileSync(path, "utf8") : "";
    if (text && test(text)) return text;
    await page.waitForTimeout(100);
  }
  throw new Error(what);
}

/** A new FTP connection "ftp-lab" in the project, its password typed in the editor. */
async function createFtpConnection(page, projectName, shot) {
  await fromMenu(page, projectName, "Nova conexão…");
  const editor = page.getByRole("dialog", { name: "Nova conexão" });
  if (shot) {
    await shot("50-connection-editor-new-ssh");
    for (const [tab, name] of [["Autenticação", "50a-ssh-auth"], ["Túneis (0)", "50b-ssh-tunnels"], ["Terminal", "50c-ssh-terminal"]]) {
      await editor.getByRole("button", { name: tab, exact: true }).click();
      await shot(name);
    }
    await editor.getByText("Usar aparência própria nesta conexão (ex.: tema vermelho para produção)").click();
    await shot("50d-ssh-terminal-own-appearance");
    await editor.getByText("Usar aparência própria nesta conexão (ex.: tema vermelho para produção)").click();
  }
  await editor.getByRole("radio", { name: "FTP / FTPS" }).click();
  await field(editor, "Host").fill("127.0.0.1");
  await field(editor, "Porta").fill(String(ftpd.port));
  await field(editor, "Usuário").fill(FTP_USER);
  await field(editor, "Senha").fill(FTP_PASSWORD);
  await field(editor, "Nome de exibição").fill("ftp-lab");
  await shot?.("51-connection-editor-ftp");
  await editor.getByRole("button", { name: "Avançado" }).click();
  await field(editor, "Tempo limite de conexão (segundos)").waitFor();
  await shot?.("52-connection-editor-ftp-advanced");
  await editor.getByRole("button", { name: "Salvar" }).click();
  await editor.waitFor({ state: "detached" });
  await row(page, "ftp-lab").waitFor();
}

/** Reopens the connection's editor: the password field shows the vault holds a value. */
async function expectSavedPassword(page, shot) {
  await fromMenu(page, "ftp-lab", "Editar…");
  const editor = page.getByRole("dialog", { name: "Editar — ftp-lab" });
  const password = field(editor, "Senha");
  await editor.locator(`input[placeholder="${SAVED_PLACEHOLDER}"]`).waitFor();
  check((await password.inputValue()) === "", "the password itself never comes back to the editor");
  await editor.getByText("Remover valor salvo").waitFor();
  await shot?.("53-connection-editor-saved-password");
  await editor.getByRole("button", { name: "Cancelar" }).click();
  await editor.waitFor({ state: "detached" });
}

/** Opens the connection: the server's folder is listed without a password prompt, so the vault's value logged in. */
async function expectFtpLogin(page) {
  writeFileSync(join(ftpd.root, "relatorio.csv"), "a;b\n");
  await row(page, "ftp-lab").dblclick();
  await page.locator(".files-pane .sftp-row .entry-name", { hasText: "relatorio.csv" }).waitFor();
  check((await page.getByRole("dialog", { name: "Senha FTP / FTPS" }).count()) === 0, "no password prompt");
  check(/USER ana/.test(ftpd.log()), "the server saw the user log in");
}

async function withServers(run) {
  ftpd = await startFtpd(FTP_USER, FTP_PASSWORD);
  try {
    await run();
  } finally {
    await ftpd.stop();
    if (local) rmSync(local.root, { recursive: true, force: true });
    local = null;
  }
}

function standinFolders(...names) {
  const root = mkdtempSync(join(tmpdir(), "skarvel-e2e-dialogs-"));
  local = { root };
  for (const n of names) {
    local[n] = join(root, n);
    mkdirSync(local[n]);
  }
}
const answerNextDialog = (folder, value) => writeFileSync(join(folder, "dialog-answer.json"), JSON.stringify(value));
const lastDialog = (folder) => JSON.parse(readFileSync(join(folder, "dialog-request.json"), "utf8"));

export const tests = [
  {
    name: "connection editor: an FTP connection saved with its password, the placeholder on reopening, the server accepts it",
    needs: NEEDS,
    prepare: (appData) => writeWorkspace(appData),
    async run(page, { appData, shot }) {
      await withServers(async () => {
        await enter(page);
        await createFtpConnection(page, "Infraestrutura", shot);
        const doc = await fileWhere(page, join(appData, "workspace.json"), (t) => t.includes('"ftp-lab"'), "the connection was never saved");
        const saved = JSON.parse(doc).projects[0].nodes.find((n) => n.name === "ftp-lab");
        check(saved.protocol === "ftp" && saved.ftp.host === "127.0.0.1" && saved.ftp.port === ftpd.port && saved.ftp.username === FTP_USER,
          "the stored record: " + JSON.stringify(saved));
        check(!doc.includes(FTP_PASSWORD), "the password is not in workspace.json");
        check(!readFileSync(join(appData, "vault.json"), "utf8").includes(FTP_PASSWORD), "the vault holds it sealed");
        await expectSavedPassword(page, shot);
        await expectFtpLogin(page);

        // the other dialogs of the tree, looked at and cancelled
        for (const [item, title, name] of [["Nova pasta…", "Nova pasta", "54-folder-dialog"], ["Novo túnel…", "Novo túnel", "55-tunnel-dialog"]]) {
          await fromMenu(page, "Infraestrutura", item);
          const dialog = page.getByRole("dialog", { name: title });
          await dialog.waitFor();
          await shot(name);
          await dialog.getByRole("button", { name: "Cancelar" }).click();
          await dialog.waitFor({ state: "detached" });
        }
      });
    },
  },
  {
    name: "settings: the master password changed, the old one refused, the new one unlocks and the saved password still logs in",
    needs: [...NEEDS, "vault_change_password", "vault_lock"],
    prepare: (appData) => writeWorkspace(appData),
    async run(page, { shot }) {
      await withServers(async () => {
        const NEW_PASSWORD = "outra senha mestre";
        await enter(page);
        await createFtpConnection(page, "Infraestrutura");
        await page.locator(".top-bar").getByRole("button", { name: "Configurações" }).click();
        const settings = page.getByRole("dialog", { name: "Configurações" });
        await shot("56-settings-terminal");
        await settings.getByRole("button", { name: "Mouse, teclado, SFTP e snapshots" }).click();
        await shot("57-settings-mouse");
        await settings.getByRole("button", { name: "Segurança" }).click();
        await shot("58-settings-security");

        const change = settings.getByRole("button", { name: "Alterar senha mestre" });
        check(await change.isDisabled(), "disabled while the current and new passwords are empty");
        await field(settings, "Senha atual").fill("not the password");
        await field(settings, "Nova senha").fill("curta12");
        await field(settings, "Confirmar").fill("curta12");
        await change.click();
        await toast(page, "error", "A nova senha deve ter pelo menos 8 caracteres.").waitFor();
        await field(settings, "Nova senha").fill(NEW_PASSWORD);
        await field(settings, "Confirmar").fill(NEW_PASSWORD);
        await change.click();
        await toast(page, "error", "Senha incorreta ou arquivo corrompido").waitFor();
        check((await field(settings, "Nova senha").inputValue()) === NEW_PASSWORD, "a refusal keeps the typed texts");

        await field(settings, "Senha atual").fill(PASSWORD);
        await change.click();
        await toast(page, "success", "Senha mestre alterada.").waitFor();
        for (const caption of ["Senha atual", "Nova senha", "Confirmar"]) check((await field(settings, caption).inputValue()) === "", caption + " is emptied");

        await settings.getByRole("button", { name: "Bloquear agora" }).click();
        await page.getByRole("heading", { name: "Cofre bloqueado" }).waitFor();
        const unlock = page.getByRole("button", { name: "Desbloquear" });
        await page.getByPlaceholder("Senha mestre").fill(PASSWORD);
        await unlock.click();
        await page.locator(".lock-screen .form-error", { hasText: "Senha incorreta ou arquivo corrompido" }).waitFor();
        await page.getByPlaceholder("Senha mestre").fill(NEW_PASSWORD);
        await unlock.click();
        await page.locator(".lock-screen").waitFor({ state: "detached" });
        // the dialog was left open under the lock screen
        await settings.locator(".modal-footer").getByRole("button", { name: "Fechar" }).click();
        await settings.waitFor({ state: "detached" });
        await expectSavedPassword(page);
        await expectFtpLogin(page);
      });
    },
  },
  {
    name: "export sealed, import into a fresh data folder: the project arrives with its password, which logs in",
    needs: [...NEEDS, "export_projects", "import_peek", "import_file"],
    prepare(appData) {
      writeWorkspace(appData);
      standinFolders("first", "second");
    },
    env: () => ({ SKARVEL_DEVHOST_STANDINS: local.first }),
    async run(page, { otherHost, shot }) {
      await withServers(async () => {
        const FILE_PASSWORD = "senha do arquivo";
        const exported = join(local.root, "exportado.skarvel");
        await enter(page);
        // a "/" in the project's name must not become a folder in the suggested file name
        await page.getByTitle("Novo projeto", { exact: true }).click();
        const project = page.getByRole("dialog", { name: "Novo projeto" });
        await field(project, "Nome").fill("Clientes/Norte");
        await project.getByRole("button", { name: "Salvar" }).click();
        await createFtpConnection(page, "Clientes/Norte");

        await fromMenu(page, "Clientes/Norte", "Exportar projeto…");
        const exportDialog = page.getByRole("dialog", { name: "Exportar projetos" });
        const ticked = await exportDialog.locator(".check-list input:checked").count();
        check(ticked === 1, `only the project of the menu is ticked (${ticked})`);
        await field(exportDialog, "Senha do arquivo (opcional)").fill(FILE_PASSWORD);
        await field(exportDialog, "Confirmar").fill(FILE_PASSWORD);
        await shot("59-export-dialog");
        answerNextDialog(local.first, exported);
        await exportDialog.getByRole("button", { name: "Exportar…" }).click();
        await toast(page, "success", "1 projeto(s) exportado(s) com senha.").waitFor();
        const save = lastDialog(local.first);
        check(save.op === "dialog.save" && save.args.defaultPath === "Clientes_Norte.skarvel"
          && JSON.stringify(save.args.filters) === '[{"name":"Skarvel","extensions":["skarvel","velmora"]}]', "the save dialog: " + JSON.stringify(save));
        const file = readFileSync(exported, "utf8");
        check(!file.includes("ftp-lab") && !file.includes(FTP_PASSWORD), "the sealed file shows neither the connection nor its password");

        const second = await otherHost({ SKARVEL_DEVHOST_STANDINS: local.second });
        await page.goto(second.url);
        await enter(page);
        check((await row(page, "ftp-lab").count()) === 0, "the fresh data folder has no connection yet");
        await page.getByTitle("Importar projeto", { exact: true }).click();
        const importDialog = page.getByRole("dialog", { name: "Importar projetos" });
        const importButton = importDialog.getByRole("button", { name: "Importar", exact: true });
        answerNextDialog(local.second, exported);
        await importDialog.getByRole("button", { name: "Escolher arquivo .skarvel…" }).click();
        await importDialog.getByText("Arquivo criptografado — informe a senha usada na exportação.").waitFor();
        check(lastDialog(local.second).op === "dialog.open", "the open dialog was asked");
        check(await importButton.isDisabled(), "Importar waits for the file's password");
        await field(importDialog, "Senha do arquivo").fill("não é esta");
        await importButton.click();
        await importDialog.locator(".form-error", { hasText: "Senha incorreta ou arquivo corrompido" }).waitFor();
        await field(importDialog, "Senha do arquivo").fill(FILE_PASSWORD);
        await shot("60-import-dialog-sealed");
        await importButton.click();
        await toast(page, "success", "1 projeto(s) importado(s), 1 senha(s) no cofre.").waitFor();
        await row(page, "Clientes/Norte").waitFor();
        await row(page, "ftp-lab").waitFor();
        const doc = await fileWhere(page, join(second.appData, "workspace.json"), (t) => t.includes('"ftp-lab"'), "the import was never saved");
        check(!doc.includes(FTP_PASSWORD), "the imported password went to the vault, not to workspace.json");
        await expectSavedPassword(page);
        await expectFtpLogin(page);
      });
    },
  },
];
