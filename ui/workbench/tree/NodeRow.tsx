// A folder or connection row of the project tree, and below an open folder the rows of its children.
import { ChevronDown, ChevronRight } from "lucide-react";
import { NodeIcon } from "../../state/NodeIcon";
import { connectionSummary, protocolInfo, protocolOf, sortNodes, type Node } from "../../state/model";
import { isConnectionTab, useTabsStore } from "../../state/tabsStore";
import { useUiStore } from "../../state/uiStore";
import { useWorkspaceStore } from "../../state/workspaceStore";
import type { SelectFn, TreeSelection } from "./selection";
import { dropNode } from "./treeActions";
import { startTreeDrag, treeDragJustEnded, useTreeDragStore } from "./treeDrag";
import { nodeMenuItems } from "./treeMenus";

export const INDENT_STEP = 12;
export const INDENT_BASE = 6;

function nodeTooltip(node: Node): string {
  if (node.kind === "folder") return node.name;
  const head = protocolInfo(protocolOf(node)).label + " · " + connectionSummary(node);
  return node.notes ? head + "\n" + node.notes : head;
}

interface Props {
  projectId: string;
  parentId: string | null;
  node: Node;
  depth: number;
  selection: TreeSelection | null;
  select: SelectFn;
}

export function NodeRow({ projectId, parentId, node, depth, selection, select }: Props) {
  const key = "n:" + node.id;
  const dropOver = useTreeDragStore((s) => s.target?.key === key);
  const dragged = useTreeDragStore((s) => s.item?.nodeId === node.id);
  const live = useTabsStore((s) =>
    node.kind === "connection" && s.tabs.some((t) => isConnectionTab(t) && t.connectionId === node.id && t.status === "connected"),
  );
  const folder = node.kind === "folder";
  const open = folder && node.expanded === true;
  const selected = selection?.projectId === projectId && selection.nodeId === node.id;
  const className = ["row", selected && "selected", dropOver && "drop-over", dragged && "being-dragged"].filter(Boolean).join(" ");
  const fallback = folder ? (open ? "folder-open" : "folder") : protocolInfo(protocolOf(node)).icon;

  return (
    <>
      <div
        className={className}
        style={{ paddingLeft: depth * INDENT_STEP + INDENT_BASE }}
        title={nodeTooltip(node)}
        data-drop-project={projectId}
        data-drop-folder={folder ? node.id : parentId ?? ""}
        data-drop-key={key}
        onPointerDown={(e) => startTreeDrag(e, { projectId, nodeId: node.id, label: node.name }, dropNode)}
        onClick={() => {
          if (treeDragJustEnded()) return;
          select({ projectId, nodeId: node.id });
          if (folder) useWorkspaceStore.getState().toggleExpanded(projectId, node.id);
        }}
        onDoubleClick={() => {
          if (!folder) void useTabsStore.getState().openConnection(node.id);
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          select({ projectId, nodeId: node.id });
          useUiStore.getState().openMenu(e.clientX, e.clientY, nodeMenuItems(projectId, node));
        }}
      >
        {folder ? open ? <ChevronDown size={14} /> : <ChevronRight size={14} /> : <span className="chevron-space" />}
        <NodeIcon icon={node.icon} color={node.color} image={node.iconImage} fallback={fallback} />
        <span className="label">{node.name}</span>
        {live && <span className="live-dot" title="Conectado" />}
      </div>
      {folder &&
        open &&
        sortNodes(node.children ?? []).map((child) => (
          <NodeRow key={child.id} projectId={projectId} parentId={node.id} node={child} depth={depth + 1} selection={selection} select={select} />
        ))}
    </>
  );
}
