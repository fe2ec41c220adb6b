import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { ConnectionsSidebar } from "../workbench/tree/ConnectionsSidebar";
import { deleteNodeMessage } from "../workbench/tree/treeActions";
import { nodeMenuItems, projectMenuItems } from "../workbench/tree/treeMenus";
import { useTabsStore } from "../state/tabsStore";
import { useUiStore, type MenuItem } from "../state/uiStore";
import { savesSettled, useWorkspaceStore } from "../state/workspaceStore";
import { findNode, type Node } from "../state/model";
import { flush, type FakeCore } from "./fakeCore";
import { conn, folder, labels, renderOn } from "./workbenchFixtures";

let core: FakeCore;
beforeEach(async () => {
  ({ core } = await renderOn(<ConnectionsSidebar width={280} />));
});

const rowLabels = () => [...document.querySelectorAll(".tree .row .label")].map((e) => e.textContent);
const filter = (text: string) => fireEvent.change(screen.getByPlaceholderText("Filtrar por nome, host, usuário ou tipo"), { target: { value: text } });
const row = (name: string) => screen.getByText(name, { selector: ".label" }).closest(".row") as HTMLElement;
const tree = () => document.querySelector(".tree") as HTMLElement;
const project = (id = "p") => useWorkspaceStore.getState().workspace!.projects.find((p) => p.id === id)!;
const item = (items: MenuItem[], label: string) => items.find((i) => !i.separator && i.label === label) as Exclude<MenuItem, { separator: true }>;

describe("the tree", () => {
  it("lists projects in stored order, folders before connections, and closed folders without children", () => {
    expect(rowLabels()).toEqual(["Infra", "Homologação", "Produção", "db-01", "web-01", "desk", "painel", "Lab", "lab-01"]);
    expect(row("db-01").style.paddingLeft).toBe("30px");
    expect(row("desk").style.paddingLeft).toBe("18px");
    expect(row("db-01").title).toBe("SSH · root@db:2222");
    expect(row("Infra").title).toBe("Solte aqui para mover para a raiz do projeto");
  });

  it.each<[string, string, string[]]>([
    ["a port", "2222", ["Infra", "Produção", "db-01"]],
    ["a protocol label", "browser", ["Infra", "painel"]],
    ["a folder's name keeps the folder whole", "homolog", ["Infra", "Homologação", "hml-01"]],
    ["spaces only filter nothing", "   ", ["Infra", "Homologação", "Produção", "db-01", "web-01", "desk", "painel", "Lab", "lab-01"]],
    ["no accent folding", "producao", []],
  ])("filters by %s", (_name, text, expected) => {
    filter(text);
    expect(rowLabels()).toEqual(expected);
    expect(!!screen.queryByTitle("Limpar")).toBe(true);
  });

  it("clearing the filter restores the stored flags; a toggle made while filtering shows afterwards", () => {
    filter("hml");
    fireEvent.click(row("Homologação"));
    expect(rowLabels()).toContain("hml-01");
    fireEvent.click(screen.getByTitle("Limpar"));
    expect(screen.queryByTitle("Limpar")).toBeNull();
    expect(findNode(project().nodes, "hml")).toMatchObject({ expanded: true });
    expect(rowLabels()).toContain("hml-01");
  });

  it("orders names with the locale, numbers and case ignored", async () => {
    await act(async () => {
      useWorkspaceStore.getState().mutate((ws) => ({
        ...ws,
        projects: [{ id: "x", name: "X", nodes: [conn("a", "A"), folder("f10", "Pasta 10", []), folder("f2", "pasta 2", [])], tunnels: [] }],
      }));
    });
    expect(rowLabels()).toEqual(["X", "pasta 2", "Pasta 10", "A"]);
  });

  it("a click selects, toggles a folder; a double-click opens a connection; a project click toggles the project", () => {
    fireEvent.click(row("Homologação"));
    expect(row("Homologação").className).toBe("row selected");
    expect(rowLabels()).toContain("hml-01");
    fireEvent.click(row("Infra"));
    expect(rowLabels()).toEqual(["Infra", "Lab", "lab-01"]);
    fireEvent.click(row("Infra"));
    fireEvent.doubleClick(row("web-01"));
    expect(useTabsStore.getState().tabs.map((t) => t.title)).toEqual(["web-01"]);
  });

  it("shows the live dot while a tab of the connection is connected", () => {
    const dot = () => row("web-01").querySelector(".live-dot");
    expect(dot()).toBeNull();
    act(() => useTabsStore.setState({ tabs: [{ kind: "terminal", id: "x", connectionId: "c1", title: "web-01", status: "connected", attempt: 0 }] }));
    expect(dot()?.getAttribute("title")).toBe("Conectado");
    act(() => useTabsStore.getState().updateTab("x", { status: "closed" }));
    expect(dot()).toBeNull();
  });
});

