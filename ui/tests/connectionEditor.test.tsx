import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { findConnection, type Connection } from "../state/model";
import { useUiStore } from "../state/uiStore";
import { savesSettled, useWorkspaceStore } from "../state/workspaceStore";
import { SAVED_PLACEHOLDER } from "../dialogs/SecretField";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";
import { loadSampleWorkspace } from "./sampleWorkspace";
import { activeTab, check, dialogShown, errorLine, field, openDialog, press, type } from "./dialogHelpers";

// Each case draws the whole editor (the icon grid included): slow on a busy machine.
vi.setConfig({ testTimeout: 20000 });

async function setup(saved: Record<string, { hasPassword: boolean; hasPassphrase: boolean }> = {}) {
  const core = installFakeCore();
  core.on("secret_status", ({ ids }) => Object.fromEntries(ids.map((id: string) => [id, saved[id] ?? { hasPassword: false, hasPassphrase: false }])));
  core.on("wsl_list", () => [{ name: "Ubuntu", isDefault: true, running: false, version: 2 }]);
  await loadSampleWorkspace(core);
  return core;
}

const stored = (id: string) => findConnection(useWorkspaceStore.getState().workspace, id)?.connection as Connection;
const project = () => useWorkspaceStore.getState().workspace!.projects[0];
const patches = (core: FakeCore) => core.named("secret_patch").map((c) => c.args);

async function pickProtocol(label: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole("radio", { name: label }));
  });
}

async function showTab(label: string) {
  const button = [...document.querySelectorAll(".dialog-tabs button")].find((b) => b.textContent === label);
  if (!button) throw new Error(`no tab "${label}"`);
  await act(async () => {
    fireEvent.click(button);
  });
}

describe("ConnectionEditor secrets", () => {
  it("shows a saved password as a placeholder with its removal box, and saving untouched sends no patch", async () => {
    const core = await setup({ c1: { hasPassword: true, hasPassphrase: false } });
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "c1" });
    expect(screen.getByRole("dialog", { name: "Editar — srv" })).toBeTruthy();
    await showTab("Autenticação");
    expect(field("Senha").getAttribute("placeholder")).toBe(SAVED_PLACEHOLDER);
    expect(screen.getByText("Remover valor salvo")).toBeTruthy();
    await press("Salvar");
    expect(patches(core)).toEqual([]);
    expect(dialogShown()).toBe(false);
  });

  it.each([
    ["a typed password with the removal box ticked clears it: removal wins", "c1", { typed: "nova", remove: true },
      { password: { op: "clear" }, passphrase: { op: "keep" } }],
    ["a typed password is set, the passphrase kept", "c1", { typed: "nova", remove: false },
      { password: { op: "set", value: "nova" }, passphrase: { op: "keep" } }],
    ["only a passphrase typed sets it and keeps the password", "c2", { passphrase: "frase" },
      { password: { op: "keep" }, passphrase: { op: "set", value: "frase" } }],
  ] as const)("%s", async (_name, id, action, patch) => {
    const core = await setup({ [id]: { hasPassword: true, hasPassphrase: true } });
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: id });
    await showTab("Autenticação");
    if ("typed" in action) type("Senha", action.typed);
    if ("remove" in action && action.remove) check("Remover valor salvo");
    if ("remove" in action) expect(field("Senha").disabled).toBe(action.remove);
    if ("passphrase" in action) type("Frase-chave (passphrase)", action.passphrase);
    await press("Salvar");
    expect(patches(core)).toEqual([{ id, patch }]);
  });

  it("keeps a password typed for FTP across a change to the web protocol and sends it on save", async () => {
    const core = await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null });
    await pickProtocol("FTP / FTPS");
    type("Host", "ftp.local");
    type("Usuário", "ana");
    type("Senha", "segredo");
    await pickProtocol("Browser");
    type("Endereço", "http://painel");
    await press("Salvar");
    const [call] = patches(core);
    expect(call.patch).toEqual({ password: { op: "set", value: "segredo" }, passphrase: { op: "keep" } });
    const record = stored(call.id);
    expect(record.protocol).toBe("web");
    expect(record.ftp).toMatchObject({ host: "ftp.local", username: "ana" });
    expect(JSON.stringify(useWorkspaceStore.getState().workspace)).not.toContain("segredo");
  });

  it("a failed vault write toasts, keeps the record saved and closes", async () => {
    const core = await setup();
    core.on("secret_patch", () => {
      throw "O cofre está bloqueado";
    });
    await openDialog({ type: "connection", projectId: "p", parentId: null });
    type("Host", "h2");
    type("Usuário", "u");
    await showTab("Autenticação");
    type("Senha", "x");
    await press("Salvar");
    expect(useUiStore.getState().toasts.map((t) => [t.kind, t.text])).toEqual([
      ["error", "Conexão salva, mas a senha não foi gravada no cofre: O cofre está bloqueado"],
    ]);
    expect(project().nodes.map((n) => n.name)).toContain("h2");
    expect(dialogShown()).toBe(false);
  });

  it("a second press of Salvar while the vault write is pending adds the connection once", async () => {
    const core = await setup();
    const held = core.hold("secret_patch");
    await openDialog({ type: "connection", projectId: "p", parentId: null });
    type("Host", "dup");
    type("Usuário", "u");
    await showTab("Autenticação");
    type("Senha", "x");
    await press("Salvar");
    expect((screen.getByRole("button", { name: "Salvar" }) as HTMLButtonElement).disabled).toBe(true);
    await press("Salvar");
    held.release(null);
    await act(flush);
    expect(held.calls).toBe(1);
    expect(project().nodes.filter((n) => n.name === "dup")).toHaveLength(1);
  });
});

