import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { ConnectionsSidebar } from "../workbench/tree/ConnectionsSidebar";
import { dropTargetAt, useTreeDragStore } from "../workbench/tree/treeDrag";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { parentIdOf } from "../state/model";
import { renderOn, pointAt } from "./workbenchFixtures";

let under: Element | null = null;
beforeEach(async () => {
  await renderOn(<ConnectionsSidebar width={280} />);
  under = null;
  pointAt(() => under);
});

const row = (name: string) => screen.getByText(name, { selector: ".label" }).closest(".row") as HTMLElement;
const parentOf = (projectId: string, id: string) =>
  parentIdOf(useWorkspaceStore.getState().workspace!.projects.find((p) => p.id === projectId)!.nodes, id);

/** Presses on a row at (100, 100), moves to the given offsets over the given rows, then ends with `end`. */
function drag(from: string, moves: [number, number, string | null][], end: "up" | "escape" | "blur" = "up") {
  fireEvent.pointerDown(row(from), { button: 0, clientX: 100, clientY: 100 });
  for (const [dx, dy, over] of moves) {
    under = over ? row(over).querySelector(".label") : null;
    act(() => {
      fireEvent.pointerMove(window, { clientX: 100 + dx, clientY: 100 + dy });
    });
  }
  act(() => {
    if (end === "up") fireEvent.pointerUp(window);
    else if (end === "escape") fireEvent.keyDown(window, { key: "Escape" });
    else fireEvent.blur(window);
  });
}

describe("drop targets", () => {
  it.each<[string, string, { projectId: string; folderId: string | null; key: string }]>([
    ["a project row: the project's root", "Infra", { projectId: "p", folderId: null, key: "p:p" }],
    ["a folder row: that folder", "Homologação", { projectId: "p", folderId: "hml", key: "n:hml" }],
    ["a connection in a folder: its folder", "db-01", { projectId: "p", folderId: "prod", key: "n:c2" }],
    ["a connection at the top: the root", "painel", { projectId: "p", folderId: null, key: "n:w" }],
  ])("%s", (_name, name, target) => {
    under = row(name).querySelector(".label");
    expect(dropTargetAt(0, 0)).toEqual(target);
  });

  it("nothing under the point, or an element outside the rows, is no target", () => {
    expect(dropTargetAt(0, 0)).toBeNull();
    under = document.querySelector(".sidebar-header");
    expect(dropTargetAt(0, 0)).toBeNull();
  });
});

describe("dragging in the tree", () => {
  it("under 5 pixels it stays a click; from 5 pixels on it drags, shows the ghost and no click follows", async () => {
    fireEvent.pointerDown(row("painel"), { button: 0, clientX: 100, clientY: 100 });
    act(() => {
      fireEvent.pointerMove(window, { clientX: 103, clientY: 103 });
    });
    expect(useTreeDragStore.getState().item).toBeNull();
    expect(document.body.classList.contains("tree-dragging")).toBe(false);
    under = row("Homologação").querySelector(".label");
    act(() => {
      fireEvent.pointerMove(window, { clientX: 104, clientY: 103 });
    });
    const ghost = document.querySelector(".drag-ghost") as HTMLElement;
    expect([ghost.textContent, ghost.className, ghost.style.left, ghost.style.top]).toEqual(["painel", "drag-ghost", "118px", "113px"]);
    expect(document.body.classList.contains("tree-dragging")).toBe(true);
    expect(row("Homologação").classList.contains("drop-over")).toBe(true);
    expect(row("painel").classList.contains("being-dragged")).toBe(true);
    under = null;
    act(() => {
      fireEvent.pointerMove(window, { clientX: 300, clientY: 300 });
    });
    expect(document.querySelector(".drag-ghost")!.className).toBe("drag-ghost no-target");
    under = row("Homologação").querySelector(".label");
    act(() => {
      fireEvent.pointerMove(window, { clientX: 110, clientY: 110 });
    });
    act(() => {
      fireEvent.pointerUp(window);
    });
    fireEvent.click(row("painel"));
    expect(row("painel").classList.contains("selected")).toBe(false);
    expect(document.body.classList.contains("tree-dragging")).toBe(false);
    expect(document.querySelector(".drag-ghost")).toBeNull();
    expect(parentOf("p", "w")).toBe("hml");
    await new Promise((r) => setTimeout(r, 0));
    fireEvent.click(row("painel"));
    expect(row("painel").classList.contains("selected")).toBe(true);
  });

  it("a press released before 5 pixels selects and toggles as a click", () => {
    fireEvent.pointerDown(row("Homologação"), { button: 0, clientX: 100, clientY: 100 });
    fireEvent.pointerUp(window);
    fireEvent.click(row("Homologação"));
    expect(row("Homologação").className).toBe("row selected");
    expect(screen.getByText("hml-01")).toBeTruthy();
  });

  it.each<[string, string, string, string | null]>([
    ["onto a connection in a folder: into that folder", "painel", "db-01", "prod"],
    ["onto a project row: to the root", "web-01", "Infra", null],
    ["onto a top-level connection: to the root", "db-01", "desk", null],
  ])("drops %s", (_name, from, onto, parent) => {
    drag(from, [[10, 0, onto]]);
    const id = { painel: "w", "web-01": "c1", "db-01": "c2" }[from]!;
    expect(parentOf("p", id)).toBe(parent);
  });

  it.each<[string, "escape" | "blur"]>([["Escape", "escape"], ["leaving the window", "blur"]])("%s cancels without a move", (_name, end) => {
    drag("painel", [[20, 0, "Homologação"]], end);
    expect(parentOf("p", "w")).toBeNull();
    expect(useTreeDragStore.getState()).toMatchObject({ item: null, target: null });
    // the listeners are gone: a later release moves nothing
    under = row("Homologação");
    fireEvent.pointerUp(window);
    expect(parentOf("p", "w")).toBeNull();
  });

  it("a folder onto itself or into its own subtree changes nothing; onto another project says so", () => {
    const before = useWorkspaceStore.getState().workspace;
    drag("Produção", [[10, 0, "Produção"]]);
    drag("Produção", [[10, 0, "db-01"]]);
    expect(useWorkspaceStore.getState().workspace!.projects[0].nodes).toEqual(before!.projects[0].nodes);
    drag("painel", [[10, 0, "lab-01"]]);
    expect(parentOf("p", "w")).toBeNull();
    expect(useUiStore.getState().toasts.map((t) => [t.kind, t.text])).toEqual([["info", "Mover entre projetos ainda não é suportado."]]);
  });

  it("a press with another button starts nothing", () => {
    fireEvent.pointerDown(row("painel"), { button: 2, clientX: 100, clientY: 100 });
    under = row("Homologação");
    act(() => {
      fireEvent.pointerMove(window, { clientX: 150, clientY: 150 });
    });
    expect(useTreeDragStore.getState().item).toBeNull();
  });
});
