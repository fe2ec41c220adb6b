// What the pane area shows while no tab is open.
import { FolderPlus, SquareTerminal, Upload } from "lucide-react";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { newConnectionDialog } from "./topBarMenus";

export function WelcomeScreen() {
  const hasProject = useWorkspaceStore((s) => (s.workspace?.projects.length ?? 0) > 0);
  const openDialog = useUiStore((s) => s.openDialog);
  return (
    <div className="welcome">
      <SquareTerminal size={64} strokeWidth={1} />
      <h1>Skarvel</h1>
      <p className="muted">Gerenciador de conexões SSH, RDP, FTP, web e WSL</p>
      <div className="welcome-actions">
        {hasProject ? (
          <button type="button" className="btn primary" onClick={newConnectionDialog}>
            <SquareTerminal size={14} /> Nova conexão
          </button>
        ) : (
          <button type="button" className="btn primary" onClick={() => openDialog({ type: "project" })}>
            <FolderPlus size={14} /> Criar primeiro projeto
          </button>
        )}
        <button type="button" className="btn" onClick={() => openDialog({ type: "import" })}>
          <Upload size={14} /> Importar projeto
        </button>
      </div>
      <p className="small muted">Dê dois cliques numa conexão da barra lateral para abrir o terminal.</p>
    </div>
  );
}
