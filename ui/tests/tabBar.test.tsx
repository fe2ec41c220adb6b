import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { TabBar, splitMenuItems } from "../workbench/TabBar";
import { tabMenuItems } from "../workbench/tabMenu";
import { PaneArea } from "../workbench/PaneArea";
import { provideTerminalActions } from "../panes/terminalActions";
import { useTabsStore, type ConnectionTab, type Tab } from "../state/tabsStore";
import { useUiStore, type MenuItem } from "../state/uiStore";
import { labels, pointAt } from "./workbenchFixtures";

const tab = (id: string, kind: ConnectionTab["kind"] = "terminal", extra: Partial<ConnectionTab> = {}): ConnectionTab => ({
  kind, id, connectionId: "c-" + id, title: id.toUpperCase(), status: "connecting", attempt: 0, ...extra,
});
const tunnels: Tab = { kind: "tunnels", id: "tunnels", title: "Túneis" };
const entry = (items: MenuItem[], label: string) => items.find((i) => !i.separator && i.label === label) as Exclude<MenuItem, { separator: true }>;
const order = () => useTabsStore.getState().tabs.map((t) => t.id);
const tabEl = (id: string) => document.querySelector(`[data-tab-id="${id}"]`) as HTMLElement;

let under: Element | null = null;
beforeEach(() => {
  under = null;
  pointAt(() => under);
});
afterEach(() => provideTerminalActions(null));

describe("the tab strip", () => {
  it("draws nothing without tabs; each tab with its icon, dot, title and tooltip", () => {
    const { container, rerender } = render(<TabBar />);
    expect(container.innerHTML).toBe("");
    act(() => useTabsStore.setState({ tabs: [tab("a", "terminal", { status: "error", error: "tempo esgotado ao conectar em h:22" }), tab("b", "rdp"), tunnels], activeId: "b" }));
    rerender(<TabBar />);
    expect(tabEl("a").title).toBe("tempo esgotado ao conectar em h:22");
    expect(tabEl("a").querySelector(".status-dot")!.className).toBe("status-dot error");
    expect(tabEl("b").className).toBe("tab active");
    expect(tabEl("b").querySelector("svg")!.getAttribute("class")).toContain("lucide-monitor");
    expect(tabEl("tunnels").title).toBe("Túneis");
    expect(tabEl("tunnels").querySelector(".status-dot")).toBeNull();
    expect(tabEl("tunnels").querySelector("svg")!.getAttribute("class")).toContain("lucide-waypoints");
  });

  it("a click activates; the close button closes without activating; a middle press closes without activating", () => {
    useTabsStore.setState({ tabs: [tab("a"), tab("b"), tab("c")], activeId: "a" });
    render(<TabBar />);
    fireEvent.click(tabEl("b"));
    expect(useTabsStore.getState().activeId).toBe("b");
    fireEvent.click(tabEl("c").querySelector(".tab-close")!);
    expect([order(), useTabsStore.getState().activeId]).toEqual([["a", "b"], "b"]);
    const ev = fireEvent.mouseDown(tabEl("a"), { button: 1 });
    expect(ev).toBe(false);
    expect([order(), useTabsStore.getState().activeId]).toEqual([["b"], "b"]);
  });

  it("a right-click opens the tab's menu at the pointer", () => {
    useTabsStore.setState({ tabs: [tab("a")], activeId: "a" });
    render(<TabBar />);
    fireEvent.contextMenu(tabEl("a"), { clientX: 12, clientY: 34 });
    expect(useUiStore.getState().menu).toMatchObject({ x: 12, y: 34 });
    expect(labels(useUiStore.getState().menu!.items)[0]).toBe("Reconectar");
  });

  it("the split and MultiExec buttons show the state; the split menu checks the current layout", () => {
    useTabsStore.setState({ tabs: [tab("a"), tab("b")], activeId: "a" });
    render(<TabBar />);
    const split = screen.getByTitle("Dividir a tela (até 4 terminais)");
    expect(split.className).toBe("icon-btn split-btn");
    fireEvent.click(screen.getByTitle("MultiExec: digitar em todos os terminais visíveis ao mesmo tempo"));
    expect(useTabsStore.getState()).toMatchObject({ multiExec: true, layout: "cols2" });
    expect(screen.getByTitle("Desligar MultiExec").className).toBe("icon-btn split-btn multiexec-btn on");
    expect(split.className).toBe("icon-btn split-btn on");
    const items = splitMenuItems();
    expect(labels(items)).toEqual(["Um painel", "2 lado a lado", "2 empilhados", "3 painéis (1 grande + 2)", "4 painéis (grade 2×2)"]);
    const icons = items.map((i) => !i.separator && render(<>{i.icon}</>).container.querySelector("svg")!.getAttribute("class"));
    expect(icons.map((c) => String(c).split(" ")[1])).toEqual(["lucide-square", "lucide-check", "lucide-rows-2", "lucide-layout-grid", "lucide-layout-grid"]);
    act(() => entry(items, "2 empilhados").onClick());
    expect(useTabsStore.getState().layout).toBe("rows2");
  });
});

