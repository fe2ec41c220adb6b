// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from "vitest";
import { savesSettled, useWorkspaceStore } from "../state/workspaceStore";
import { useUiStore } from "../state/uiStore";
import { defaultSsh, type Connection, type Folder, type Node, type Project, type Workspace } from "../state/model";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";

const conn = (id: string, name: string): Connection => ({ kind: "connection", id, name, ssh: { ...defaultSsh(), host: "h", username: "u" } });
const folder = (id: string, name: string, children: Node[], expanded?: boolean): Folder =>
  ({ kind: "folder", id, name, children, ...(expanded === undefined ? {} : { expanded }) }) as Folder;

let core: FakeCore;
const ws = () => useWorkspaceStore.getState();
const project = (id = "p") => ws().workspace!.projects.find((p) => p.id === id)!;
const saved = () => core.named("workspace_save").map((c) => c.args.workspace as Workspace);

async function loadWith(projects: unknown[]) {
  core.disk = { version: 1, projects, settings: {} };
  await ws().load();
}

beforeEach(() => {
  core = installFakeCore();
});

describe("WorkspaceStore", () => {
  it("a change before the load returns false and saves nothing", async () => {
    expect(ws().mutate((w) => w)).toBe(false);
    expect(ws().addProject({ name: "x" })).toBeNull();
    await savesSettled();
    expect(saved()).toHaveLength(0);
  });

  it("a failed load keeps the text until a later load succeeds", async () => {
    core.on("workspace_load", () => { throw "JSON inválido: x at line 1 column 2"; });
    await ws().load();
    expect(ws().loadError).toBe("JSON inválido: x at line 1 column 2");
    expect(ws().workspace).toBeNull();
    core.on("workspace_load", () => ({ version: 1, projects: [] }));
    await ws().load();
    expect(ws().loadError).toBeNull();
    expect(ws().workspace?.projects).toEqual([]);
  });

  it("three quick changes give three saves in order, one at a time, each with its own document", async () => {
    await loadWith([]);
    const gate = core.hold("workspace_save");
    const a = ws().addProject({ name: "A" })!;
    ws().updateProject(a, { name: "B" });
    ws().updateProject(a, { name: "C", color: "#ffffff" });
    expect(project(a).name).toBe("C");
    await flush();
    expect(gate.calls).toBe(1);
    gate.release();
    await flush();
    expect(gate.calls).toBe(2);
    gate.release();
    await flush();
    gate.release();
    await savesSettled();
    expect(saved().map((d) => d.projects[0].name)).toEqual(["A", "B", "C"]);
    expect(saved()[0].projects[0]).toEqual({ id: a, name: "A", expanded: true, nodes: [], tunnels: [] });
  });

  it("a failed save toasts, reloads from disk, and drops the saves queued behind it", async () => {
    await loadWith([{ id: "p", name: "Disk", nodes: [], tunnels: [] }]);
    const gate = core.hold("workspace_save");
    ws().updateProject("p", { name: "one" });
    ws().updateProject("p", { name: "two" });
    await flush();
    gate.fail("Erro de E/S: disco cheio");
    await savesSettled();
    expect(useUiStore.getState().toasts.map((t) => [t.kind, t.text])).toEqual([["error", "Não foi possível salvar: Erro de E/S: disco cheio"]]);
    expect(project().name).toBe("Disk");
    expect(gate.calls).toBe(1);
    // The chain keeps working afterwards.
    ws().updateProject("p", { name: "three" });
    await flush();
    gate.release();
    await savesSettled();
    expect(gate.calls).toBe(2);
    expect((core.disk as Workspace).projects[0].name).toBe("three");
  });

  it("import renames a clash once, not among the imported ones", async () => {
    await loadWith([{ id: "p", name: "Servidores", nodes: [], tunnels: [] }]);
    ws().importProjects([{ id: "i1", name: "Servidores" } as Project, { id: "i2", name: "Novo" } as Project, { id: "i3", name: "Novo" } as Project]);
    expect(ws().workspace!.projects.map((p) => p.name)).toEqual(["Servidores", "Servidores (importado)", "Novo", "Novo"]);
    expect(project("i1")).toMatchObject({ nodes: [], tunnels: [] });
  });

  it("deleting a folder removes its connections' tunnels and secrets; an empty folder asks nothing", async () => {
    await loadWith([{
      id: "p", name: "P",
      nodes: [folder("f", "F", [conn("c1", "a"), conn("c2", "b")]), folder("e", "E", []), conn("c3", "keep")],
      tunnels: [{ id: "t1", name: "t", sshConnectionId: "c2" }, { id: "t2", name: "u", sshConnectionId: "c3" }],
    }]);
    ws().removeNode("p", "f");
    expect(project().nodes.map((n) => n.id)).toEqual(["e", "c3"]);
    expect(project().tunnels.map((t) => t.id)).toEqual(["t2"]);
    expect(core.named("secret_delete").map((c) => c.args)).toEqual([{ ids: ["c1", "c2"] }]);
    ws().removeNode("p", "e");
    ws().removeNode("p", "nothing");
    expect(core.named("secret_delete")).toHaveLength(1);
    core.on("secret_delete", () => { throw "O cofre está bloqueado"; });
    ws().removeProject("p");
    await savesSettled();
    expect(ws().workspace!.projects).toEqual([]);
    expect(core.named("secret_delete").at(-1)!.args).toEqual({ ids: ["c3"] });
  });

  it("duplicates beside the original with fresh ids; only the top name changes", async () => {
    await loadWith([{ id: "p", name: "P", nodes: [folder("f", "F", [conn("db", "db"), conn("x", "x")], false)], tunnels: [] }]);
    ws().duplicateNode("p", "db");
    const f = project().nodes[0] as Folder;
    expect(f.children.map((n) => n.name)).toEqual(["db", "x", "db (cópia)"]);
    expect(f.children[2].id).not.toBe("db");
    expect(f.expanded).toBe(true);
    ws().duplicateNode("p", "f");
    const copy = project().nodes[1] as Folder;
    expect(copy.name).toBe("F (cópia)");
    expect(copy.children.map((n) => n.name)).toEqual(["db", "x", "db (cópia)"]);
    expect(copy.children.some((n) => ["db", "x", f.children[2].id].includes(n.id))).toBe(false);
  });

  it("toggles: an absent project flag counts as open, an absent folder flag as closed; connections stay", async () => {
    await loadWith([{ id: "p", name: "P", nodes: [folder("f", "F", []), conn("c", "c")], tunnels: [] }]);
    ws().toggleExpanded("p", null);
    expect(project().expanded).toBe(false);
    ws().toggleExpanded("p", "f");
    expect((project().nodes[0] as Folder).expanded).toBe(true);
    ws().toggleExpanded("p", "c");
    expect("expanded" in project().nodes[1]).toBe(false);
  });

  it("addNode opens the project and the parent; unknown parents drop the node", async () => {
    await loadWith([{ id: "p", name: "P", expanded: false, nodes: [folder("f", "F", [])], tunnels: [] }]);
    expect(ws().addNode("p", "f", conn("n", "n"))).toBe(true);
    expect(project().expanded).toBe(true);
    expect((project().nodes[0] as Folder).children[0].id).toBe("n");
    ws().addNode("p", "n", conn("m", "m"));
    expect(ws().workspace!.projects[0].nodes[0]).toEqual(project().nodes[0]);
    ws().moveNode("p", "n", null);
    expect(project().nodes.map((x) => x.id)).toEqual(["f", "n"]);
  });

  it("tunnels: upsert in place or append, replace a connection's set, remove", async () => {
    await loadWith([{ id: "p", name: "P", nodes: [], tunnels: [
      { id: "a", sshConnectionId: "c1" }, { id: "b", sshConnectionId: "c2" }, { id: "c", sshConnectionId: "c1" }] }]);
    ws().upsertTunnel("p", { id: "b", sshConnectionId: "c2", name: "new" } as any);
    ws().upsertTunnel("p", { id: "d", sshConnectionId: "c2" } as any);
    expect(project().tunnels.map((t) => t.id + (t.name ?? ""))).toEqual(["a", "bnew", "c", "d"]);
    ws().setConnectionTunnels("p", "c1", [{ id: "e", sshConnectionId: "c1" } as any]);
    expect(project().tunnels.map((t) => t.id)).toEqual(["b", "d", "e"]);
    ws().setConnectionTunnels("p", "c2", []);
    expect(project().tunnels.map((t) => t.id)).toEqual(["e"]);
    ws().removeTunnel("p", "e");
    expect(project().tunnels).toEqual([]);
  });

  it("settings patches merge one level deep and keep other settings", async () => {
    core.disk = { version: 1, projects: [], settings: { terminal: { fontSize: 16 }, other: 1 } };
    await ws().load();
    ws().updateTerminalSettings({ themeId: "dracula" });
    ws().updateSftpSettings({ showHidden: false });
    ws().updateSnapshotSettings({ defaultDir: "/tmp" });
    const s = ws().workspace!.settings;
    expect(s.terminal).toMatchObject({ fontSize: 16, themeId: "dracula", lineHeight: 1.1 });
    expect(s.sftp).toEqual({ openOnConnect: true, showHidden: false });
    expect(s.snapshot).toEqual({ defaultDir: "/tmp", alwaysUseDefault: false });
    expect(s.other).toBe(1);
    await savesSettled();
    expect((core.disk as any).settings.other).toBe(1);
  });

  it("a change to a project that does not exist still stores and saves the document", async () => {
    await loadWith([]);
    const spy = vi.fn();
    useWorkspaceStore.subscribe(spy);
    ws().updateNode("missing", "n", { name: "x" });
    await savesSettled();
    expect(saved()).toHaveLength(1);
    expect(spy).toHaveBeenCalled();
  });
});
