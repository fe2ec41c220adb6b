import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { InterfaceRoot } from "../workbench/InterfaceRoot";
import { helpMenuItems, projectBarMenuItems, sessionMenuItems, tunnelsMenuItems, viewMenuItems } from "../workbench/topBarMenus";
import { toggleFullscreen } from "../workbench/fullscreen";
import { isTextField } from "../workbench/engineMenu";
import { provideTerminalActions } from "../panes/terminalActions";
import { useTabsStore, type ConnectionTab, type Tab } from "../state/tabsStore";
import { useTunnelsStore } from "../state/tunnelsStore";
import { useUiStore, type MenuItem } from "../state/uiStore";
import { useVaultStore } from "../state/vaultStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";
import { labels, treeWorkspace } from "./workbenchFixtures";

const entry = (items: MenuItem[], label: string) => items.find((i) => !i.separator && i.label === label) as Exclude<MenuItem, { separator: true }>;
const tab = (id: string, kind: ConnectionTab["kind"], extra: Partial<ConnectionTab> = {}): ConnectionTab => ({
  kind, id, connectionId: "c1", title: id, status: "connecting", attempt: 0, ...extra,
});
const tunnels: Tab = { kind: "tunnels", id: "tunnels", title: "Túneis" };
const emptyWorkspace = { version: 1, projects: [], settings: {} };

/** The unlocked interface on a workspace. */
async function open(doc: unknown = treeWorkspace()): Promise<FakeCore> {
  const core = installFakeCore();
  core.vault = { exists: true, unlocked: true, password: "pw" };
  core.disk = doc;
  core.on("wsl_list", () => []);
  render(<InterfaceRoot />);
  await screen.findByTestId("workbench");
  await act(() => flush());
  return core;
}

describe("top bar menus", () => {
  it("with no project: a new connection makes a project first; tunnels and export are disabled", async () => {
    await open(emptyWorkspace);
    entry(sessionMenuItems(), "Nova conexão…").onClick();
    expect(useUiStore.getState().dialog).toEqual({ type: "project" });
    expect(entry(tunnelsMenuItems(), "Novo túnel").disabled).toBe(true);
    expect(entry(projectBarMenuItems(), "Exportar projetos…").disabled).toBe(true);
    expect(screen.getByText(/Criar primeiro projeto/)).toBeTruthy();
  });

  it("with projects: the first project takes a new connection, and every entry opens its dialog", async () => {
    await open();
    const cases: [() => MenuItem[], string, unknown][] = [
      [sessionMenuItems, "Nova conexão…", { type: "connection", projectId: "p", parentId: null }],
      [sessionMenuItems, "Novo projeto", { type: "project" }],
      [tunnelsMenuItems, "Novo túnel", { type: "tunnel" }],
      [projectBarMenuItems, "Importar projeto…", { type: "import" }],
      [projectBarMenuItems, "Exportar projetos…", { type: "export" }],
      [helpMenuItems, "Sobre o Skarvel", { type: "about" }],
    ];
    for (const [items, label, dialog] of cases) {
      expect(entry(items(), label).disabled ?? false).toBe(false);
      entry(items(), label).onClick();
      expect(useUiStore.getState().dialog).toEqual(dialog);
    }
    entry(tunnelsMenuItems(), "Gerenciador de túneis").onClick();
    expect(useTabsStore.getState().activeId).toBe("tunnels");
  });

  it("a menu opens under its button with the items of that moment", async () => {
    await open();
    const button = screen.getByText("Exibir");
    button.getBoundingClientRect = () => ({ left: 300, bottom: 31, top: 7, right: 350, width: 50, height: 24, x: 300, y: 7, toJSON: () => ({}) });
    fireEvent.click(button);
    expect(useUiStore.getState().menu).toMatchObject({ x: 300, y: 33 });
    fireEvent.click(screen.getByText(/Configurações/));
    expect(useUiStore.getState()).toMatchObject({ dialog: { type: "settings" }, menu: null });
  });

  it("Exibir lists the layouts, checks the current one and names MultiExec by its state", () => {
    useTabsStore.setState({ tabs: [tab("a", "terminal"), tab("b", "terminal")], activeId: "a" });
    expect(labels(viewMenuItems())).toEqual([
      "Tela cheia", "—", "Dividir: um painel", "Dividir: 2 lado a lado", "Dividir: 2 empilhados", "Dividir: 3 painéis (1 grande + 2)",
      "Dividir: 4 painéis (grade 2×2)", "—", "MultiExec (digitar em todos os terminais)", "Snapshot do terminal ativo…",
    ]);
    const checked = () => viewMenuItems().filter((i) => !i.separator && i.label.startsWith("Dividir") && i.icon).map((i) => !i.separator && i.label);
    expect(checked()).toEqual(["Dividir: um painel"]);
    entry(viewMenuItems(), "Dividir: 4 painéis (grade 2×2)").onClick();
    expect(checked()).toEqual(["Dividir: 4 painéis (grade 2×2)"]);
    entry(viewMenuItems(), "MultiExec (digitar em todos os terminais)").onClick();
    expect(useTabsStore.getState().multiExec).toBe(true);
    entry(viewMenuItems(), "Desligar MultiExec").onClick();
    expect(useTabsStore.getState().multiExec).toBe(false);
  });

  it.each<[string, Tab[], string | null, boolean]>([
    ["no tab", [], null, false],
    ["the tunnels tab", [tunnels], "tunnels", false],
    ["a files tab", [tab("f", "files")], "f", false],
    ["an RDP tab", [tab("r", "rdp")], "r", false],
    ["a web tab", [tab("w", "web")], "w", false],
    ["a terminal tab", [tab("t", "terminal")], "t", true],
  ])("the active terminal's snapshot with %s active", (_name, tabs, activeId, enabled) => {
    useTabsStore.setState({ tabs, activeId });
    const snaps: string[] = [];
    provideTerminalActions({ copyOutput: () => {}, saveOutput: () => {}, snapshot: (id) => void snaps.push(id) });
    const item = entry(viewMenuItems(), "Snapshot do terminal ativo…");
    expect([item.disabled, item.shortcut]).toEqual([!enabled, "Ctrl+Shift+S"]);
    if (enabled) {
      item.onClick();
      expect(snaps).toEqual([activeId]);
    }
    provideTerminalActions(null);
  });

  it("Ajuda opens the site and a prepared bug report with the system; failures are ignored", async () => {
    const core = installFakeCore();
    core.on("op:opener.openUrl", () => Promise.reject("recusado"));
    const items = helpMenuItems();
    expect(labels(items)).toEqual(["Sobre o Skarvel", "—", "Site skarvel.app", "Reportar um bug…"]);
    entry(items, "Site skarvel.app").onClick();
    entry(items, "Reportar um bug…").onClick();
    await flush();
    const urls = core.ops.map((o) => o.args?.url as string);
    expect(urls[0]).toBe("https://skarvel.app");
    expect(urls[1]).toMatch(/^mailto:contato@skarvel\.app\?subject=Bug%20no%20Skarvel%200\.5\.1&body=Vers%C3%A3o%3A%200\.5\.1%0ASistema%3A%20/);
    expect(useUiStore.getState().toasts).toEqual([]);
  });
});

