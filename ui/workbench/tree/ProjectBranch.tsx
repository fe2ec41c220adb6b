// A project's row and, while it is shown open, its top-level nodes (filtered and ordered).
import { ChevronDown, ChevronRight, Ellipsis, FolderPlus, Plus } from "lucide-react";
import { NodeIcon } from "../../state/NodeIcon";
import { filterTree, sortNodes, type Project } from "../../state/model";
import { useUiStore } from "../../state/uiStore";
import { useWorkspaceStore } from "../../state/workspaceStore";
import { NodeRow } from "./NodeRow";
import { RowAction } from "./RowAction";
import type { SelectFn, TreeSelection } from "./selection";
import { treeDragJustEnded, useTreeDragStore } from "./treeDrag";
import { projectMenuItems } from "./treeMenus";

interface Props {
  project: Project;
  filter: string;
  selection: TreeSelection | null;
  select: SelectFn;
}

export function ProjectBranch({ project, filter, selection, select }: Props) {
  const key = "p:" + project.id;
  const dropOver = useTreeDragStore((s) => s.target?.key === key);
  const filtering = filter.trim() !== "";
  const nodes = filterTree(project.nodes, filter);
  if (filtering && nodes.length === 0) return null;
  const open = filtering || project.expanded !== false;
  const ui = useUiStore.getState();

  return (
    <>
      <div
        className={"row project-row" + (dropOver ? " drop-over" : "")}
        title="Solte aqui para mover para a raiz do projeto"
        data-drop-project={project.id}
        data-drop-folder=""
        data-drop-key={key}
        onClick={() => {
          if (!treeDragJustEnded()) useWorkspaceStore.getState().toggleExpanded(project.id, null);
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          ui.openMenu(e.clientX, e.clientY, projectMenuItems(project));
        }}
      >
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <NodeIcon icon={project.icon} color={project.color} image={project.iconImage} fallback="briefcase" size={14} />
        <span className="label">{project.name}</span>
        <span className="row-actions">
          <RowAction title="Nova conexão" icon={<Plus size={14} />} onClick={() => ui.openDialog({ type: "connection", projectId: project.id, parentId: null })} />
          <RowAction title="Nova pasta" icon={<FolderPlus size={14} />} onClick={() => ui.openDialog({ type: "folder", projectId: project.id, parentId: null })} />
          <RowAction title="Mais ações" icon={<Ellipsis size={14} />} onClick={(e) => ui.openMenu(e.clientX, e.clientY, projectMenuItems(project))} />
        </span>
      </div>
      {open &&
        sortNodes(nodes).map((node) => (
          <NodeRow key={node.id} projectId={project.id} parentId={null} node={node} depth={1} selection={selection} select={select} />
        ))}
    </>
  );
}