describe("tab dragging", () => {
  const press = (id: string, x = 100) => fireEvent.pointerDown(tabEl(id), { button: 0, clientX: x, clientY: 10 });
  const move = (x: number, y: number, over: string | null) => {
    under = over ? tabEl(over).querySelector(".tab-title") : null;
    act(() => {
      fireEvent.pointerMove(window, { clientX: x, clientY: y });
    });
  };

  beforeEach(() => {
    useTabsStore.setState({ tabs: [tab("a"), tab("b"), tab("c")], activeId: "a" });
    render(<TabBar />);
  });

  it("vertical movement never counts; 6 pixels sideways starts it and each tab passed over swaps at once", async () => {
    press("a");
    move(103, 40, "b");
    move(105, -20, "c");
    expect(order()).toEqual(["a", "b", "c"]);
    move(106, 10, "b");
    expect(order()).toEqual(["b", "a", "c"]);
    move(180, 10, "c");
    expect(order()).toEqual(["b", "c", "a"]);
    act(() => {
      fireEvent.pointerUp(window);
    });
    fireEvent.click(tabEl("c"));
    expect(useTabsStore.getState().activeId).toBe("a");
    await new Promise((r) => setTimeout(r, 0));
    fireEvent.click(tabEl("c"));
    expect(useTabsStore.getState().activeId).toBe("c");
  });

  it("a press released in place is a click; another button never drags", () => {
    press("b");
    act(() => {
      fireEvent.pointerUp(window);
    });
    fireEvent.click(tabEl("b"));
    expect(useTabsStore.getState().activeId).toBe("b");
    fireEvent.pointerDown(tabEl("a"), { button: 2, clientX: 100, clientY: 10 });
    move(200, 10, "c");
    expect(order()).toEqual(["a", "b", "c"]);
  });
});

describe("the tab menu", () => {
  it.each<[string, Tab, string[]]>([
    ["a terminal tab", tab("a"), ["Reconectar", "Duplicar sessão", "—", "Copiar toda a saída", "Salvar saída em arquivo…", "Snapshot (imagem PNG)…", "—", "Abrir em painel ao lado", "—", "Fechar", "Fechar outras", "Fechar todas"]],
    ["a files tab", tab("f", "files"), ["Reconectar", "Duplicar sessão", "—", "Abrir em painel ao lado", "—", "Fechar", "Fechar outras", "Fechar todas"]],
    ["the tunnels tab", tunnels, ["Abrir em painel ao lado", "—", "Fechar", "Fechar outras", "Fechar todas"]],
  ])("of %s", (_name, t, expected) => {
    useTabsStore.setState({ tabs: [t], activeId: t.id });
    expect(labels(tabMenuItems(t))).toEqual(expected);
  });

  it("Reconectar raises the attempt; Duplicar sessão opens another tab on the same ad-hoc connection", async () => {
    const adhoc = { kind: "connection" as const, id: "wsl:Ubuntu", name: "Ubuntu", protocol: "wsl" as const, wsl: { distro: "Ubuntu" } };
    const a = tab("a", "terminal", { attempt: 2, connectionId: "wsl:Ubuntu", title: "Ubuntu", adhoc });
    useTabsStore.setState({ tabs: [a], activeId: "a" });
    entry(tabMenuItems(a), "Reconectar").onClick();
    expect((useTabsStore.getState().tabs[0] as ConnectionTab).attempt).toBe(3);
    await act(async () => entry(tabMenuItems(a), "Duplicar sessão").onClick());
    expect(useTabsStore.getState().tabs.map((t) => t.title)).toEqual(["Ubuntu", "Ubuntu (2)"]);
  });

  it("the terminal entries go to the terminal pane's actions", () => {
    const calls: string[] = [];
    provideTerminalActions({
      copyOutput: (id) => void calls.push("copy " + id),
      saveOutput: (id, title) => void calls.push(`save ${id} ${title}`),
      snapshot: (id) => void calls.push("snap " + id),
    });
    const a = tab("a");
    for (const l of ["Copiar toda a saída", "Salvar saída em arquivo…", "Snapshot (imagem PNG)…"]) entry(tabMenuItems(a), l).onClick();
    expect(calls).toEqual(["copy a", "save a A", "snap a"]);
  });

  it("Abrir em painel ao lado: nothing for the active tab itself, cols2 for another, disabled when shown in a pane, a toast for a fifth", () => {
    const tabs = ["a", "b", "c", "d", "e"].map((id) => tab(id));
    useTabsStore.setState({ tabs, activeId: "a" });
    entry(tabMenuItems(tabs[0]), "Abrir em painel ao lado").onClick();
    expect(useTabsStore.getState().layout).toBe("single");
    entry(tabMenuItems(tabs[1]), "Abrir em painel ao lado").onClick();
    expect(useTabsStore.getState()).toMatchObject({ layout: "cols2", panes: ["a", "b"], focusedPane: 1, activeId: "b" });
    expect(entry(tabMenuItems(tabs[1]), "Abrir em painel ao lado").disabled).toBe(true);
    expect(entry(tabMenuItems(tabs[2]), "Abrir em painel ao lado").disabled).toBe(false);
    entry(tabMenuItems(tabs[2]), "Abrir em painel ao lado").onClick();
    entry(tabMenuItems(tabs[3]), "Abrir em painel ao lado").onClick();
    expect(useTabsStore.getState().panes).toEqual(["a", "b", "c", "d"]);
    entry(tabMenuItems(tabs[4]), "Abrir em painel ao lado").onClick();
    expect(useTabsStore.getState().panes).toEqual(["a", "b", "c", "d"]);
    expect(useUiStore.getState().toasts.map((t) => t.text)).toEqual(["A tela pode ser dividida em no máximo 4 terminais."]);
  });

  it("Fechar outras and Fechar todas", () => {
    useTabsStore.setState({ tabs: [tab("a"), tunnels, tab("c")], activeId: "a" });
    entry(tabMenuItems(tunnels), "Fechar outras").onClick();
    expect(order()).toEqual(["tunnels"]);
    entry(tabMenuItems(tunnels), "Fechar todas").onClick();
    expect([order(), useTabsStore.getState().activeId]).toEqual([[], null]);
  });
});

