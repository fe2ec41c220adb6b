import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { TerminalDefaults, TerminalThemes } from "../state/terminalSettings";
import { useUiStore } from "../state/uiStore";
import { useVaultStore } from "../state/vaultStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { flush, installFakeCore } from "./fakeCore";
import { loadSampleWorkspace } from "./sampleWorkspace";
import { check, dialogShown, field, openDialog, press, type } from "./dialogHelpers";

vi.setConfig({ testTimeout: 20000 });

async function setup() {
  const core = installFakeCore();
  core.vault = { exists: true, unlocked: true, password: "velha-senha" };
  let hosts = [
    { key: "[srv]:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:aa", addedAt: 1 },
    { key: "rdp:[win]:3389", algorithm: "x509", fingerprint: "SHA256:bb", addedAt: 2 },
  ];
  core.on("known_hosts_list", () => hosts);
  core.on("known_hosts_remove", ({ key }) => {
    hosts = hosts.filter((h) => h.key !== key);
    return null;
  });
  core.on("vault_change_password", ({ oldPassword, newPassword }) => {
    if (oldPassword !== core.vault.password) throw "Senha incorreta ou arquivo corrompido";
    if ([...newPassword].length < 8) throw "a senha mestre deve ter pelo menos 8 caracteres";
    core.vault.password = newPassword;
    return null;
  });
  await loadSampleWorkspace(core);
  return core;
}

const settings = () => useWorkspaceStore.getState().workspace!.settings;
const tab = (label: string) => act(async () => {
  fireEvent.click([...document.querySelectorAll(".dialog-tabs button")].find((b) => b.textContent === label)!);
  await flush();
});
const toasts = () => useUiStore.getState().toasts.map((t) => [t.kind, t.text]);

describe("SettingsDialog cancel semantics", () => {
  it.each([
    ["Cancelar after a cursor change", async () => fireEvent.change(field("Cursor"), { target: { value: "bar" } }), "Cancelar"],
    ["Fechar on the security tab after a font change", async () => { type("Fonte", "monospace"); await tab("Segurança"); }, "Fechar"],
    ["Cancelar after Restaurar padrões", async () => {
      fireEvent.change(field("Cursor"), { target: { value: "bar" } });
      await press("Salvar");
      await openDialog({ type: "settings" });
      await press("Restaurar padrões");
    }, "Cancelar"],
  ])("%s leaves the terminal settings as stored", async (_n, act1, closer) => {
    await setup();
    await openDialog({ type: "settings" });
    await act1();
    const before = structuredClone(settings().terminal);
    await press(closer);
    expect(dialogShown()).toBe(false);
    expect(settings().terminal).toEqual(before);
  });

  it("SFTP settings are written at once and stay when the dialog is cancelled", async () => {
    await setup();
    await openDialog({ type: "settings" });
    await tab("Mouse, teclado, SFTP e snapshots");
    check('Mostrar arquivos ocultos (começados por ".")', false);
    await press("Cancelar");
    expect(settings().sftp.showHidden).toBe(false);
  });

  it("empty number fields store their fallbacks; values out of range are clamped when stored", async () => {
    await setup();
    await openDialog({ type: "settings" });
    type("Tamanho", "");
    type("Altura da linha", "");
    type("Linhas de histórico", "");
    expect([field("Tamanho").value, field("Altura da linha").value, field("Linhas de histórico").value]).toEqual(["14", "1", "1000"]);
    await press("Salvar");
    expect(settings().terminal).toMatchObject({ fontSize: 14, lineHeight: 1, scrollback: 1000 });
    await openDialog({ type: "settings" });
    type("Tamanho", "4");
    type("Altura da linha", "7");
    type("Linhas de histórico", "9999999");
    await press("Salvar");
    expect(settings().terminal).toMatchObject({ fontSize: 8, lineHeight: 2, scrollback: 200000 });
  });

  it("Personalizado… starts from the theme on screen and a colour changes one key", async () => {
    await setup();
    await openDialog({ type: "settings" });
    fireEvent.change(field("Tema de cores"), { target: { value: "dracula" } });
    fireEvent.change(field("Tema de cores"), { target: { value: "custom" } });
    const inputs = document.querySelectorAll<HTMLInputElement>(".color-grid input[type=color]");
    expect(inputs).toHaveLength(20);
    expect(inputs[0].value).toBe(TerminalThemes.find((t) => t.id === "dracula")!.colours.background);
    fireEvent.input(inputs[5], { target: { value: "#123456" } });
    await press("Salvar");
    const { customTheme, themeId } = settings().terminal;
    expect(themeId).toBe("custom");
    expect(customTheme).toEqual({ ...TerminalThemes[2].colours, red: "#123456" });
    expect(TerminalDefaults.themeId).not.toBe("custom");
  });

  it("Limpar removes the snapshot folder and turns always-use off; the box is disabled without a folder", async () => {
    const core = await setup();
    core.on("op:dialog.open", () => "/home/ana/shots");
    await openDialog({ type: "settings" });
    await tab("Mouse, teclado, SFTP e snapshots");
    const always = () => screen.getByText("Salvar sempre na pasta padrão, sem perguntar").closest("label")!.querySelector("input")!;
    expect(always().disabled).toBe(true);
    await press("Procurar");
    expect(core.ops[0].args).toMatchObject({ title: "Pasta padrão dos snapshots", directory: true });
    check("Salvar sempre na pasta padrão");
    expect(settings().snapshot).toEqual({ defaultDir: "/home/ana/shots", alwaysUseDefault: true });
    await press("Limpar");
    expect(settings().snapshot).toEqual({ defaultDir: null, alwaysUseDefault: false });
    expect(always().disabled).toBe(true);
  });
});

