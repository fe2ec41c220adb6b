// The connections sidebar: the projects with their folders and connections, a filter, the
// selection and its keys, and the WSL section below.
import { useState, type KeyboardEvent } from "react";
import { FolderPlus, Search, Upload, X } from "lucide-react";
import { findNode } from "../../state/model";
import { useTabsStore } from "../../state/tabsStore";
import { useUiStore } from "../../state/uiStore";
import { selectProjects, useWorkspaceStore } from "../../state/workspaceStore";
import { DragGhost } from "./DragGhost";
import { ProjectBranch } from "./ProjectBranch";
import { RowAction } from "./RowAction";
import type { TreeSelection } from "./selection";
import { confirmDeleteNode, editNode } from "./treeActions";
import { WslSection } from "./WslSection";

/** Enter, F2 and Delete on the selected node; answers whether the key was used. */
export function treeKey(key: string, selection: TreeSelection | null): boolean {
  if (!selection || !["Enter", "F2", "Delete"].includes(key)) return false;
  const project = useWorkspaceStore.getState().workspace?.projects.find((p) => p.id === selection.projectId);
  const node = project ? findNode(project.nodes, selection.nodeId) : null;
  if (!node) return false;
  if (key === "Enter") {
    if (node.kind !== "connection") return false;
    void useTabsStore.getState().openConnection(node.id);
  } else if (key === "F2") {
    editNode(selection.projectId, node);
  } else {
    void confirmDeleteNode(selection.projectId, node);
  }
  return true;
}

export function ConnectionsSidebar({ width }: { width: number }) {
  const projects = useWorkspaceStore(selectProjects);
  const [filter, setFilter] = useState("");
  const [selection, setSelection] = useState<TreeSelection | null>(null);
  const openDialog = useUiStore((s) => s.openDialog);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    if (treeKey(e.key, selection)) e.preventDefault();
  };

  return (
    <aside className="sidebar" style={{ width }}>
      <div className="sidebar-header">
        CONEXÕES
        <div className="actions">
          <RowAction title="Novo projeto" icon={<FolderPlus size={14} />} onClick={() => openDialog({ type: "project" })} />
          <RowAction title="Importar projeto" icon={<Upload size={14} />} onClick={() => openDialog({ type: "import" })} />
        </div>
      </div>
      <div className="sidebar-search">
        <Search size={14} />
        <input placeholder="Filtrar por nome, host, usuário ou tipo" value={filter} onChange={(e) => setFilter(e.target.value)} />
        {filter !== "" && (
          <button type="button" className="icon-btn" title="Limpar" onClick={() => setFilter("")}>
            <X size={14} />
          </button>
        )}
      </div>
      <div className="tree" tabIndex={0} onKeyDown={onKeyDown}>
        {projects.length === 0 && (
          <div className="empty">
            <p>Nenhum projeto ainda.</p>
            <button type="button" className="btn primary" onClick={() => openDialog({ type: "project" })}>
              Criar projeto
            </button>
          </div>
        )}
        {projects.map((p) => (
          <ProjectBranch key={p.id} project={p} filter={filter} selection={selection} select={setSelection} />
        ))}
        <WslSection filter={filter} />
      </div>
      <DragGhost />
    </aside>
  );
}
