// Reads an export file: what it holds is shown first, then it is imported next to the existing projects.
import { useState } from "react";
import { FileUp } from "lucide-react";
import { commands, errorText, type ImportPeek } from "../state/core";
import type { Project } from "../state/model";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { Field, ModalFrame } from "./ModalFrame";
import { chooseFile } from "./nativeDialogs";
import { projectFileFilters } from "./projectFiles";
import { registerDialog } from "./registry";

export function ImportDialog() {
  const close = useUiStore((s) => s.closeDialog);
  const [path, setPath] = useState<string | null>(null);
  const [peek, setPeek] = useState<ImportPeek | null>(null);
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const sealed = peek?.encrypted === true;

  const choose = async () => {
    setError(null);
    let chosen: string | null;
    try {
      chosen = await chooseFile({ filters: projectFileFilters });
    } catch (e) {
      return setError(errorText(e));
    }
    if (!chosen) return;
    try {
      setPeek(await commands.importPeek(chosen));
      setPath(chosen);
    } catch (e) {
      setPath(null);
      setPeek(null);
      setError(errorText(e));
    }
  };

  const run = async () => {
    if (!path || !peek) return;
    setBusy(true);
    setError(null);
    try {
      const result = await commands.importFile(path, sealed ? password : null);
      const projects = (Array.isArray(result.projects) ? result.projects : []) as Project[];
      if (!useWorkspaceStore.getState().importProjects(projects)) throw new Error("Nenhum workspace carregado.");
      const secrets = result.secretsImported ? `, ${result.secretsImported} senha(s) no cofre.` : ".";
      useUiStore.getState().toast("success", `${projects.length} projeto(s) importado(s)${secrets}`);
      close();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <ModalFrame title="Importar projetos" onClose={close} width={520}
      footer={<>
        <button type="button" className="btn" onClick={close}>Cancelar</button>
        <button type="button" className="btn primary" disabled={!peek || busy || (sealed && password === "")} onClick={run}>
          {busy ? "Importando…" : "Importar"}
        </button>
      </>}>
      <div className="form-grid">
        <div>
          <button type="button" className="btn" onClick={choose}><FileUp size={14} /> Escolher arquivo .skarvel…</button>
        </div>
        {path && peek && (
          <div className="info-box">
            <div className="mono small">{path}</div>
            {sealed
              ? "Arquivo criptografado — informe a senha usada na exportação."
              : `${peek.projectCount ?? 0} projeto(s). Arquivo sem senha: nenhuma senha de conexão será importada.`}
          </div>
        )}
        {sealed && (
          <Field label="Senha do arquivo">
            <input type="password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} />
          </Field>
        )}
        <p className="muted small">Os projetos importados são adicionados aos existentes; nada é sobrescrito.</p>
        {error && <div className="form-error">{error}</div>}
      </div>
    </ModalFrame>
  );
}

registerDialog("import", ImportDialog);