describe("the bars", () => {
  it("the status bar counts connected sessions and active tunnels, and opens the tunnels tab and About", async () => {
    await open();
    act(() => {
      useTabsStore.setState({ tabs: [tab("a", "terminal", { status: "connected" }), tab("b", "terminal", { status: "connected" }), tab("c", "terminal"), tunnels], activeId: "a" });
      useTunnelsStore.setState({ tunnels: { t1: { status: "active", error: null, sessionId: "s" }, t2: { status: "starting", error: null, sessionId: null }, t3: { status: "active", error: null, sessionId: null } } });
    });
    const bar = document.querySelector(".status-bar") as HTMLElement;
    expect(bar.textContent).toBe(" Cofre desbloqueado 2 sessão(ões) 2 túnel(is) ativo(s)Skarvel 0.5.1");
    act(() => useTabsStore.getState().closeTab("tunnels"));
    fireEvent.click(screen.getByText(/túnel\(is\) ativo\(s\)/));
    expect(useTabsStore.getState().activeId).toBe("tunnels");
    // the tunnels tab shows the manager through the registry of tab views
    expect(screen.getByRole("heading", { name: "Gerenciador de túneis" }).closest(".pane")!.getAttribute("style")).toBe("display: flex;");
    fireEvent.click(screen.getByText("Skarvel 0.5.1"));
    expect(useUiStore.getState().dialog).toEqual({ type: "about" });
    // the dialogs of dialogs/ are loaded with the workbench
    expect(await screen.findByRole("dialog", { name: "Sobre o Skarvel" })).toBeTruthy();
  });

  it("the MultiExec banner counts the split terminals with a session and goes with the single layout", async () => {
    await open();
    act(() => {
      useTabsStore.setState({ tabs: [tab("a", "terminal", { sessionId: "s1" }), tab("b", "terminal"), tab("c", "terminal", { sessionId: "s3" }), tab("w", "web", { sessionId: "w" })], activeId: "a" });
      useTabsStore.getState().toggleMultiExec();
    });
    expect(useTabsStore.getState().layout).toBe("main3");
    const banner = screen.getByRole("status");
    expect(banner.textContent).toBe("MultiExec ativo — o que você digitar vai para 2 terminal(is) ao mesmo tempo. Feche um painel para deixá-lo de fora.Desligar");
    expect(document.querySelector(".tab-content")!.className).toBe("tab-content layout-main3 multiexec");
    act(() => useTabsStore.getState().setLayout("single"));
    expect(screen.queryByRole("status")).toBeNull();
    act(() => useTabsStore.getState().toggleMultiExec());
    fireEvent.click(screen.getByText("Desligar"));
    expect(useTabsStore.getState().multiExec).toBe(false);
  });

  it("the activity bar: the active view again hides the sidebar, once more shows it with an empty filter", async () => {
    await open();
    const item = (title: string) => screen.getByTitle(title);
    expect(item("Conexões").className).toBe("activity-item active");
    fireEvent.change(screen.getByPlaceholderText("Filtrar por nome, host, usuário ou tipo"), { target: { value: "web" } });
    fireEvent.click(item("Conexões"));
    expect([document.querySelector(".sidebar"), document.querySelector(".resizer")]).toEqual([null, null]);
    fireEvent.click(item("Conexões"));
    expect((screen.getByPlaceholderText("Filtrar por nome, host, usuário ou tipo") as HTMLInputElement).value).toBe("");
    expect((document.querySelector(".sidebar") as HTMLElement).style.width).toBe("280px");
    fireEvent.click(item("Arquivos (SFTP) da sessão ativa"));
    expect(document.querySelector(".sidebar")!.className).toBe("sidebar sftp");
    fireEvent.click(item("Gerenciador de túneis"));
    fireEvent.click(item("Configurações"));
    expect([item("Gerenciador de túneis").className, item("Configurações").className]).toEqual(["activity-item", "activity-item"]);
    expect(useUiStore.getState()).toMatchObject({ view: "files", dialog: { type: "settings" } });
  });

  it("the welcome screen offers a new connection in the first project and the import", async () => {
    await open();
    fireEvent.click(screen.getByText(/Nova conexão/, { selector: ".welcome button" }));
    expect(useUiStore.getState().dialog).toEqual({ type: "connection", projectId: "p", parentId: null });
    fireEvent.click(screen.getByText(/Importar projeto/, { selector: ".welcome button" }));
    expect(useUiStore.getState().dialog).toEqual({ type: "import" });
  });
});

