// The connection editor's tunnels tab: the tunnels this SSH connection carries, edited in a sub-form.
import { Pencil, Plus, Trash } from "lucide-react";
import { newTunnel, tunnelSummary, validateTunnel, type Tunnel } from "../state/model";
import { LIST_ROW } from "./ModalFrame";
import { TunnelForm } from "./TunnelForm";

export function ConnectionTunnels(props: {
  connectionId: string;
  tunnels: Tunnel[];
  setTunnels: (t: Tunnel[]) => void;
  editing: Tunnel | null;
  setEditing: (t: Tunnel | null) => void;
  setError: (text: string | null) => void;
}) {
  const { tunnels, setTunnels, editing, setEditing, setError } = props;
  if (editing) {
    const accept = () => {
      const msg = validateTunnel(editing);
      if (msg) return setError(msg);
      setError(null);
      const i = tunnels.findIndex((t) => t.id === editing.id);
      setTunnels(i >= 0 ? tunnels.map((t, j) => (j === i ? editing : t)) : [...tunnels, editing]);
      setEditing(null);
    };
    return (
      <div className="subform">
        <TunnelForm tunnel={editing} onChange={setEditing} />
        <div className="subform-actions">
          <button type="button" className="btn" onClick={() => setEditing(null)}>Cancelar</button>
          <button type="button" className="btn primary" onClick={accept}>OK</button>
        </div>
      </div>
    );
  }
  return (
    <div className="form-grid">
      <div className="muted small">
        Túneis transportados por esta conexão. Os marcados como automáticos sobem junto com o terminal; todos aparecem também no Gerenciador de túneis, onde podem ser iniciados sem abrir o terminal.
      </div>
      <div className="simple-list">
        {tunnels.length === 0 && <div>Nenhum túnel.</div>}
        {tunnels.map((t) => (
          <div key={t.id} style={LIST_ROW}>
            <span><b>{t.name}</b> <span className="mono muted">{tunnelSummary(t)}</span>
              {t.startWithConnection && <span className="badge">auto</span>}</span>
            <span className="spacer" />
            <button type="button" className="icon-btn" title="Editar" onClick={() => setEditing(t)}><Pencil size={14} /></button>
            <button type="button" className="icon-btn danger" title="Remover" onClick={() => setTunnels(tunnels.filter((x) => x.id !== t.id))}><Trash size={14} /></button>
          </div>
        ))}
      </div>
      <div>
        <button type="button" className="btn" onClick={() => setEditing({ ...newTunnel(props.connectionId), startWithConnection: true })}>
          <Plus size={14} /> Adicionar túnel
        </button>
      </div>
    </div>
  );
}
