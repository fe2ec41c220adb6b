import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { RemoteEntry } from "../state/core";
import { useTabsStore, type Tab } from "../state/tabsStore";
import { useUiStore } from "../state/uiStore";
import { FileBrowser } from "../panes/files/FileBrowser";
import { FilesSidebar } from "../panes/files/FilesSidebar";
import { resetFileBrowserStore, useFileBrowserStore } from "../panes/files/fileBrowserStore";
import { conn, renderOn, treeWorkspace } from "./workbenchFixtures";

afterEach(() => resetFileBrowserStore());

const e = (name: string, over: Partial<RemoteEntry> = {}): RemoteEntry => ({
  name, path: "/srv/" + name, kind: "file", isDir: false, size: 2048, modified: null, permissions: "-rw-r--r--", ...over,
});

function workspaceWith(showHidden: boolean) {
  const doc = treeWorkspace();
  doc.projects[1].nodes.push(conn("wsl1", "ubuntu", { protocol: "wsl", wsl: { distro: "Ubuntu" } }) as never);
  (doc.settings as Record<string, unknown>).sftp = { openOnConnect: true, showHidden };
  return doc;
}

/** A browser of session s1 already listed at path with the entries. */
async function renderBrowser(entries: RemoteEntry[], { path = "/srv", showHidden = false } = {}) {
  useFileBrowserStore.setState({ browsers: { s1: { path, entries, loading: false, error: null, selected: [] } } });
  const r = await renderOn(<FileBrowser sessionId="s1" />, workspaceWith(showHidden));
  r.core.on("sftp_list", ({ path: p }) => ({ path: p, entries }));
  return r;
}
const names = (container: HTMLElement) => [...container.querySelectorAll(".sftp-row .entry-name")].map((n) => n.textContent);
const selected = () => useFileBrowserStore.getState().browsers.s1.selected;

describe("the files sidebar follows the active SSH terminal only", () => {
  const tab = (over: Partial<Tab> & { kind: Tab["kind"] }): Tab =>
    ({ id: "t", connectionId: "c1", title: "web-01", status: "connected", attempt: 0, ...over }) as Tab;

  it.each<[string, Tab, string]>([
    ["a WSL terminal", tab({ kind: "terminal", connectionId: "wsl1", sessionId: "x" }), "Abra uma sessão SSH para navegar pelos arquivos do servidor."],
    ["an RDP tab", tab({ kind: "rdp", connectionId: "r", sessionId: "x" }), "Abra uma sessão SSH para navegar pelos arquivos do servidor."],
    ["the tunnels tab", { kind: "tunnels", id: "tunnels", title: "Túneis" }, "Abra uma sessão SSH para navegar pelos arquivos do servidor."],
    ["an SSH terminal still connecting", tab({ kind: "terminal", status: "connecting" }), "Conectando…"],
    ["an SSH terminal whose session ended", tab({ kind: "terminal", status: "closed" }), "Sessão desconectada. Reconecte para ver os arquivos."],
  ])("%s", async (_name, t, message) => {
    const { container } = await renderOn(<FilesSidebar width={280} />, workspaceWith(true));
    act(() => useTabsStore.setState({ tabs: [t], activeId: t.id }));
    expect(container.querySelector(".sftp-empty")?.textContent).toBe(message);
    expect(container.querySelector(".sftp-browser")).toBeNull();
  });

  it("an SSH terminal with a session shows its files under its title", async () => {
    const { core, container } = await renderOn(<FilesSidebar width={300} />, workspaceWith(true));
    core.on("sftp_home", () => "/root").on("sftp_list", ({ path }) => ({ path, entries: [e("a.txt")] }));
    await act(async () => useTabsStore.setState({ tabs: [tab({ kind: "terminal", sessionId: "sess-9" })], activeId: "t" }));
    expect(container.querySelector(".sidebar-header")?.textContent).toBe("ARQUIVOS — web-01");
    expect(core.named("sftp_home")[0].args).toEqual({ sessionId: "sess-9" });
    expect(names(container)).toEqual(["a.txt"]);
  });
});

