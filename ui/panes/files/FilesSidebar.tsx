// The files sidebar: the files of the SSH terminal in the active tab, over that terminal's own
// connection. It never connects or disconnects anything itself.
import { findConnection, protocolOf } from "../../state/model";
import { useTabsStore, type ConnectionTab } from "../../state/tabsStore";
import { useWorkspaceStore } from "../../state/workspaceStore";
import { registerSidebar, type SidebarProps } from "../registry";
import { FileBrowser } from "./FileBrowser";
import { TransferList } from "./TransferList";

export function FilesSidebar({ width }: SidebarProps) {
  const active = useTabsStore((s) => s.tabs.find((t) => t.id === s.activeId));
  const workspace = useWorkspaceStore((s) => s.workspace);
  let followed: ConnectionTab | null = null;
  if (active && active.kind === "terminal") {
    const c = findConnection(workspace, active.connectionId)?.connection;
    if (c && protocolOf(c) === "ssh") followed = active as ConnectionTab;
  }
  let body;
  if (followed?.sessionId) body = <FileBrowser key={followed.id + ":" + followed.sessionId} sessionId={followed.sessionId} />;
  else if (followed)
    body = (
      <div className="empty sftp-empty">
        {followed.status === "connecting" ? "Conectando…" : "Sessão desconectada. Reconecte para ver os arquivos."}
      </div>
    );
  else body = <div className="empty sftp-empty">Abra uma sessão SSH para navegar pelos arquivos do servidor.</div>;
  return (
    <aside className="sidebar sftp" style={{ width }}>
      <div className="sidebar-header" title={followed?.title}>
        ARQUIVOS{followed ? " — " + followed.title : ""}
      </div>
      {body}
      <TransferList />
    </aside>
  );
}

registerSidebar("files", FilesSidebar);