describe("full screen", () => {
  it("falls back to the document's own full screen when the shell cannot switch", async () => {
    const core = installFakeCore();
    core.on("op:window.isFullscreen", () => { throw "a operação não está disponível"; });
    const calls: string[] = [];
    let element: Element | null = null;
    Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => element });
    document.documentElement.requestFullscreen = async () => {
      calls.push("request");
      element = document.documentElement;
    };
    document.exitFullscreen = async () => {
      calls.push("exit");
      element = null;
    };
    await toggleFullscreen();
    await toggleFullscreen();
    expect(calls).toEqual(["request", "exit"]);
    delete (document as { fullscreenElement?: unknown }).fullscreenElement;
  });

  it("F11 is taken before the panes see it", async () => {
    const core = await open();
    const seen: string[] = [];
    const pane = document.querySelector(".editor") as HTMLElement;
    pane.addEventListener("keydown", (e) => seen.push(e.key));
    const ev = fireEvent.keyDown(pane, { key: "F11" });
    fireEvent.keyDown(pane, { key: "a" });
    await flush();
    expect([ev, seen]).toEqual([false, ["a"]]);
    expect(core.ops.map((o) => o.name)).toEqual(["window.isFullscreen", "window.setFullscreen"]);
  });
});

describe("the engine's own context menu", () => {
  it.each<[string, string, boolean]>([
    ["a text input", '<input data-t type="text">', true],
    ["a password input", '<input data-t type="password">', true],
    ["a text area", "<textarea data-t></textarea>", true],
    ["editable content", '<div contenteditable="true"><b data-t>x</b></div>', true],
    ["a checkbox", '<input data-t type="checkbox">', false],
    ["a disabled input", '<input data-t disabled>', false],
    ["a button", "<button data-t>x</button>", false],
    ["plain text", "<p data-t>x</p>", false],
  ])("on %s, kept: %s", (_name, html, kept) => {
    document.body.innerHTML = html;
    expect(isTextField(document.querySelector("[data-t]"))).toBe(kept);
  });

  it("is suppressed in the interface outside text fields", async () => {
    await open();
    expect(fireEvent.contextMenu(document.querySelector(".status-bar")!)).toBe(false);
    expect(fireEvent.contextMenu(screen.getByPlaceholderText("Filtrar por nome, host, usuário ou tipo"))).toBe(true);
  });
});

describe("under the lock screen", () => {
  it("the workbench is inert and keys typed on the lock screen never reach it", async () => {
    await open();
    act(() => useUiStore.getState().openDialog({ type: "about" }));
    await screen.findByRole("dialog");
    const gate = screen.getByTestId("workbench").parentElement!;
    expect(gate.hasAttribute("inert")).toBe(false);
    await act(() => useVaultStore.getState().lock());
    expect(gate.hasAttribute("inert")).toBe(true);
    fireEvent.keyDown(screen.getByPlaceholderText("Senha mestre"), { key: "Escape" });
    expect(useUiStore.getState().dialog).toEqual({ type: "about" });
    fireEvent.change(screen.getByPlaceholderText("Senha mestre"), { target: { value: "pw" } });
    fireEvent.click(screen.getByText("Desbloquear"));
    await act(() => flush());
    expect(gate.hasAttribute("inert")).toBe(false);
    expect(useWorkspaceStore.getState().workspace).not.toBeNull();
  });
});
