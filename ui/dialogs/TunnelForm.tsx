// The fields of one tunnel, shared by the tunnel dialog and the connection editor's tunnels tab.
import { connectionSummary, protocolOf, TunnelKinds, type Connection, type Tunnel } from "../state/model";
import { Field } from "./ModalFrame";

const LOOPBACK = ["127.0.0.1", "localhost", "::1"];

/** A port field's value: an empty text removes the key. */
function withPort(t: Tunnel, key: "bindPort" | "destPort", text: string): Tunnel {
  const next = { ...t };
  if (text === "") delete next[key];
  else next[key] = Number(text);
  return next;
}

export function TunnelForm(props: { tunnel: Tunnel; onChange: (t: Tunnel) => void; connections?: Connection[] }) {
  const { tunnel: t, onChange, connections } = props;
  const set = (patch: Partial<Tunnel>) => onChange({ ...t, ...patch });
  return (
    <div className="form-grid">
      <Field label="Nome">
        <input autoFocus value={t.name} placeholder="ex.: Postgres produção" onChange={(e) => set({ name: e.target.value })} />
      </Field>
      <Field label="Tipo">
        <select value={t.kind} onChange={(e) => set({ kind: e.target.value as Tunnel["kind"] })}>
          {TunnelKinds.map((k) => (
            <option key={k.value} value={k.value} disabled={!k.available}>{k.flag} {k.label}</option>
          ))}
        </select>
      </Field>
      {connections && (
        <Field label="Via conexão SSH" hint="Servidor SSH que transporta o túnel.">
          <select value={t.sshConnectionId} onChange={(e) => set({ sshConnectionId: e.target.value })}>
            <option value="">— selecione —</option>
            {connections.filter((c) => protocolOf(c) === "ssh").map((c) => (
              <option key={c.id} value={c.id}>{c.name} ({connectionSummary(c)})</option>
            ))}
          </select>
        </Field>
      )}
      <div className="field-row">
        <Field label="Escutar em (host local)">
          <input value={t.bindHost} onChange={(e) => set({ bindHost: e.target.value })} />
        </Field>
        <Field label="Porta local">
          <input type="number" min={1} max={65535} value={t.bindPort ?? ""} onChange={(e) => onChange(withPort(t, "bindPort", e.target.value))} />
        </Field>
      </div>
      {t.kind !== "dynamic" && (
        <div className="field-row">
          <Field label="Destino (visto pelo servidor SSH)">
            <input value={t.destHost ?? ""} placeholder="ex.: 127.0.0.1 ou db.interno" onChange={(e) => set({ destHost: e.target.value })} />
          </Field>
          <Field label="Porta de destino">
            <input type="number" min={1} max={65535} value={t.destPort ?? ""} onChange={(e) => onChange(withPort(t, "destPort", e.target.value))} />
          </Field>
        </div>
      )}
      {!LOOPBACK.includes(t.bindHost) && (
        <div className="form-warning">Escutar em {t.bindHost === "" ? "(vazio)" : t.bindHost} expõe o túnel para outras máquinas da rede.</div>
      )}
      <label className="check">
        <input type="checkbox" checked={t.startWithConnection} onChange={(e) => set({ startWithConnection: e.target.checked })} />
        Iniciar automaticamente ao abrir o terminal desta conexão
      </label>
    </div>
  );
}