describe("the pane area in a split layout", () => {
  const headers = () => [...document.querySelectorAll(".pane-header")] as HTMLElement[];
  const select = (i: number) => headers()[i].querySelector("select") as HTMLSelectElement;

  beforeEach(() => {
    useTabsStore.setState({ tabs: [tab("a"), tab("b"), tab("c")], activeId: "a" });
    useTabsStore.getState().setLayout("main3");
    useTabsStore.getState().assignPane(2, null);
    render(<PaneArea />);
  });

  it("gives every shown tab a header and every empty pane its own pane", () => {
    expect(document.querySelector(".tab-content")!.className).toBe("tab-content layout-main3");
    const empty = document.querySelector(".empty-pane") as HTMLElement;
    expect([empty.className, empty.style.gridArea]).toEqual(["pane split-pane empty-pane pane-focused", "p2"]);
    expect(empty.textContent).toContain("Escolha um terminal acima, clique numa aba ou abra uma conexão — ela aparece neste painel.");
    expect(headers().map((h) => h.querySelector("select")!.value)).toEqual(["a", "b", ""]);
    expect([...select(0).options].map((o) => o.text)).toEqual(["— painel vazio —", "A", "B (em outro painel)", "C"]);
    expect(headers()[2].querySelector(".status-dot")).toBeNull();
  });

  it("choosing a tab shown elsewhere moves it here; a press on an empty pane focuses it; a press on the header does not refocus", () => {
    fireEvent.change(select(2), { target: { value: "a" } });
    expect(useTabsStore.getState()).toMatchObject({ panes: [null, "b", "a"], focusedPane: 2, activeId: "a" });
    fireEvent.pointerDown(document.querySelector(".empty-pane")!);
    expect(useTabsStore.getState().focusedPane).toBe(0);
    fireEvent.pointerDown(headers().find((h) => h.querySelector("select")!.value === "b")!);
    expect(useTabsStore.getState().activeId).toBe("a");
  });

  it("closing panes down to one returns to single with that pane's tab; the tabs stay open", () => {
    const close = (i: number) => fireEvent.click(headers()[i].querySelector('[title="Fechar este painel (a sessão continua aberta na aba)"]')!);
    close(0);
    expect(useTabsStore.getState()).toMatchObject({ layout: "single", activeId: "b", panes: ["b"] });
    expect(order()).toEqual(["a", "b", "c"]);
    expect(headers()).toEqual([]);
  });
});
