// One project's tunnels as a table: state, name, kind, forwarding, carrying connection and buttons.
import { Pencil, Play, Square, Trash } from "lucide-react";
import { findNode, tunnelSummary, type Project, type Tunnel } from "../../state/model";
import { useTunnelsStore, type TunnelState } from "../../state/tunnelsStore";
import { useUiStore } from "../../state/uiStore";
import { useWorkspaceStore } from "../../state/workspaceStore";

export const tunnelKindLabels: Record<Tunnel["kind"], string> = { local: "Local", remote: "Remoto", dynamic: "SOCKS5" };

/** Asks before deleting; a running tunnel is stopped first (one still starting is not waited for). */
export async function confirmDeleteTunnel(projectId: string, tunnel: Tunnel): Promise<void> {
  const yes = await useUiStore.getState().confirm({
    title: "Excluir túnel",
    message: `Excluir o túnel "${tunnel.name}"?`,
    confirmLabel: "Excluir",
    danger: true,
  });
  if (!yes) return;
  if (useTunnelsStore.getState().tunnels[tunnel.id]?.status === "active") await useTunnelsStore.getState().stopTunnel(tunnel.id);
  useWorkspaceStore.getState().removeTunnel(projectId, tunnel.id);
}

function carrierName(project: Project, id: string): string {
  const node = findNode(project.nodes, id);
  return node && node.kind === "connection" ? node.name : "(conexão removida)";
}

export function TunnelGroup({ project }: { project: Project }) {
  const states = useTunnelsStore((s) => s.tunnels);
  return (
    <section className="tunnel-group">
      <h3>{project.name}</h3>
      <table className="table">
        <thead>
          <tr>
            <th style={{ width: 24 }} />
            <th>Nome</th>
            <th>Tipo</th>
            <th>Encaminhamento</th>
            <th>Via SSH</th>
            <th>Auto</th>
            <th style={{ width: 110 }} />
          </tr>
        </thead>
        <tbody>
          {project.tunnels.map((t) => (
            <TunnelRow key={t.id} project={project} tunnel={t} state={states[t.id]} />
          ))}
        </tbody>
      </table>
    </section>
  );
}

function TunnelRow({ project, tunnel, state }: { project: Project; tunnel: Tunnel; state: TunnelState | undefined }) {
  const status = state?.status ?? "stopped";
  const running = status === "active" || status === "starting";
  const tunnels = useTunnelsStore.getState();
  return (
    <tr data-tunnel-id={tunnel.id}>
      <td>
        <span className={"status-dot " + status} title={state?.error || status} />
      </td>
      <td>
        {tunnel.name}
        {state?.sessionId && status === "active" && <span className="badge">via sessão</span>}
      </td>
      <td>{tunnelKindLabels[tunnel.kind] ?? tunnel.kind}</td>
      <td className="mono">{tunnelSummary(tunnel)}</td>
      <td>{carrierName(project, tunnel.sshConnectionId)}</td>
      <td>{tunnel.startWithConnection ? "Sim" : "—"}</td>
      <td>
        <div className="row-buttons">
          {running ? (
            <button type="button" className="icon-btn" title="Parar" onClick={() => void tunnels.stopTunnel(tunnel.id)}>
              <Square size={14} />
            </button>
          ) : tunnel.kind === "remote" ? (
            <button type="button" className="icon-btn" title="Túnel remoto ainda não suportado" disabled>
              <Play size={14} />
            </button>
          ) : (
            <button type="button" className="icon-btn" title="Iniciar" onClick={() => void tunnels.startTunnel(project.id, tunnel.id)}>
              <Play size={14} />
            </button>
          )}
          <button
            type="button"
            className="icon-btn"
            title="Editar"
            onClick={() => useUiStore.getState().openDialog({ type: "tunnel", projectId: project.id, tunnelId: tunnel.id })}
          >
            <Pencil size={14} />
          </button>
          <button type="button" className="icon-btn danger" title="Excluir" onClick={() => void confirmDeleteTunnel(project.id, tunnel)}>
            <Trash size={14} />
          </button>
        </div>
      </td>
    </tr>
  );
}
