import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { InterfaceRoot } from "../workbench/InterfaceRoot";
import { SidebarResizer, readSidebarWidth } from "../workbench/SidebarResizer";
import { useVaultStore } from "../state/vaultStore";
import { useUiStore } from "../state/uiStore";
import { useTabsStore } from "../state/tabsStore";
import { useTunnelsStore } from "../state/tunnelsStore";
import { defaultSsh } from "../state/model";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";

let core: FakeCore;
beforeEach(() => {
  core = installFakeCore();
});

const pw = () => screen.getByPlaceholderText("Senha mestre") as HTMLInputElement;
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });

describe("vault gate", () => {
  it("first start: create checks the length and the confirmation before asking the core", async () => {
    render(<InterfaceRoot />);
    expect(screen.getByText("Carregando…")).toBeTruthy();
    await screen.findByText("Criar senha mestre");
    const button = screen.getByText("Criar cofre") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    type(pw(), "1234567");
    type(screen.getByPlaceholderText("Confirmar senha"), "1234567");
    fireEvent.click(button);
    expect(screen.getByText("Use pelo menos 8 caracteres.")).toBeTruthy();
    type(pw(), "12345678");
    fireEvent.click(button);
    expect(screen.getByText("As senhas não conferem.")).toBeTruthy();
    expect(core.named("vault_create")).toHaveLength(0);
    type(screen.getByPlaceholderText("Confirmar senha"), "12345678");
    fireEvent.click(button);
    await screen.findByTestId("workbench");
    expect(core.named("vault_create").map((c) => c.args)).toEqual([{ password: "12345678" }]);
    expect(document.querySelector(".lock-screen")).toBeNull();
  });

  it("four characters outside the basic plane pass the page's check and the core's own text is shown", async () => {
    core.on("vault_create", () => { throw "a senha mestre deve ter pelo menos 8 caracteres"; });
    render(<InterfaceRoot />);
    await screen.findByText("Criar senha mestre");
    const p = "\u{1F600}\u{1F601}\u{1F602}\u{1F603}";
    type(pw(), p);
    type(screen.getByPlaceholderText("Confirmar senha"), p);
    fireEvent.click(screen.getByText("Criar cofre"));
    await screen.findByText("a senha mestre deve ter pelo menos 8 caracteres");
    expect(pw().value).toBe(p);
  });

  it("unlock: a wrong password keeps the text; the right one mounts the workbench once; locking covers it", async () => {
    core.vault = { exists: true, unlocked: false, password: "right-password" };
    render(<InterfaceRoot />);
    await screen.findByText("Cofre bloqueado");
    expect(screen.queryByPlaceholderText("Confirmar senha")).toBeNull();
    type(pw(), "wrong");
    fireEvent.click(screen.getByText("Desbloquear"));
    await screen.findByText("Senha incorreta ou arquivo corrompido");
    expect(pw().value).toBe("wrong");
    type(pw(), "right-password");
    fireEvent.click(screen.getByText("Desbloquear"));
    await screen.findByTestId("workbench");
    await flush();
    expect(core.named("workspace_load")).toHaveLength(1);
    expect(core.named("tunnel_list_active")).toHaveLength(1);
    await waitFor(() => expect(core.named("startup_open_connection")).toHaveLength(1));
    expect(Object.keys(core.listeners).sort()).toEqual(["app://open-connection", "ssh://hostkey", "ssh://hostkey-withdrawn", "tunnel://status"]);

    await act(() => useVaultStore.getState().lock());
    expect(screen.getByText("Cofre bloqueado")).toBeTruthy();
    expect(screen.getByTestId("workbench")).toBeTruthy();
    type(pw(), "right-password");
    fireEvent.click(screen.getByText("Desbloquear"));
    await waitFor(() => expect(document.querySelector(".lock-screen")).toBeNull());
    expect(core.named("workspace_load")).toHaveLength(1);
  });

  it("a failing status before any answer is shown for the run", async () => {
    core.on("vault_status", () => { throw "Erro de E/S: negado"; });
    render(<InterfaceRoot />);
    await screen.findByText("Erro ao acessar o cofre: Erro de E/S: negado");
  });
});