describe("SettingsDialog security", () => {
  it.each([
    ["seven characters are refused without a call", "1234567", "1234567", ["error", "A nova senha deve ter pelo menos 8 caracteres."], false],
    ["a confirmation that differs is refused without a call", "12345678", "12345679", ["error", "As senhas não conferem."], false],
    ["four two-unit characters pass here and the core refuses", "😀😀😀😀", "😀😀😀😀", ["error", "a senha mestre deve ter pelo menos 8 caracteres"], true],
    ["a good change empties the fields", "nova-senha-1", "nova-senha-1", ["success", "Senha mestre alterada."], true],
  ])("%s", async (_n, next, confirmation, toast, called) => {
    const core = await setup();
    await openDialog({ type: "settings" });
    await tab("Segurança");
    const button = screen.getByRole("button", { name: "Alterar senha mestre" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    type("Senha atual", "velha-senha");
    type("Nova senha", next);
    type("Confirmar", confirmation);
    await press("Alterar senha mestre");
    expect(toasts()).toEqual([toast]);
    expect(core.named("vault_change_password").length > 0).toBe(called);
    expect(field("Senha atual").value).toBe(toast[0] === "success" ? "" : "velha-senha");
  });

  it("lists the trusted keys, forgets one, and locks the vault leaving the dialog open", async () => {
    const core = await setup();
    await openDialog({ type: "settings" });
    await tab("Segurança");
    const rows = () => [...document.querySelectorAll(".simple-list > *")].map((r) => r.textContent);
    expect(rows()).toEqual(["[srv]:22ssh-ed25519 SHA256:aa", "rdp:[win]:3389x509 SHA256:bb"]);
    await act(async () => { fireEvent.click(screen.getAllByTitle("Esquecer")[0]); await flush(); });
    expect(core.named("known_hosts_remove")[0].args).toEqual({ key: "[srv]:22" });
    expect(rows()).toEqual(["rdp:[win]:3389x509 SHA256:bb"]);
    await press("Bloquear agora");
    expect(useVaultStore.getState().status).toEqual({ exists: true, unlocked: false });
    expect(dialogShown()).toBe(true);
  });
});
