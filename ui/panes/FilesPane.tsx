// The pane of a files tab (SFTP or FTP/FTPS): a file-browser session of its own per attempt, the
// browser and the transfer list.
import { RotateCw } from "lucide-react";
import { useEffect } from "react";
import { commands, errorText } from "../state/core";
import { connectionSummary, findConnection, newId, protocolInfo, protocolOf } from "../state/model";
import { useTabsStore, type ConnectionTab } from "../state/tabsStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { FileBrowser } from "./files/FileBrowser";
import "./files/FilesSidebar";
import { TransferList } from "./files/TransferList";
import { withPaneBoundary } from "./paneBoundary";
import { PaneRoot, registerPane, type PaneProps } from "./registry";

const ignore = () => {};

function FilesPane({ tab, slot }: PaneProps<ConnectionTab>) {
  const workspace = useWorkspaceStore((s) => s.workspace);

  useEffect(() => {
    const update = (patch: Partial<ConnectionTab>) => useTabsStore.getState().updateTab(tab.id, patch);
    const now = (useTabsStore.getState().tabs.find((t) => t.id === tab.id) as ConnectionTab | undefined) ?? tab;
    const connection = now.adhoc ?? findConnection(useWorkspaceStore.getState().workspace, now.connectionId)?.connection;
    const attempt = { ended: false, sessionId: "" };
    if (!connection) {
      update({ status: "error", error: "Conexão não encontrada" });
      return () => {
        attempt.ended = true;
      };
    }
    attempt.sessionId = newId();
    update({ status: "connecting", error: undefined, sessionId: undefined });
    commands.filesConnect(attempt.sessionId, connection, now.secret ?? null).then(
      () => {
        if (attempt.ended) commands.filesDisconnect(attempt.sessionId).catch(ignore);
        else update({ status: "connected", sessionId: attempt.sessionId });
      },
      (e) => {
        if (!attempt.ended) update({ status: "error", error: errorText(e) });
      },
    );
    return () => {
      attempt.ended = true;
      commands.filesDisconnect(attempt.sessionId).catch(ignore);
    };
  }, [tab.id, tab.attempt]);

  const connection = tab.adhoc ?? findConnection(workspace, tab.connectionId)?.connection;
  const title = connection ? `${protocolInfo(protocolOf(connection)).label} · ${connectionSummary(connection)}` : tab.title;
  let body;
  if (tab.status === "connected" && tab.sessionId) {
    body = (
      <>
        <div className="files-title muted small">{title}</div>
        <FileBrowser key={tab.sessionId} sessionId={tab.sessionId} />
        <TransferList />
      </>
    );
  } else if (tab.status === "connecting") {
    body = <div className="pane-message">Conectando a {title}…</div>;
  } else {
    body = (
      <div className="pane-message">
        <p className="form-error">{tab.error || "Desconectado."}</p>
        <button type="button" className="btn primary" onClick={() => void useTabsStore.getState().retry(tab.id)}>
          <RotateCw size={14} /> Conectar de novo
        </button>
      </div>
    );
  }
  return (
    <PaneRoot tab={tab} slot={slot} className="files-pane">
      {body}
    </PaneRoot>
  );
}

registerPane("files", withPaneBoundary(FilesPane));
