// The tunnels tab: every port forward defined in the projects, whether it runs, and its actions.
import { Plus, Waypoints } from "lucide-react";
import { useUiStore } from "../../state/uiStore";
import { selectProjects, useWorkspaceStore } from "../../state/workspaceStore";
import { TunnelGroup } from "./TunnelGroup";

export function TunnelsManager() {
  const projects = useWorkspaceStore(selectProjects);
  const withTunnels = projects.filter((p) => p.tunnels.length > 0);
  return (
    <div className="tunnels-view">
      <div className="view-header">
        <Waypoints size={18} />
        <h2>Gerenciador de túneis</h2>
        <span className="spacer" />
        <button
          type="button"
          className="btn primary"
          disabled={projects.length === 0}
          onClick={() => useUiStore.getState().openDialog({ type: "tunnel" })}
        >
          <Plus size={14} /> Novo túnel
        </button>
      </div>
      {withTunnels.length === 0 ? (
        <div className="empty">
          <p>Nenhum túnel cadastrado.</p>
          <p className="small muted">
            Crie túneis aqui ou na aba "Túneis" de uma conexão. Marque "iniciar com a conexão" para que subam automaticamente
            quando o terminal daquela conexão for aberto.
          </p>
        </div>
      ) : (
        withTunnels.map((p) => <TunnelGroup key={p.id} project={p} />)
      )}
    </div>
  );
}
