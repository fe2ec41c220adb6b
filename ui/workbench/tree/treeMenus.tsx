// The context menus of the project tree: a connection, a folder, a project.
import { Copy, Download, FolderPlus, Link, Pencil, Play, Plus, Trash, Waypoints } from "lucide-react";
import { protocolOf, type Node, type Project } from "../../state/model";
import { useTabsStore } from "../../state/tabsStore";
import { useUiStore, type MenuItem } from "../../state/uiStore";
import { useWorkspaceStore } from "../../state/workspaceStore";
import { confirmDeleteNode, confirmDeleteProject, createShortcut, editNode } from "./treeActions";

const I = 14;
const sep: MenuItem = { separator: true };

export function nodeMenuItems(projectId: string, node: Node): MenuItem[] {
  const ui = useUiStore.getState();
  const duplicate: MenuItem = { label: "Duplicar", icon: <Copy size={I} />, onClick: () => useWorkspaceStore.getState().duplicateNode(projectId, node.id) };
  const remove: MenuItem = { label: "Excluir", icon: <Trash size={I} />, shortcut: "Del", danger: true, onClick: () => void confirmDeleteNode(projectId, node) };
  if (node.kind === "folder") {
    return [
      { label: "Nova conexão…", icon: <Plus size={I} />, onClick: () => ui.openDialog({ type: "connection", projectId, parentId: node.id }) },
      { label: "Nova pasta…", icon: <FolderPlus size={I} />, onClick: () => ui.openDialog({ type: "folder", projectId, parentId: node.id }) },
      sep,
      { label: "Renomear / ícone…", icon: <Pencil size={I} />, shortcut: "F2", onClick: () => editNode(projectId, node) },
      duplicate,
      sep,
      remove,
    ];
  }
  const items: MenuItem[] = [
    { label: "Conectar", icon: <Play size={I} />, shortcut: "Enter", onClick: () => void useTabsStore.getState().openConnection(node.id) },
    sep,
    { label: "Editar…", icon: <Pencil size={I} />, shortcut: "F2", onClick: () => editNode(projectId, node) },
    duplicate,
  ];
  // The connection editor's tunnels tab holds the connection's tunnels.
  if (protocolOf(node) === "ssh") items.push({ label: "Novo túnel nesta conexão…", icon: <Waypoints size={I} />, onClick: () => editNode(projectId, node) });
  items.push(
    { label: "Criar atalho na área de trabalho", icon: <Link size={I} />, onClick: () => void createShortcut(node.id, node.name) },
    sep,
    remove,
  );
  return items;
}

export function projectMenuItems(project: Project): MenuItem[] {
  const ui = useUiStore.getState();
  const projectId = project.id;
  return [
    { label: "Nova conexão…", icon: <Plus size={I} />, onClick: () => ui.openDialog({ type: "connection", projectId, parentId: null }) },
    { label: "Nova pasta…", icon: <FolderPlus size={I} />, onClick: () => ui.openDialog({ type: "folder", projectId, parentId: null }) },
    { label: "Novo túnel…", icon: <Waypoints size={I} />, onClick: () => ui.openDialog({ type: "tunnel", projectId }) },
    sep,
    { label: "Editar projeto…", icon: <Pencil size={I} />, onClick: () => ui.openDialog({ type: "project", projectId }) },
    { label: "Exportar projeto…", icon: <Download size={I} />, onClick: () => ui.openDialog({ type: "export", projectIds: [projectId] }) },
    sep,
    { label: "Excluir projeto", icon: <Trash size={I} />, danger: true, onClick: () => void confirmDeleteProject(project) },
  ];
}