describe("workbench start", () => {
  it("shows the load-error screen, and opens no start-up connection", async () => {
    core.vault = { exists: true, unlocked: true, password: "" };
    core.on("workspace_load", () => { throw "JSON inválido: EOF at line 1 column 1"; });
    core.on("startup_open_connection", () => "c1");
    render(<InterfaceRoot />);
    await screen.findByText("Não foi possível carregar o workspace");
    expect(screen.getByText("JSON inválido: EOF at line 1 column 1").tagName).toBe("PRE");
    expect(screen.getByText("workspace.json.bak").tagName).toBe("CODE");
    await flush();
    expect(useUiStore.getState().toasts).toEqual([]);
    expect(useTabsStore.getState().tabs).toEqual([]);
  });

  it("opens the start-up connection after the load; a deleted one and a stale event toast", async () => {
    core.vault = { exists: true, unlocked: true, password: "" };
    core.disk = { version: 1, projects: [{ id: "p", name: "P", nodes: [{ kind: "connection", id: "c1", name: "srv", ssh: { ...defaultSsh(), auth: { method: "privateKey", keyPath: "k" } } }] }] };
    core.on("startup_open_connection", () => "c1");
    render(<InterfaceRoot />);
    await screen.findByTestId("workbench");
    await waitFor(() => expect(useTabsStore.getState().tabs).toHaveLength(1));
    act(() => core.emit("app://open-connection", "deleted"));
    expect(useUiStore.getState().toasts.map((t) => t.text)).toEqual(["A conexão deste atalho não existe mais (foi apagada ou o projeto foi removido)."]);
    act(() => core.emit("ssh://hostkey", { requestId: "r", kind: "ssh", host: "h", port: 22, algorithm: "a", fingerprint: "f", previous: null }));
    expect(screen.getByText("Host desconhecido")).toBeTruthy();
    // Its attempt ended: the prompt leaves the screen; a withdrawal of an unknown id changes nothing.
    act(() => core.emit("ssh://hostkey-withdrawn", { requestId: "other" }));
    expect(screen.getByText("Host desconhecido")).toBeTruthy();
    act(() => core.emit("ssh://hostkey-withdrawn", { requestId: "r" }));
    expect(screen.queryByText("Host desconhecido")).toBeNull();
    act(() => core.emit("tunnel://status", { tunnelId: "t", status: "active", error: null, sessionId: null }));
    expect(useTunnelsStore.getState().tunnels.t.status).toBe("active");
    fireEvent.keyDown(window, { key: "F11" });
    await flush();
    expect(core.ops.map((o) => o.name)).toEqual(["window.isFullscreen", "window.setFullscreen"]);
  });

  it("sidebar width: stored values are used as they are, drags clamp to 180..600 and are stored", () => {
    expect(readSidebarWidth()).toBe(280);
    localStorage.setItem("skarvel.sidebar", "abc");
    expect(readSidebarWidth()).toBe(280);
    localStorage.setItem("skarvel.sidebar", "0");
    expect(readSidebarWidth()).toBe(280);
    localStorage.setItem("skarvel.sidebar", "50");
    expect(readSidebarWidth()).toBe(50);
    const widths: number[] = [];
    render(<SidebarResizer width={50} onWidth={(w) => widths.push(w)} />);
    const el = document.querySelector(".resizer")!;
    el.setPointerCapture = () => {};
    fireEvent.pointerDown(el, { clientX: 100, pointerId: 1 });
    fireEvent.pointerMove(el, { clientX: 110 });
    fireEvent.pointerMove(el, { clientX: 5000 });
    fireEvent.pointerUp(el);
    fireEvent.pointerMove(el, { clientX: 300 });
    expect(widths).toEqual([180, 600]);
    expect(localStorage.getItem("skarvel.sidebar")).toBe("600");
  });
});

describe("activity bar selection", () => {
  it("routes tunnels, settings and the two views", async () => {
    const { selectActivity } = await import("../workbench/Workbench");
    selectActivity("tunnels");
    expect(useTabsStore.getState().activeId).toBe("tunnels");
    selectActivity("settings");
    expect(useUiStore.getState().dialog).toEqual({ type: "settings" });
    selectActivity("connections");
    expect(useUiStore.getState().view).toBeNull();
    selectActivity("files");
    expect(useUiStore.getState().view).toBe("files");
  });
});

describe("lock screen busy flag", () => {
  it("keeps one unlock in flight and shows Aguarde… meanwhile", async () => {
    core.vault = { exists: true, unlocked: false, password: "right-password" };
    const gate = core.hold("vault_unlock");
    render(<InterfaceRoot />);
    await screen.findByText("Cofre bloqueado");
    type(pw(), "right-password");
    fireEvent.submit(document.querySelector(".lock-card")!);
    fireEvent.submit(document.querySelector(".lock-card")!);
    await screen.findByText("Aguarde…");
    expect((screen.getByText("Aguarde…") as HTMLButtonElement).disabled).toBe(true);
    expect(gate.calls).toBe(1);
    await act(async () => gate.release());
    await screen.findByTestId("workbench");
    expect(core.named("vault_unlock")).toHaveLength(1);
  });
});
