import { describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { ConnectionsSidebar } from "../workbench/tree/ConnectionsSidebar";
import { listedDistros } from "../workbench/tree/WslSection";
import { wslAdhocConnection, useWslListStore } from "../state/wslListStore";
import { useTabsStore, type ConnectionTab } from "../state/tabsStore";
import { useUiStore } from "../state/uiStore";
import type { WslDistro } from "../state/core";
import { flush } from "./fakeCore";
import { labels, renderOn } from "./workbenchFixtures";

const distros: WslDistro[] = [
  { name: "Ubuntu", isDefault: true, running: true, version: 2 },
  { name: "Debian", isDefault: false, running: false, version: null },
];

async function show(list: WslDistro[] | "fail" = distros, stored?: string) {
  if (stored !== undefined) localStorage.setItem("skarvel.wsl.expanded", stored);
  const answer = () => {
    if (list === "fail") throw "wsl.exe: não encontrado";
    return list;
  };
  const { core } = await renderOn(<ConnectionsSidebar width={280} />, { version: 1, projects: [], settings: {} });
  core.on("wsl_list", answer);
  await act(() => useWslListStore.getState().load());
  return core;
}

const header = () => (screen.queryByText("WSL — ESTE COMPUTADOR")?.closest(".row") ?? null) as HTMLElement | null;
const distroRows = () => [...document.querySelectorAll(".wsl-section > .row:not(.project-row)")] as HTMLElement[];
const filter = (text: string) => fireEvent.change(screen.getByPlaceholderText("Filtrar por nome, host, usuário ou tipo"), { target: { value: text } });

describe("the WSL section", () => {
  it.each<[string, string, string[]]>([
    ["an empty query", "", ["Ubuntu", "Debian"]],
    ["part of a name", "deb", ["Debian"]],
    ["part of the word wsl", "s", ["Ubuntu", "Debian"]],
    ["wsl itself", " WSL ", ["Ubuntu", "Debian"]],
    ["no match", "fedora", []],
  ])("lists for %s", (_name, query, names) => {
    expect(listedDistros(distros, query).map((d) => d.name)).toEqual(names);
  });

  it("is not drawn when the list is empty or wsl_list fails", async () => {
    await show("fail");
    expect(header()).toBeNull();
    expect(useWslListStore.getState()).toMatchObject({ distros: [], loaded: true });
  });

  it("shows the distributions with their default mark, live dot and tooltip", async () => {
    const core = await show();
    expect(core.named("wsl_list")).toHaveLength(2);
    expect(header()!.title).toBe("Distribuições do WSL instaladas neste computador");
    expect(distroRows().map((r) => r.textContent)).toEqual(["Ubuntu · padrão", "Debian"]);
    expect(distroRows()[0].title).toBe("Ubuntu (padrão) — WSL 2, em execução\nDuplo clique para abrir o terminal");
    expect(distroRows()[1].title).toBe("Debian — WSL ?, parada\nDuplo clique para abrir o terminal");
    expect(distroRows().map((r) => r.querySelector(".live-dot")?.getAttribute("title") ?? null)).toEqual(["Em execução", null]);
    expect(distroRows().map((r) => r.hasAttribute("data-drop-project"))).toEqual([false, false]);
  });

  it("Atualizar lista reloads without toggling the section", async () => {
    const core = await show();
    const before = core.named("wsl_list").length;
    fireEvent.click(screen.getByTitle("Atualizar lista"));
    await act(() => flush());
    expect(core.named("wsl_list")).toHaveLength(before + 1);
    expect(distroRows()).toHaveLength(2);
    expect(localStorage.getItem("skarvel.wsl.expanded")).toBeNull();
  });

  it("a click on the header flips and stores the flag; a filter shows the list even when collapsed", async () => {
    await show(distros, "0");
    expect(distroRows()).toEqual([]);
    filter("s");
    expect(distroRows()).toHaveLength(2);
    filter("");
    fireEvent.click(header()!);
    expect([localStorage.getItem("skarvel.wsl.expanded"), distroRows().length]).toEqual(["1", 2]);
    fireEvent.click(header()!);
    expect([localStorage.getItem("skarvel.wsl.expanded"), distroRows().length]).toEqual(["0", 0]);
  });

  it("opens terminals without a saved connection: twice by double-click, as root from the menu", async () => {
    const core = await show();
    fireEvent.doubleClick(distroRows()[0]);
    fireEvent.doubleClick(distroRows()[0]);
    fireEvent.contextMenu(distroRows()[0], { clientX: 5, clientY: 6 });
    const menu = useUiStore.getState().menu!;
    expect(labels(menu.items)).toEqual(["Abrir terminal", "Abrir como root"]);
    await act(async () => {
      const root = menu.items[1];
      if (!root.separator) root.onClick();
      await flush();
    });
    const tabs = useTabsStore.getState().tabs as ConnectionTab[];
    expect(tabs.map((t) => [t.title, t.connectionId, t.kind])).toEqual([
      ["Ubuntu", "wsl:Ubuntu", "terminal"],
      ["Ubuntu (2)", "wsl:Ubuntu", "terminal"],
      ["Ubuntu (root)", "wsl:Ubuntu:root", "terminal"],
    ]);
    expect(tabs[2].adhoc).toEqual(wslAdhocConnection("Ubuntu", "root"));
    expect(tabs[2].adhoc).toEqual({ kind: "connection", id: "wsl:Ubuntu:root", name: "Ubuntu (root)", protocol: "wsl", wsl: { distro: "Ubuntu", user: "root" } });
    expect(core.named("secret_status")).toEqual([]);
  });
});
