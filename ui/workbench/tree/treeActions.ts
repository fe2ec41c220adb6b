// What the project tree does to the workspace beyond a store call: editing, deleting with a
// confirmation, dropping, and desktop shortcuts.
import { commands, errorText } from "../../state/core";
import { connectionIdsOf, type Node, type Project } from "../../state/model";
import { useUiStore } from "../../state/uiStore";
import { useWorkspaceStore } from "../../state/workspaceStore";
import type { DragItem, DropTarget } from "./treeDrag";

export function editNode(projectId: string, node: Node): void {
  const ui = useUiStore.getState();
  if (node.kind === "folder") ui.openDialog({ type: "folder", projectId, parentId: null, folderId: node.id });
  else ui.openDialog({ type: "connection", projectId, parentId: null, connectionId: node.id });
}

/** The question asked before a folder or connection is deleted. */
export function deleteNodeMessage(node: Node): string {
  const what =
    node.kind === "folder"
      ? `a pasta "${node.name}" e ${connectionIdsOf(node).length} conexão(ões) dentro dela`
      : `a conexão "${node.name}"`;
  return `Excluir ${what}? Senhas salvas e túneis vinculados também serão removidos.`;
}

export async function confirmDeleteNode(projectId: string, node: Node): Promise<void> {
  const yes = await useUiStore.getState().confirm({ title: "Excluir", message: deleteNodeMessage(node), confirmLabel: "Excluir", danger: true });
  if (yes) useWorkspaceStore.getState().removeNode(projectId, node.id);
}

export async function confirmDeleteProject(project: Project): Promise<void> {
  const yes = await useUiStore.getState().confirm({
    title: "Excluir projeto",
    message: `Excluir o projeto "${project.name}" com todas as pastas, conexões, túneis e senhas salvas?`,
    confirmLabel: "Excluir projeto",
    danger: true,
  });
  if (yes) useWorkspaceStore.getState().removeProject(project.id);
}

export async function createShortcut(connectionId: string, name: string): Promise<void> {
  try {
    const { path } = await commands.createDesktopShortcut(connectionId, name);
    useUiStore.getState().toast("success", "Atalho criado: " + path);
  } catch (e) {
    useUiStore.getState().toast("error", "Não foi possível criar o atalho: " + errorText(e));
  }
}

/** A drop moves the node within its project; moves between projects are refused with a note. */
export function dropNode(item: DragItem, target: DropTarget): void {
  if (target.projectId !== item.projectId) {
    useUiStore.getState().toast("info", "Mover entre projetos ainda não é suportado.");
    return;
  }
  useWorkspaceStore.getState().moveNode(item.projectId, item.nodeId, target.folderId);
}
