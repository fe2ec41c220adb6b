// The settings dialog's security tab: the master password, locking the vault, trusted server keys.
import { useEffect, useState } from "react";
import { Trash } from "lucide-react";
import { commands, errorText, type KnownHost } from "../state/core";
import { useUiStore } from "../state/uiStore";
import { useVaultStore } from "../state/vaultStore";
import { Field, LIST_ROW } from "./ModalFrame";

export function SecuritySettings() {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [hosts, setHosts] = useState<KnownHost[]>([]);
  const toast = useUiStore((s) => s.toast);

  const loadHosts = () => commands.knownHostsList().then((list) => setHosts(Array.isArray(list) ? list : []), () => {});
  useEffect(() => {
    loadHosts();
  }, []);

  const change = async () => {
    if (next.length < 8) return toast("error", "A nova senha deve ter pelo menos 8 caracteres.");
    if (next !== confirmation) return toast("error", "As senhas não conferem.");
    try {
      await commands.vaultChangePassword(current, next);
      setCurrent("");
      setNext("");
      setConfirmation("");
      toast("success", "Senha mestre alterada.");
    } catch (e) {
      toast("error", errorText(e));
    }
  };

  const forget = (key: string) => commands.knownHostsRemove(key).then(loadHosts, () => {});

  return (
    <div className="form-grid">
      <h4>Senha mestre</h4>
      <Field label="Senha atual"><input type="password" value={current} onChange={(e) => setCurrent(e.target.value)} /></Field>
      <div className="field-row">
        <Field label="Nova senha"><input type="password" value={next} onChange={(e) => setNext(e.target.value)} /></Field>
        <Field label="Confirmar"><input type="password" value={confirmation} onChange={(e) => setConfirmation(e.target.value)} /></Field>
      </div>
      <div className="row-end">
        <button type="button" className="btn" onClick={() => useVaultStore.getState().lock()}>Bloquear agora</button>
        <button type="button" className="btn primary" disabled={!current || !next} onClick={change}>Alterar senha mestre</button>
      </div>
      <h4>Hosts conhecidos</h4>
      <div className="simple-list">
        {hosts.length === 0 && <div>Nenhum host salvo ainda.</div>}
        {hosts.map((h) => (
          <div key={h.key} style={LIST_ROW}>
            <span className="grow">
              <b className="mono">{h.key}</b>
              <br />
              <span className="mono muted small">{h.algorithm} {h.fingerprint}</span>
            </span>
            <button type="button" className="icon-btn danger" title="Esquecer" onClick={() => forget(h.key)}><Trash size={14} /></button>
          </div>
        ))}
      </div>
    </div>
  );
}
