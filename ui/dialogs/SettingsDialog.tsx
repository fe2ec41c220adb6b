// The application settings: terminal look and mouse keys (on a working copy written by "Salvar"),
// SFTP and snapshot settings (written at once), and the vault's security functions.
import { useState } from "react";
import { FolderOpen } from "lucide-react";
import { errorText } from "../state/core";
import {
  clampTerminalSettings, effectiveTerminalSettings, SftpDefaults, SnapshotDefaults, TerminalDefaults, TerminalLimits,
  type CursorStyle, type RightClick, type TerminalSettings,
} from "../state/terminalSettings";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { AppearanceEditor, numberOr } from "./AppearanceEditor";
import { DialogTabs, Field, ModalFrame } from "./ModalFrame";
import { chooseFile } from "./nativeDialogs";
import { registerDialog } from "./registry";
import { SecuritySettings } from "./SecuritySettings";

type TabId = "terminal" | "mouse" | "security";
const TABS: { id: TabId; label: string }[] = [
  { id: "terminal", label: "Aparência do terminal" },
  { id: "mouse", label: "Mouse, teclado, SFTP e snapshots" },
  { id: "security", label: "Segurança" },
];

const Keys = ({ keys }: { keys: string[] }) => (
  <>{keys.map((k, i) => <span key={k}>{i > 0 && "+"}<kbd>{k}</kbd></span>)}</>
);

function StoredSettings() {
  const sftp = useWorkspaceStore((s) => s.workspace?.settings.sftp) ?? SftpDefaults;
  const snapshot = useWorkspaceStore((s) => s.workspace?.settings.snapshot) ?? SnapshotDefaults;
  const store = useWorkspaceStore.getState;
  const browse = async () => {
    try {
      const dir = await chooseFile({ title: "Pasta padrão dos snapshots", directory: true });
      if (dir) store().updateSnapshotSettings({ defaultDir: dir });
    } catch (e) {
      useUiStore.getState().toast("error", errorText(e));
    }
  };
  return (
    <>
      <h4>Arquivos (SFTP)</h4>
      <label className="check">
        <input type="checkbox" checked={sftp.openOnConnect} onChange={(e) => store().updateSftpSettings({ openOnConnect: e.target.checked })} />
        Mostrar os arquivos do servidor na barra lateral ao conectar
      </label>
      <label className="check">
        <input type="checkbox" checked={sftp.showHidden} onChange={(e) => store().updateSftpSettings({ showHidden: e.target.checked })} />
        Mostrar arquivos ocultos (começados por ".")
      </label>
      <h4>Snapshots (imagem do terminal)</h4>
      <Field label="Pasta padrão" hint="Onde as imagens são salvas (ou a pasta sugerida ao perguntar).">
        <div className="input-with-btn">
          <input readOnly value={snapshot.defaultDir ?? ""} placeholder="(nenhuma — sempre perguntar)" />
          <button type="button" className="btn" onClick={browse}><FolderOpen size={14} /> Procurar</button>
          {snapshot.defaultDir && (
            <button type="button" className="btn" onClick={() => store().updateSnapshotSettings({ defaultDir: null, alwaysUseDefault: false })}>Limpar</button>
          )}
        </div>
      </Field>
      <label className="check">
        <input type="checkbox" checked={snapshot.alwaysUseDefault} disabled={!snapshot.defaultDir}
          onChange={(e) => store().updateSnapshotSettings({ alwaysUseDefault: e.target.checked })} />
        Salvar sempre na pasta padrão, sem perguntar
      </label>
    </>
  );
}

export function SettingsDialog() {
  const close = useUiStore((s) => s.closeDialog);
  const [draft, setDraft] = useState<TerminalSettings>(() => effectiveTerminalSettings(useWorkspaceStore.getState().workspace?.settings.terminal));
  const [tab, setTab] = useState<TabId>("terminal");
  const set = (patch: Partial<TerminalSettings>) => setDraft((d) => ({ ...d, ...patch }));
  const save = () => {
    useWorkspaceStore.getState().updateTerminalSettings(clampTerminalSettings(draft));
    close();
  };
  const footer = tab === "security"
    ? <button type="button" className="btn" onClick={close}>Fechar</button>
    : <>
      <button type="button" className="btn" onClick={() => setDraft(structuredClone(TerminalDefaults))}>Restaurar padrões</button>
      <span className="spacer" />
      <button type="button" className="btn" onClick={close}>Cancelar</button>
      <button type="button" className="btn primary" onClick={save}>Salvar</button>
    </>;
  return (
    <ModalFrame title="Configurações" onClose={close} width={640} height={560} footer={footer}>
      <DialogTabs tabs={TABS} value={tab} onChange={(id) => setTab(id as TabId)} />
      {tab === "terminal" && (
        <div className="form-grid">
          <AppearanceEditor appearance={draft} onChange={set} />
          <div className="field-row">
            <Field label="Cursor">
              <select value={draft.cursorStyle} onChange={(e) => set({ cursorStyle: e.target.value as CursorStyle })}>
                <option value="block">Bloco</option>
                <option value="underline">Sublinhado</option>
                <option value="bar">Barra</option>
              </select>
            </Field>
            <Field label="Linhas de histórico">
              <input type="number" min={TerminalLimits.scrollback.min} max={TerminalLimits.scrollback.max} step={1000} value={draft.scrollback}
                onChange={(e) => set({ scrollback: numberOr(e.target.value, 1000) })} />
            </Field>
          </div>
          <label className="check">
            <input type="checkbox" checked={draft.cursorBlink} onChange={(e) => set({ cursorBlink: e.target.checked })} />
            Cursor piscando
          </label>
        </div>
      )}
      {tab === "mouse" && (
        <div className="form-grid">
          <label className="check">
            <input type="checkbox" checked={draft.copyOnSelect} onChange={(e) => set({ copyOnSelect: e.target.checked })} />
            Copiar automaticamente ao selecionar texto
          </label>
          <Field label="Botão direito do mouse">
            <select value={draft.rightClick} onChange={(e) => set({ rightClick: e.target.value as RightClick })}>
              <option value="paste">Colar (estilo Linux)</option>
              <option value="copyOrPaste">Copiar se houver seleção, senão colar (estilo PuTTY/Windows Terminal)</option>
              <option value="none">Nada</option>
            </select>
          </Field>
          <label className="check">
            <input type="checkbox" checked={draft.middleClickPaste} onChange={(e) => set({ middleClickPaste: e.target.checked })} />
            Botão do meio cola
          </label>
          <StoredSettings />
          <div className="muted small">
            Atalhos sempre disponíveis: <Keys keys={["Ctrl", "Shift", "C"]} /> copia, <Keys keys={["Ctrl", "Shift", "V"]} /> cola,{" "}
            <Keys keys={["Ctrl", "Shift", "S"]} /> tira snapshot e <Keys keys={["F11"]} /> alterna a tela cheia.{" "}
            <Keys keys={["Ctrl", "C"]} /> continua enviando interrupção ao servidor.
          </div>
        </div>
      )}
      {tab === "security" && <SecuritySettings />}
    </ModalFrame>
  );
}

registerDialog("settings", SettingsDialog);