describe("keys on the tree", () => {
  const key = (k: string) => fireEvent.keyDown(tree(), { key: k });

  it("do nothing without a selection, and Enter on a folder is left alone", () => {
    expect(key("Enter")).toBe(true);
    fireEvent.click(row("Produção"));
    expect(key("Enter")).toBe(true);
    expect(useTabsStore.getState().tabs).toEqual([]);
  });

  it("Enter opens, F2 edits, Delete asks; their defaults are suppressed", async () => {
    fireEvent.click(row("db-01"));
    expect(key("Enter")).toBe(false);
    expect(useTabsStore.getState().tabs).toHaveLength(1);
    expect(key("F2")).toBe(false);
    expect(useUiStore.getState().dialog).toEqual({ type: "connection", projectId: "p", parentId: null, connectionId: "c2" });
    expect(key("Delete")).toBe(false);
    const req = useUiStore.getState().confirmReq!;
    expect(req).toMatchObject({ title: "Excluir", confirmLabel: "Excluir", danger: true, message: 'Excluir a conexão "db-01"? Senhas salvas e túneis vinculados também serão removidos.' });
    await act(async () => req.resolve(true));
    await savesSettled();
    expect(rowLabels()).not.toContain("db-01");
    expect(project().tunnels).toEqual([]);
    expect(core.named("secret_delete").map((c) => c.args)).toEqual([{ ids: ["c2"] }]);
    // the selection stays, naming a node that is gone: the keys do nothing
    expect(key("Delete")).toBe(true);
    expect(useUiStore.getState().confirmReq).toBeNull();
  });

  it("a key on a button inside the tree is not the tree's", () => {
    fireEvent.click(row("db-01"));
    const button = within(row("Infra")).getByTitle("Nova pasta");
    fireEvent.keyDown(button, { key: "Delete" });
    expect(useUiStore.getState().confirmReq).toBeNull();
  });
});

describe("menus of the tree", () => {
  it("a connection's menu, and an SSH connection's tunnel entry", () => {
    const ssh = findNode(project().nodes, "c1")!;
    expect(labels(nodeMenuItems("p", ssh))).toEqual([
      "Conectar", "—", "Editar…", "Duplicar", "Novo túnel nesta conexão…", "Criar atalho na área de trabalho", "—", "Excluir",
    ]);
    expect(nodeMenuItems("p", ssh).filter((i) => !i.separator).map((i) => !i.separator && [i.shortcut ?? "", !!i.danger, !!i.disabled]))
      .toEqual([["Enter", false, false], ["F2", false, false], ["", false, false], ["", false, false], ["", false, false], ["Del", true, false]]);
  });

  it.each(["sftp", "ftp", "rdp", "web", "wsl"] as const)("a %s connection has no tunnel entry", (protocol) => {
    expect(labels(nodeMenuItems("p", conn("z", "z", { protocol })))).not.toContain("Novo túnel nesta conexão…");
  });

  it("a folder's menu opens dialogs inside the folder; a project's menu names the project", () => {
    const prod = findNode(project().nodes, "prod")!;
    const items = nodeMenuItems("p", prod);
    expect(labels(items)).toEqual(["Nova conexão…", "Nova pasta…", "—", "Renomear / ícone…", "Duplicar", "—", "Excluir"]);
    item(items, "Nova conexão…").onClick();
    expect(useUiStore.getState().dialog).toEqual({ type: "connection", projectId: "p", parentId: "prod" });
    item(items, "Nova pasta…").onClick();
    expect(useUiStore.getState().dialog).toEqual({ type: "folder", projectId: "p", parentId: "prod" });
    item(items, "Renomear / ícone…").onClick();
    expect(useUiStore.getState().dialog).toEqual({ type: "folder", projectId: "p", parentId: null, folderId: "prod" });
    const p = projectMenuItems(project());
    expect(labels(p)).toEqual(["Nova conexão…", "Nova pasta…", "Novo túnel…", "—", "Editar projeto…", "Exportar projeto…", "—", "Excluir projeto"]);
    const dialogs = ["Nova conexão…", "Nova pasta…", "Novo túnel…", "Editar projeto…", "Exportar projeto…"].map((l) => {
      item(p, l).onClick();
      return useUiStore.getState().dialog;
    });
    expect(dialogs).toEqual([
      { type: "connection", projectId: "p", parentId: null },
      { type: "folder", projectId: "p", parentId: null },
      { type: "tunnel", projectId: "p" },
      { type: "project", projectId: "p" },
      { type: "export", projectIds: ["p"] },
    ]);
  });

  it("a right-click selects a node and opens its menu at the pointer; on a project it keeps the selection", () => {
    fireEvent.click(row("web-01"));
    fireEvent.contextMenu(row("Infra"), { clientX: 40, clientY: 50 });
    expect(useUiStore.getState().menu).toMatchObject({ x: 40, y: 50 });
    expect(row("web-01").className).toBe("row selected");
    const ev = fireEvent.contextMenu(row("db-01"), { clientX: 7, clientY: 8 });
    expect(ev).toBe(false);
    expect(row("db-01").className).toBe("row selected");
    expect(labels(useUiStore.getState().menu!.items)[0]).toBe("Conectar");
  });

  it("the row buttons open dialogs without toggling the project", () => {
    fireEvent.click(within(row("Infra")).getByTitle("Nova conexão"));
    expect(useUiStore.getState().dialog).toEqual({ type: "connection", projectId: "p", parentId: null });
    fireEvent.click(within(row("Infra")).getByTitle("Mais ações"), { clientX: 3, clientY: 4 });
    expect(useUiStore.getState().menu).toMatchObject({ x: 3, y: 4 });
    expect(project().expanded).toBeUndefined();
  });

  it("the header buttons, and the empty tree's button", async () => {
    fireEvent.click(screen.getByTitle("Importar projeto"));
    expect(useUiStore.getState().dialog).toEqual({ type: "import" });
    await act(async () => {
      useWorkspaceStore.getState().mutate((ws) => ({ ...ws, projects: [] }));
    });
    expect(screen.getByText("Nenhum projeto ainda.")).toBeTruthy();
    fireEvent.click(screen.getByText("Criar projeto"));
    expect(useUiStore.getState().dialog).toEqual({ type: "project" });
  });
});

