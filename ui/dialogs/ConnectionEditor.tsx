// Creates a connection or changes a saved one: its record and tunnels go to the workspace, its
// password and passphrase only to the vault.
import { useEffect, useRef, useState } from "react";
import { commands, errorText, type SecretFlags, type SecretOp } from "../state/core";
import {
  cleanConnection, defaultConnectionName, findNode, newConnection, Protocols, protocolOf, validateConnection, withProtocol,
  type Connection, type Protocol, type Tunnel,
} from "../state/model";
import { NodeIcon } from "../state/NodeIcon";
import { clampTerminalSettings } from "../state/terminalSettings";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { useWslListStore } from "../state/wslListStore";
import { AdvancedTab, AuthTab, GeneralTab, TerminalTab, type Secrets } from "./connectionFields";
import { ConnectionTunnels } from "./ConnectionTunnels";
import { registerDialog, type DialogParams } from "./registry";
import { DialogTabs, ModalFrame } from "./ModalFrame";

type TabId = "general" | "auth" | "tunnels" | "terminal" | "advanced";

const TABS: Record<Protocol, TabId[]> = {
  ssh: ["general", "auth", "tunnels", "terminal", "advanced"],
  sftp: ["general", "auth", "advanced"],
  ftp: ["general", "advanced"],
  rdp: ["general", "advanced"],
  wsl: ["general", "terminal"],
  web: ["general"],
};

const LABELS: Record<TabId, string> = { general: "Geral", auth: "Autenticação", tunnels: "Túneis", terminal: "Terminal", advanced: "Avançado" };

/** What "Salvar" does with one secret: removal wins over a typed text, an empty text keeps the saved value. */
export function secretOperation(typed: string, remove: boolean): SecretOp {
  if (remove) return { op: "clear" };
  if (typed !== "") return { op: "set", value: typed };
  return { op: "keep" };
}

/** The patch for a node update that also takes away the keys the new record no longer has. */
function replacing(old: Connection, record: Connection): Partial<Connection> {
  const patch: Record<string, unknown> = { ...record };
  for (const k of Object.keys(old)) if (!(k in record)) patch[k] = undefined;
  return patch as Partial<Connection>;
}

function startState(projectId: string, connectionId: string | undefined) {
  const project = useWorkspaceStore.getState().workspace?.projects.find((p) => p.id === projectId);
  const found = project && connectionId ? findNode(project.nodes, connectionId) : null;
  const saved = found && found.kind === "connection" ? found : null;
  return {
    saved,
    connection: saved ? withProtocol(structuredClone(saved), protocolOf(saved)) : newConnection("ssh"),
    tunnels: saved && project ? project.tunnels.filter((t) => t.sshConnectionId === saved.id) : [],
  };
}

export function ConnectionEditor({ projectId, parentId, connectionId }: DialogParams<"connection">) {
  const close = useUiStore((s) => s.closeDialog);
  const [start] = useState(() => startState(projectId, connectionId));
  const [conn, setConnState] = useState<Connection>(start.connection);
  const [tab, setTab] = useState<TabId>("general");
  const [tunnels, setTunnels] = useState<Tunnel[]>(start.tunnels);
  const [editing, setEditing] = useState<Tunnel | null>(null);
  const [secrets, setSecrets] = useState<Secrets>({ password: { typed: "", remove: false }, passphrase: { typed: "", remove: false } });
  const [saved, setSaved] = useState<SecretFlags | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Once a save has begun, nothing more is written: a second press never adds the connection twice.
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);

  const setConn = (change: (c: Connection) => Connection) => setConnState(change);
  const protocol = protocolOf(conn);

  useEffect(() => {
    if (!start.saved) return;
    let live = true;
    const id = start.saved.id;
    commands.secretStatus([id]).then((answer) => {
      if (live && answer && answer[id]) setSaved(answer[id]);
    }, () => {});
    return () => {
      live = false;
    };
  }, [start]);

  useEffect(() => {
    const wsl = useWslListStore.getState();
    if (!wsl.loaded) wsl.load();
  }, []);

  const chooseProtocol = (p: Protocol) => {
    setConnState((c) => withProtocol(c, p));
    setError(null);
    if (!TABS[p].includes(tab)) setTab("general");
  };

  const save = async () => {
    if (savingRef.current) return;
    const message = validateConnection(conn);
    if (message) {
      setTab(message.includes("chave") ? "auth" : "general");
      setError(message);
      return;
    }
    if (editing) {
      setTab("tunnels");
      setError("Conclua ou cancele a edição do túnel.");
      return;
    }
    savingRef.current = true;
    setSaving(true);
    const named: Connection = { ...conn, name: defaultConnectionName(conn) };
    if (named.terminal) named.terminal = clampTerminalSettings(named.terminal);
    const record = cleanConnection(named);
    const store = useWorkspaceStore.getState();
    if (!start.saved) {
      if (!store.addNode(projectId, parentId, record)) return;
    } else {
      store.updateNode(projectId, record.id, replacing(start.saved, record));
    }
    const carried = protocolOf(record) === "ssh" ? tunnels.map((t) => ({ ...t, sshConnectionId: record.id })) : [];
    if (!store.setConnectionTunnels(projectId, record.id, carried)) return;

    const password = secretOperation(secrets.password.typed, secrets.password.remove);
    const passphrase = secretOperation(secrets.passphrase.typed, secrets.passphrase.remove);
    if (password.op !== "keep" || passphrase.op !== "keep") {
      try {
        await commands.secretPatch(record.id, { password, passphrase });
      } catch (e) {
        useUiStore.getState().toast("error", "Conexão salva, mas a senha não foi gravada no cofre: " + errorText(e));
      }
    }
    close();
  };

  const tabProps = { conn, setConn, projectId, saved, secrets, setSecrets };
  const tabs = TABS[protocol].map((id) => ({ id, label: id === "tunnels" ? `Túneis (${tunnels.length})` : LABELS[id] }));

  return (
    <ModalFrame title={start.saved ? "Editar — " + start.saved.name : "Nova conexão"} onClose={close} width={660} height={600}
      footer={<>
        {error && <span className="form-error inline">{error}</span>}
        <span className="spacer" />
        <button type="button" className="btn" onClick={close}>Cancelar</button>
        <button type="button" className="btn primary" disabled={saving} onClick={save}>Salvar</button>
      </>}>
      <div className="protocol-picker" role="radiogroup" aria-label="Tipo de conexão">
        {Protocols.map((p) => (
          <button key={p.id} type="button" role="radio" aria-checked={p.id === protocol} title={p.description}
            className={p.id === protocol ? "active" : undefined} onClick={() => chooseProtocol(p.id)}>
            <NodeIcon icon={p.icon} size={18} />
            {p.label}
          </button>
        ))}
      </div>
      <DialogTabs tabs={tabs} value={tab} onChange={(id) => setTab(id as TabId)} />
      {tab === "general" && <GeneralTab {...tabProps} />}
      {tab === "auth" && <AuthTab {...tabProps} />}
      {tab === "tunnels" && (
        <ConnectionTunnels connectionId={conn.id} tunnels={tunnels} setTunnels={setTunnels} editing={editing} setEditing={setEditing} setError={setError} />
      )}
      {tab === "terminal" && <TerminalTab {...tabProps} />}
      {tab === "advanced" && <AdvancedTab {...tabProps} />}
    </ModalFrame>
  );
}

registerDialog("connection", ConnectionEditor);