describe("ConnectionEditor checks", () => {
  it.each([
    ["a blank host", async () => type("Usuário", "u"), "Informe o host.", "Geral"],
    ["a blank user", async () => type("Host", "h"), "Informe o usuário.", "Geral"],
    ["an empty port field (counts as 0)", async () => { type("Host", "h"); type("Usuário", "u"); type("Porta", ""); }, "Porta inválida.", "Geral"],
    ["a key method without a key path", async () => {
      type("Host", "h");
      type("Usuário", "u");
      await showTab("Autenticação");
      fireEvent.change(field("Método"), { target: { value: "privateKey" } });
      await showTab("Geral");
    }, "Selecione o arquivo da chave privada.", "Autenticação"],
  ])("%s shows its message on the matching tab and writes nothing", async (_name, fill, message, tab) => {
    const core = await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null });
    await fill();
    const before = project().nodes.length;
    await press("Salvar");
    expect(errorLine()).toBe(message);
    expect(activeTab()).toBe(tab);
    expect(project().nodes.length).toBe(before);
    expect(core.named("secret_patch")).toEqual([]);
    expect(dialogShown()).toBe(true);
  });

  it("saving while a tunnel is being edited asks to finish it, on the tunnels tab", async () => {
    await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "c1" });
    await showTab("Túneis (1)");
    await press("Adicionar túnel");
    await showTab("Geral");
    const before = structuredClone(project());
    await press("Salvar");
    expect(errorLine()).toBe("Conclua ou cancele a edição do túnel.");
    expect(activeTab()).toBe("Túneis (1)");
    expect(project()).toEqual(before);
  });

  it("the tunnel sub-form checks its tunnel, then appends it with the connection's id", async () => {
    await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "c1" });
    await showTab("Túneis (1)");
    await press("Adicionar túnel");
    await press("OK");
    expect(errorLine()).toBe("Informe um nome para o túnel.");
    type("Nome", "web");
    await press("OK");
    expect(errorLine()).toBeNull();
    expect(activeTab()).toBe("Túneis (2)");
    await press("Salvar");
    const carried = project().tunnels.filter((t) => t.sshConnectionId === "c1");
    expect(carried.map((t) => [t.name, !!t.startWithConnection])).toEqual([["db", false], ["web", true]]);
  });
});

