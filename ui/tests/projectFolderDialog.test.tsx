import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { collectIconImages, findNode, type Folder, type Workspace } from "../state/model";
import { NodeIconKeys } from "../state/NodeIcon";
import { useWorkspaceStore } from "../state/workspaceStore";
import { flush, installFakeCore } from "./fakeCore";
import { loadSampleWorkspace } from "./sampleWorkspace";
import { dialogShown, errorLine, field, openDialog, press, type } from "./dialogHelpers";

vi.mock("../dialogs/scaleIconImage", () => ({
  scaleIconImage: async (src: string) => {
    if (src === "data:image/png;base64,broken") throw new Error("não foi possível abrir a imagem");
    return "data:image/png;base64,SCALED";
  },
}));

vi.setConfig({ testTimeout: 20000 });

async function setup() {
  const core = installFakeCore();
  core.on("op:dialog.open", () => "/img/logo.png");
  core.on("read_image_file", () => "data:image/png;base64,RAW");
  await loadSampleWorkspace(core);
  return core;
}

const projects = () => useWorkspaceStore.getState().workspace!.projects;
const selectedIcon = () => document.querySelector(".icon-grid .selected")?.getAttribute("title") ?? null;

describe("ProjectFolderDialog", () => {
  it("creates a project with an own image read and scaled from the chosen file", async () => {
    const core = await setup();
    await openDialog({ type: "project" });
    expect(screen.getByRole("dialog", { name: "Novo projeto" })).toBeTruthy();
    expect(document.querySelectorAll(".icon-grid button")).toHaveLength(43);
    expect(selectedIcon()).toBe("briefcase");
    type("Nome", "  Fábrica  ");
    await press("Imagem própria…");
    expect(core.ops[0]).toMatchObject({
      name: "dialog.open",
      args: { title: "Escolher imagem para o ícone", multiple: false, directory: false, filters: [{ name: "Imagens", extensions: ["png", "jpg", "jpeg", "svg", "ico", "gif", "webp", "bmp"] }] },
    });
    expect(core.named("read_image_file")[0].args).toEqual({ path: "/img/logo.png" });
    expect(selectedIcon()).toBeNull();
    expect(screen.getByTitle("Imagem escolhida")).toBeTruthy();
    await press("Salvar");
    const added = projects().at(-1)!;
    expect(added).toMatchObject({ name: "Fábrica", iconImage: "data:image/png;base64,SCALED", expanded: true, nodes: [], tunnels: [] });
    expect("icon" in added || "color" in added).toBe(false);
    expect(dialogShown()).toBe(false);
  });

  it.each([
    ["the core refuses the file", () => { throw "imagem muito grande (máximo 5 MB)"; }, "imagem muito grande (máximo 5 MB)"],
    ["the file does not decode", () => "data:image/png;base64,broken", "não foi possível abrir a imagem"],
  ])("shows the failure under the image row when %s, with the look unchanged", async (_n, answer, text) => {
    const core = await setup();
    core.on("read_image_file", answer);
    await openDialog({ type: "project" });
    await press("Imagem própria…");
    expect(errorLine()).toBe(text);
    expect(selectedIcon()).toBe("briefcase");
  });

  it("a built-in icon drops the image; the default colour swatch removes the colour and keeps the image", async () => {
    await setup();
    await openDialog({ type: "folder", projectId: "p", parentId: null });
    await press("Imagem própria…");
    fireEvent.click(screen.getByTitle("#f14c4c"));
    fireEvent.click(screen.getByTitle("Cor padrão"));
    expect(screen.getByTitle("Cor padrão").className).toContain("selected");
    expect(screen.getByTitle("Imagem escolhida")).toBeTruthy();
    fireEvent.click(screen.getByTitle("#3794ff"));
    fireEvent.click(screen.getByTitle("database"));
    expect(selectedIcon()).toBe("database");
    expect(screen.queryByTitle("Imagem escolhida")).toBeNull();
    type("Nome", "Bancos");
    await press("Salvar");
    const folder = projects()[0].nodes.at(-1) as Folder;
    expect(folder).toMatchObject({ kind: "folder", name: "Bancos", icon: "database", color: "#3794ff", expanded: true, children: [] });
    expect("iconImage" in folder).toBe(false);
  });

  it("a name of blanks shows the message and writes nothing; Enter in the name submits", async () => {
    await setup();
    await openDialog({ type: "project", projectId: "p" });
    expect(screen.getByRole("dialog", { name: "Editar projeto" })).toBeTruthy();
    type("Nome", "   ");
    await act(async () => { fireEvent.submit(field("Nome").form!); await flush(); });
    expect(errorLine()).toBe("Informe um nome.");
    expect(projects()[0].name).toBe("P");
    type("Nome", "Q");
    await act(async () => { fireEvent.submit(field("Nome").form!); await flush(); });
    expect(projects()[0].name).toBe("Q");
  });

  it("edits a folder found anywhere in the tree and offers each workspace image once", async () => {
    await setup();
    const img = "data:image/png;base64,SHARED";
    const store = useWorkspaceStore.getState();
    store.addNode("p", null, { kind: "folder", id: "f", name: "F", children: [], iconImage: img });
    store.addNode("p", "f", { kind: "folder", id: "g", name: "G", children: [], iconImage: img, icon: "star" });
    await openDialog({ type: "folder", projectId: "p", parentId: null, folderId: "g" });
    expect(screen.getByRole("dialog", { name: "Editar pasta" })).toBeTruthy();
    expect(screen.getAllByTitle("Usar esta imagem")).toHaveLength(1);
    fireEvent.click(screen.getByTitle("Remover imagem (volta ao ícone)"));
    expect(selectedIcon()).toBe("star");
    await press("Salvar");
    const g = findNode(projects()[0].nodes, "g") as Folder;
    expect(g.iconImage).toBeUndefined();
    expect(g.icon).toBe("star");
  });
});

describe("collectIconImages", () => {
  it("walks projects then their trees in pre-order, keeping each image once", () => {
    const ws = {
      version: 1, settings: {} as Workspace["settings"],
      projects: [
        { id: "a", name: "A", iconImage: "i1", tunnels: [], nodes: [
          { kind: "folder", id: "f", name: "f", iconImage: "i2", children: [{ kind: "connection", id: "c", name: "c", iconImage: "i3" }] },
          { kind: "connection", id: "d", name: "d", iconImage: "i1" }] },
        { id: "b", name: "B", tunnels: [], nodes: [{ kind: "connection", id: "e", name: "e", iconImage: "i4" }] },
      ],
    } as Workspace;
    expect(collectIconImages(ws)).toEqual(["i1", "i2", "i3", "i4"]);
    expect(collectIconImages(null)).toEqual([]);
    expect(NodeIconKeys).toHaveLength(43);
  });
});
