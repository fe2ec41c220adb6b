// Creates or changes a tunnel of a project.
import { useState } from "react";
import { connectionsOf, newTunnel, protocolOf, validateTunnel, type Tunnel } from "../state/model";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { Field, ModalFrame } from "./ModalFrame";
import { registerDialog, type DialogParams } from "./registry";
import { TunnelForm } from "./TunnelForm";

export function TunnelDialog({ projectId, tunnelId }: DialogParams<"tunnel">) {
  const close = useUiStore((s) => s.closeDialog);
  const projects = useWorkspaceStore((s) => s.workspace?.projects ?? []);
  const [start] = useState(() => {
    const all = useWorkspaceStore.getState().workspace?.projects ?? [];
    const existing = projectId && tunnelId ? all.find((p) => p.id === projectId)?.tunnels.find((t) => t.id === tunnelId) ?? null : null;
    return { existing, projectId: projectId ?? all[0]?.id ?? "" };
  });
  const [chosen, setChosen] = useState(start.projectId);
  const [tunnel, setTunnel] = useState<Tunnel>(() => start.existing ?? newTunnel(""));
  const [error, setError] = useState<string | null>(null);
  const project = projects.find((p) => p.id === chosen);
  const carriers = connectionsOf(project?.nodes ?? []).filter((c) => protocolOf(c) === "ssh");

  const save = () => {
    const message = validateTunnel(tunnel);
    if (message) return setError(message);
    if (!carriers.some((c) => c.id === tunnel.sshConnectionId)) return setError("A conexão SSH deve pertencer ao projeto escolhido.");
    if (useWorkspaceStore.getState().upsertTunnel(chosen, tunnel)) close();
  };

  return (
    <ModalFrame title={start.existing ? "Editar túnel" : "Novo túnel"} onClose={close} width={560}
      footer={<>
        <button type="button" className="btn" onClick={close}>Cancelar</button>
        <button type="button" className="btn primary" onClick={save}>Salvar</button>
      </>}>
      <div className="form-grid">
        {!start.existing && (
          <Field label="Projeto">
            <select value={chosen} onChange={(e) => {
              setChosen(e.target.value);
              setTunnel((t) => ({ ...t, sshConnectionId: "" }));
            }}>
              {projects.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
            </select>
          </Field>
        )}
        {carriers.length === 0
          ? <div className="form-warning">Este projeto não tem conexões SSH. Crie uma conexão antes de criar o túnel.</div>
          : <TunnelForm tunnel={tunnel} onChange={setTunnel} connections={carriers} />}
        {error && <div className="form-error">{error}</div>}
      </div>
    </ModalFrame>
  );
}

registerDialog("tunnel", TunnelDialog);