describe("deleting", () => {
  it.each<[string, Node, string]>([
    ["a folder counts connections at every depth", folder("f", "Pasta", [conn("a", "a"), folder("g", "g", [conn("b", "b"), folder("h", "h", [conn("c", "c")])])]),
      'Excluir a pasta "Pasta" e 3 conexão(ões) dentro dela? Senhas salvas e túneis vinculados também serão removidos.'],
    ["an empty folder", folder("e", "Vazia", []), 'Excluir a pasta "Vazia" e 0 conexão(ões) dentro dela? Senhas salvas e túneis vinculados também serão removidos.'],
  ])("%s", (_name, node, message) => {
    expect(deleteNodeMessage(node)).toBe(message);
  });

  it("a project asks with its own texts and removes everything on yes", async () => {
    item(projectMenuItems(project()), "Excluir projeto").onClick();
    const req = useUiStore.getState().confirmReq!;
    expect(req).toMatchObject({
      title: "Excluir projeto",
      message: 'Excluir o projeto "Infra" com todas as pastas, conexões, túneis e senhas salvas?',
      confirmLabel: "Excluir projeto",
      danger: true,
    });
    await act(async () => req.resolve(false));
    expect(rowLabels()).toContain("Infra");
    item(projectMenuItems(project()), "Excluir projeto").onClick();
    await act(async () => useUiStore.getState().confirmReq!.resolve(true));
    expect(rowLabels()).toEqual(["Lab", "lab-01"]);
  });
});

describe("desktop shortcut", () => {
  it("tells where it was made, or why not", async () => {
    core.on("create_desktop_shortcut", ({ name }) => ({ path: `/home/ana/Desktop/Skarvel - ${name}.desktop` }));
    const entry = () => item(nodeMenuItems("p", findNode(project().nodes, "c1")!), "Criar atalho na área de trabalho");
    entry().onClick();
    await flush();
    core.on("create_desktop_shortcut", () => { throw "Erro de E/S: sem permissão"; });
    entry().onClick();
    await flush();
    expect(core.named("create_desktop_shortcut")[0].args).toEqual({ connectionId: "c1", name: "web-01" });
    expect(useUiStore.getState().toasts.map((t) => [t.kind, t.text])).toEqual([
      ["success", "Atalho criado: /home/ana/Desktop/Skarvel - web-01.desktop"],
      ["error", "Não foi possível criar o atalho: Erro de E/S: sem permissão"],
    ]);
  });
});

describe("duplicating", () => {
  it("adds the copy at the end of the same parent", async () => {
    await act(async () => item(nodeMenuItems("p", findNode(project().nodes, "c2")!), "Duplicar").onClick());
    expect(rowLabels().slice(3, 6)).toEqual(["db-01", "db-01 (cópia)", "web-01"]);
  });
});