describe("ConnectionEditor fields and the stored record", () => {
  it("trims the host and takes it as the name of an unnamed connection", async () => {
    await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null });
    type("Host", "  srv  ");
    type("Usuário", " ana ");
    await press("Salvar");
    const added = project().nodes.at(-1) as Connection;
    expect([added.name, added.ssh!.host, added.ssh!.username]).toEqual(["srv", "srv", "ana"]);
  });

  it("an FTP port follows the security choice only between 21 and 990", async () => {
    await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null });
    await pickProtocol("FTP / FTPS");
    const security = (v: string) => fireEvent.change(field("Segurança"), { target: { value: v } });
    const port = () => field("Porta").value;
    expect(port()).toBe("21");
    security("implicit");
    expect(port()).toBe("990");
    security("explicit");
    expect(port()).toBe("21");
    type("Porta", "2121");
    security("implicit");
    expect(port()).toBe("2121");
  });

  it("changing a saved SSH connection to RDP removes its tunnels and keeps its ssh record", async () => {
    await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "c1" });
    await pickProtocol("RDP");
    expect(activeTab()).toBe("Geral");
    type("Host", "win");
    await press("Salvar");
    expect(project().tunnels.map((t) => t.id)).toEqual(["t2"]);
    expect(stored("c1")).toMatchObject({ protocol: "rdp", rdp: { host: "win", port: 3389 }, ssh: { host: "h" } });
  });

  it("holds keepalive at 0 and the connect time-out at 1 or more", async () => {
    await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "c1" });
    await showTab("Avançado");
    type("Keepalive (segundos)", "-5");
    type("Tempo limite de conexão (segundos)", "0");
    await press("Salvar");
    expect(stored("c1").ssh).toMatchObject({ keepaliveSecs: 0, connectTimeoutSecs: 1 });
  });

  it("switching the method to password and back empties the key path and drops the certificate", async () => {
    await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "c2" });
    await showTab("Autenticação");
    type("Certificado OpenSSH (opcional)", "/c.pub");
    const method = (v: string) => fireEvent.change(field("Método"), { target: { value: v } });
    method("password");
    method("privateKey");
    expect(field("Arquivo da chave privada").value).toBe("");
    expect(field("Certificado OpenSSH (opcional)").value).toBe("");
  });

  it("a chosen key file fills the path; a cancelled dialog changes nothing", async () => {
    const core = await setup();
    const answers: (string | null)[] = ["/home/ana/.ssh/id_rsa", null];
    core.on("op:dialog.open", () => answers.shift());
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "c2" });
    await showTab("Autenticação");
    const [browseKey] = screen.getAllByRole("button", { name: "Procurar" });
    for (let i = 0; i < 2; i++) await act(async () => { fireEvent.click(browseKey); await flush(); });
    expect(field("Arquivo da chave privada").value).toBe("/home/ana/.ssh/id_rsa");
    expect(core.ops[0].args).toMatchObject({ title: "Selecionar chave privada", multiple: false, directory: false });
  });

  it("an own terminal look is copied from the settings, clamped on save, and removed when turned off", async () => {
    await setup();
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "c1" });
    await showTab("Terminal");
    check("Usar aparência própria");
    type("Tamanho", "99");
    await press("Salvar");
    expect(stored("c1").terminal).toMatchObject({ fontSize: 40, themeId: "velmora-dark" });
    expect(Object.keys(stored("c1").terminal!).sort()).toEqual(["customTheme", "fontFamily", "fontSize", "lineHeight", "themeId"]);

    await act(async () => useUiStore.getState().openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "c1" }));
    await showTab("Terminal");
    check("Usar aparência própria", false);
    await press("Salvar");
    await savesSettled();
    expect("terminal" in (JSON.parse(JSON.stringify(stored("c1"))) as object)).toBe(false);
  });

  it("lists a saved WSL distribution that is gone as not found, still selected", async () => {
    const core = await setup();
    core.disk = { ...(core.disk as object) };
    useWorkspaceStore.getState().addNode("p", null, { kind: "connection", id: "wsl1", name: "velha", protocol: "wsl", wsl: { distro: "Debian" } });
    await openDialog({ type: "connection", projectId: "p", parentId: null, connectionId: "wsl1" });
    const select = field<HTMLSelectElement>("Distribuição");
    expect([...select.options].map((o) => o.textContent)).toEqual(["Padrão do WSL (Ubuntu)", "Ubuntu · WSL 2", "Debian (não encontrada)"]);
    expect(select.value).toBe("Debian");
  });
});