describe("the file browser", () => {
  const listing = [e("b.txt"), e(".env"), e("a.txt"), e("docs", { kind: "dir", isDir: true })];

  it("hidden names are left out when hidden files are off; Ctrl+A selects only what is shown", async () => {
    const { container } = await renderBrowser(listing);
    expect(names(container)).toEqual(["docs", "a.txt", "b.txt"]);
    fireEvent.keyDown(container.querySelector(".sftp-list")!, { key: "a", ctrlKey: true });
    expect(selected()).toEqual(["/srv/docs", "/srv/a.txt", "/srv/b.txt"]);
    expect(container.querySelector(".sftp-status")?.textContent).toBe("3 item(ns) · 3 selecionado(s)");
  });

  it("shown hidden files are dimmed", async () => {
    const { container } = await renderBrowser(listing, { showHidden: true });
    expect(container.querySelector(".sftp-row.hidden-file .entry-name")?.textContent).toBe(".env");
  });

  it("clicks select one row, Ctrl toggles, Shift takes the range from the anchor; the empty area clears", async () => {
    const { container } = await renderBrowser(listing);
    const row = (n: string) => [...container.querySelectorAll(".sftp-row")].find((r) => r.querySelector(".entry-name")?.textContent === n)!;
    fireEvent.click(row("docs"));
    fireEvent.click(row("b.txt"), { shiftKey: true });
    expect(selected()).toEqual(["/srv/docs", "/srv/a.txt", "/srv/b.txt"]);
    fireEvent.click(row("a.txt"), { ctrlKey: true });
    expect(selected()).toEqual(["/srv/docs", "/srv/b.txt"]);
    fireEvent.click(container.querySelector(".sftp-list")!);
    expect(selected()).toEqual([]);
  });

  it("F2 with three selected renames the first; the toolbar's rename is disabled then", async () => {
    const { container } = await renderBrowser(listing);
    act(() => useFileBrowserStore.getState().setSelected("s1", ["/srv/b.txt", "/srv/a.txt", "/srv/docs"]));
    expect(screen.getByTitle("Renomear (F2)")).toHaveProperty("disabled", true);
    fireEvent.keyDown(container.querySelector(".sftp-list")!, { key: "F2" });
    expect(useUiStore.getState().promptReq).toMatchObject({ title: "Renomear", initial: "docs" });
  });

  it.each([
    ["/", false],
    ["", false],
    ["/srv", true],
  ])("the '..' row at %j: %s", async (path, shown) => {
    const { container } = await renderBrowser([], { path });
    expect([...container.querySelectorAll(".sftp-row")].some((r) => r.textContent === "..")).toBe(shown);
  });

  it("a header click sorts by it, a second click reverses; folders stay first", async () => {
    const { container } = await renderBrowser([e("z", { size: 1 }), e("y", { size: 9 }), e("d", { kind: "dir", isDir: true, size: 0 })]);
    fireEvent.click(container.querySelector(".sftp-header .size")!);
    expect(names(container)).toEqual(["d", "z", "y"]);
    fireEvent.click(container.querySelector(".sftp-header .size")!);
    expect(names(container)).toEqual(["d", "y", "z"]);
  });

  it("the row menu of an unselected file selects it and offers its download, rename, delete and path", async () => {
    const { container } = await renderBrowser(listing);
    const row = [...container.querySelectorAll(".sftp-row")].find((r) => r.querySelector(".entry-name")?.textContent === "a.txt")!;
    fireEvent.contextMenu(row);
    expect(selected()).toEqual(["/srv/a.txt"]);
    const labels = useUiStore.getState().menu!.items.map((i) => ("label" in i ? i.label : "—"));
    expect(labels).toEqual(["Baixar…", "Renomear…", "Excluir", "Copiar caminho", "—", "Enviar arquivos para esta pasta…", "Nova pasta…", "Atualizar", "—", "Copiar caminho da pasta"]);
  });
});
