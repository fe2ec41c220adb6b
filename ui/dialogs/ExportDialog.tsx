// Writes chosen projects to an export file, in the clear or sealed with a file password.
import { useState } from "react";
import { Lock } from "lucide-react";
import { commands, errorText } from "../state/core";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { Field, ModalFrame } from "./ModalFrame";
import { chooseSavePath } from "./nativeDialogs";
import { exportFileName, projectFileFilters } from "./projectFiles";
import { registerDialog, type DialogParams } from "./registry";

export function ExportDialog({ projectIds }: DialogParams<"export">) {
  const close = useUiStore((s) => s.closeDialog);
  const projects = useWorkspaceStore((s) => s.workspace?.projects ?? []);
  const [selection, setSelection] = useState<Set<string>>(
    () => new Set(projectIds ?? (useWorkspaceStore.getState().workspace?.projects ?? []).map((p) => p.id)),
  );
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const toggle = (id: string) => setSelection((s) => {
    const next = new Set(s);
    if (next.has(id)) next.delete(id); else next.add(id);
    return next;
  });

  const run = async () => {
    if (selection.size === 0) return setError("Selecione ao menos um projeto.");
    if (password !== "" && password !== confirmation) return setError("As senhas não conferem.");
    const chosen = (useWorkspaceStore.getState().workspace?.projects ?? []).filter((p) => selection.has(p.id));
    let path: string | null;
    try {
      path = await chooseSavePath({ defaultPath: exportFileName(chosen.map((p) => p.name)), filters: projectFileFilters });
    } catch (e) {
      return setError(errorText(e));
    }
    if (!path) return;
    setBusy(true);
    try {
      await commands.exportProjects(path, chosen, password || null);
      useUiStore.getState().toast("success", `${chosen.length} projeto(s) exportado(s)${password ? " com senha" : ""}.`);
      close();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <ModalFrame title="Exportar projetos" onClose={close} width={520}
      footer={<>
        <button type="button" className="btn" onClick={close}>Cancelar</button>
        <button type="button" className="btn primary" disabled={busy} onClick={run}>{busy ? "Exportando…" : "Exportar…"}</button>
      </>}>
      <div className="form-grid">
        <Field label="Projetos" group>
          <div className="simple-list check-list">
            {projects.map((p) => (
              <label key={p.id} className="check">
                <input type="checkbox" checked={selection.has(p.id)} onChange={() => toggle(p.id)} />
                {p.name}
              </label>
            ))}
          </div>
        </Field>
        <div className="info-box">
          <Lock size={16} /> <b>Sem senha:</b> arquivo JSON legível, <em>sem</em> senhas nem frases-chave.
          <br />
          <b>Com senha:</b> tudo é criptografado (AES-256-GCM) e as senhas salvas vão junto.
        </div>
        <div className="field-row">
          <Field label="Senha do arquivo (opcional)">
            <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
          </Field>
          <Field label="Confirmar">
            <input type="password" value={confirmation} disabled={password === ""} onChange={(e) => setConfirmation(e.target.value)} />
          </Field>
        </div>
        {error && <div className="form-error">{error}</div>}
      </div>
    </ModalFrame>
  );
}

registerDialog("export", ExportDialog);
