// The tabs of the connection editor: the fields of each protocol on the working connection.
import { FolderOpen } from "lucide-react";
import { errorText } from "../state/core";
import {
  KeyboardLayouts, protocolInfo, protocolOf, tunnelSummary,
  type Connection, type FtpRecord, type RdpRecord, type SshAuth, type SshRecord, type WebRecord, type WslRecord,
} from "../state/model";
import type { SecretFlags } from "../state/core";
import { effectiveTerminalSettings, type TerminalSettings } from "../state/terminalSettings";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { useWslListStore } from "../state/wslListStore";
import { AppearanceEditor } from "./AppearanceEditor";
import { IconPicker } from "./IconPicker";
import { Field } from "./ModalFrame";
import { chooseFile } from "./nativeDialogs";
import { SecretField, type SecretDraft } from "./SecretField";

export interface Secrets { password: SecretDraft; passphrase: SecretDraft }

export interface TabProps {
  conn: Connection;
  setConn: (change: (c: Connection) => Connection) => void;
  projectId: string;
  saved: SecretFlags | null;
  secrets: Secrets;
  setSecrets: (s: Secrets) => void;
}

type Sub = { ssh: SshRecord; ftp: FtpRecord; rdp: RdpRecord; web: WebRecord; wsl: WslRecord };

/** Changes keys of one sub-record; a key given as undefined is removed. */
function patchSub<K extends keyof Sub>(setConn: TabProps["setConn"], key: K, patch: Partial<Sub[K]>): void {
  setConn((c) => {
    const next = { ...(c[key] as Sub[K]), ...patch } as Record<string, unknown>;
    for (const k of Object.keys(patch)) if ((patch as Record<string, unknown>)[k] === undefined) delete next[k];
    return { ...c, [key]: next };
  });
}

/** A number field's value: the number of its text, an empty field giving 0. */
const num = (text: string) => (text === "" ? 0 : Number(text));
const orAbsent = (text: string) => (text === "" ? undefined : text);

const PASSWORD_HINT = "Deixe em branco para perguntar a cada conexão.";

async function browse(title: string, apply: (path: string) => void) {
  try {
    const path = await chooseFile({ title });
    if (path) apply(path);
  } catch (e) {
    useUiStore.getState().toast("error", errorText(e));
  }
}

function HostPortRow(props: { host: string; port: number; onHost: (v: string) => void; onPort: (v: number) => void }) {
  return (
    <div className="field-row">
      <Field label="Host">
        <input autoFocus value={props.host} placeholder="ex.: 192.168.0.10 ou servidor.empresa.local" onChange={(e) => props.onHost(e.target.value)} />
      </Field>
      <div style={{ flex: "0 0 90px" }}>
        <Field label="Porta">
          <input type="number" min={1} max={65535} style={{ width: 90 }} value={props.port} onChange={(e) => props.onPort(num(e.target.value))} />
        </Field>
      </div>
    </div>
  );
}

function PasswordField(p: TabProps & { hint?: string; label?: string }) {
  return (
    <SecretField label={p.label ?? "Senha"} hint={p.hint ?? PASSWORD_HINT} saved={!!p.saved?.hasPassword} draft={p.secrets.password}
      onChange={(password) => p.setSecrets({ ...p.secrets, password })} />
  );
}

function WslDistroField({ wsl, onChange }: { wsl: WslRecord; onChange: (distro: string) => void }) {
  const { distros, loaded } = useWslListStore();
  const def = distros.find((d) => d.isDefault);
  const missing = wsl.distro !== "" && !distros.some((d) => d.name === wsl.distro);
  return (
    <Field label="Distribuição" hint={loaded && distros.length === 0 ? "Nenhuma distribuição encontrada. O WSL está instalado? (wsl --install)" : undefined}>
      <select value={wsl.distro} onChange={(e) => onChange(e.target.value)}>
        <option value="">Padrão do WSL{def ? ` (${def.name})` : ""}</option>
        {distros.map((d) => (
          <option key={d.name} value={d.name}>{d.name}{d.version != null ? ` · WSL ${d.version}` : ""}</option>
        ))}
        {missing && <option value={wsl.distro}>{wsl.distro} (não encontrada)</option>}
      </select>
    </Field>
  );
}

export function GeneralTab(p: TabProps) {
  const { conn, setConn } = p;
  const protocol = protocolOf(conn);
  const tunnels = useWorkspaceStore((s) => s.workspace?.projects.find((x) => x.id === p.projectId)?.tunnels ?? []);
  const ssh = conn.ssh!, ftp = conn.ftp!, rdp = conn.rdp!, web = conn.web!, wsl = conn.wsl!;
  return (
    <div className="form-grid">
      {(protocol === "ssh" || protocol === "sftp") && (
        <>
          <HostPortRow host={ssh.host} port={ssh.port} onHost={(host) => patchSub(setConn, "ssh", { host })} onPort={(port) => patchSub(setConn, "ssh", { port })} />
          <Field label="Usuário"><input value={ssh.username} onChange={(e) => patchSub(setConn, "ssh", { username: e.target.value })} /></Field>
        </>
      )}
      {protocol === "ftp" && (
        <>
          <HostPortRow host={ftp.host} port={ftp.port} onHost={(host) => patchSub(setConn, "ftp", { host })} onPort={(port) => patchSub(setConn, "ftp", { port })} />
          <Field label="Segurança">
            <select value={ftp.security} onChange={(e) => {
              const security = e.target.value as FtpRecord["security"];
              const port = security === "implicit" && ftp.port === 21 ? 990 : security !== "implicit" && ftp.port === 990 ? 21 : ftp.port;
              patchSub(setConn, "ftp", { security, port });
            }}>
              <option value="none">FTP comum (sem criptografia)</option>
              <option value="explicit">FTPS explícito (AUTH TLS)</option>
              <option value="implicit">FTPS implícito (porta 990)</option>
            </select>
          </Field>
          <Field label="Usuário" hint="Deixe em branco para entrar como anônimo.">
            <input value={ftp.username} onChange={(e) => patchSub(setConn, "ftp", { username: e.target.value })} />
          </Field>
          {ftp.username.trim() !== "" && <PasswordField {...p} />}
          <label className="check">
            <input type="checkbox" checked={ftp.passive} onChange={(e) => patchSub(setConn, "ftp", { passive: e.target.checked })} />
            Modo passivo (recomendado; desmarque só se o servidor exigir modo ativo)
          </label>
        </>
      )}
      {protocol === "rdp" && (
        <>
          <HostPortRow host={rdp.host} port={rdp.port} onHost={(host) => patchSub(setConn, "rdp", { host })} onPort={(port) => patchSub(setConn, "rdp", { port })} />
          <div className="field-row">
            <Field label="Usuário">
              <input value={rdp.username} placeholder="ex.: administrador" onChange={(e) => patchSub(setConn, "rdp", { username: e.target.value })} />
            </Field>
            <Field label="Domínio (opcional)">
              <input value={rdp.domain ?? ""} onChange={(e) => patchSub(setConn, "rdp", { domain: orAbsent(e.target.value) })} />
            </Field>
          </div>
          {rdp.username.trim() !== "" && <PasswordField {...p} />}
        </>
      )}
      {protocol === "web" && (
        <>
          <Field label="Endereço" hint="ex.: http://192.168.0.50 ou https://painel.empresa.local">
            <input autoFocus value={web.url} placeholder="http://" onChange={(e) => patchSub(setConn, "web", { url: e.target.value })} />
          </Field>
          <label className="check">
            <input type="checkbox" checked={web.ignoreCertErrors} onChange={(e) => patchSub(setConn, "web", { ignoreCertErrors: e.target.checked })} />
            Aceitar certificado inválido ou autoassinado (painéis de equipamentos, IHMs, roteadores)
          </label>
          <Field label="Iniciar túnel antes de abrir" hint="Para páginas acessíveis só pelo servidor SSH (ex.: túnel local para http://localhost:8080).">
            <select value={web.tunnelId ?? ""} onChange={(e) => patchSub(setConn, "web", { tunnelId: orAbsent(e.target.value) })}>
              <option value="">— nenhum —</option>
              {tunnels.map((t) => <option key={t.id} value={t.id}>{t.name} ({tunnelSummary(t)})</option>)}
            </select>
          </Field>
        </>
      )}
      {protocol === "wsl" && (
        <>
          <WslDistroField wsl={wsl} onChange={(distro) => patchSub(setConn, "wsl", { distro })} />
          <Field label="Usuário (opcional)" hint="Vazio = usuário padrão da distribuição.">
            <input value={wsl.user ?? ""} onChange={(e) => patchSub(setConn, "wsl", { user: orAbsent(e.target.value) })} />
          </Field>
          <Field label="Pasta inicial (opcional)" hint="Caminho Linux. Vazio = pasta do usuário.">
            <input value={wsl.startDir ?? ""} placeholder="~" onChange={(e) => patchSub(setConn, "wsl", { startDir: orAbsent(e.target.value) })} />
          </Field>
        </>
      )}
      <Field label="Nome de exibição" hint="Se vazio, usa o host.">
        <input value={conn.name} onChange={(e) => setConn((c) => ({ ...c, name: e.target.value }))} />
      </Field>
      <Field label="Ícone e cor" group>
        <IconPicker icon={conn.icon} color={conn.color} iconImage={conn.iconImage} fallback={protocolInfo(protocol).icon}
          onChange={(look) => setConn((c) => {
            const { icon: _i, color: _c, iconImage: _m, ...rest } = c;
            return { ...rest, ...look } as Connection;
          })} />
      </Field>
      <Field label="Notas">
        <textarea rows={2} value={conn.notes ?? ""} onChange={(e) => setConn((c) => {
          const { notes: _n, ...rest } = c;
          return (e.target.value ? { ...rest, notes: e.target.value } : rest) as Connection;
        })} />
      </Field>
    </div>
  );
}

export function AuthTab(p: TabProps) {
  const { conn, setConn } = p;
  const auth = conn.ssh!.auth;
  const setAuth = (a: SshAuth) => patchSub(setConn, "ssh", { auth: a });
  const key = auth.method === "privateKey" ? auth : null;
  const setKey = (patch: { keyPath?: string; certPath?: string }) => {
    const next = { method: "privateKey" as const, keyPath: key?.keyPath ?? "", certPath: key?.certPath, ...patch };
    if (!next.certPath) delete next.certPath;
    setAuth(next);
  };
  return (
    <div className="form-grid">
      <Field label="Método">
        <select value={auth.method} onChange={(e) => setAuth(e.target.value === "privateKey" ? { method: "privateKey", keyPath: "" } : { method: "password" })}>
          <option value="password">Senha</option>
          <option value="privateKey">Chave privada / certificado</option>
        </select>
      </Field>
      {!key && <PasswordField {...p} />}
      {key && (
        <>
          <Field label="Arquivo da chave privada" hint="OpenSSH, PEM (.pem da AWS), PKCS#8 ou PuTTY (.ppk). Aceita ~/ .">
            <div className="input-with-btn">
              <input value={key.keyPath} placeholder="~/.ssh/id_ed25519" onChange={(e) => setKey({ keyPath: e.target.value })} />
              <button type="button" className="btn" onClick={() => browse("Selecionar chave privada", (keyPath) => setKey({ keyPath }))}>
                <FolderOpen size={14} /> Procurar
              </button>
            </div>
          </Field>
          <Field label="Certificado OpenSSH (opcional)" hint="Certificado assinado pela CA da empresa. Se vazio, usa <chave>-cert.pub quando existir ao lado da chave.">
            <div className="input-with-btn">
              <input value={key.certPath ?? ""} placeholder="~/.ssh/id_ed25519-cert.pub" onChange={(e) => setKey({ certPath: e.target.value })} />
              <button type="button" className="btn" onClick={() => browse("Selecionar certificado OpenSSH (-cert.pub)", (certPath) => setKey({ certPath }))}>
                <FolderOpen size={14} /> Procurar
              </button>
            </div>
          </Field>
          <SecretField label="Frase-chave (passphrase)" hint="Apenas se a chave for protegida." saved={!!p.saved?.hasPassphrase}
            draft={p.secrets.passphrase} onChange={(passphrase) => p.setSecrets({ ...p.secrets, passphrase })} />
        </>
      )}
      <div className="muted small">Senhas e frases-chave ficam somente no cofre criptografado, nunca no arquivo do projeto.</div>
    </div>
  );
}

const APPEARANCE_KEYS = ["fontFamily", "fontSize", "lineHeight", "themeId", "customTheme"] as const;

export function TerminalTab({ conn, setConn }: TabProps) {
  const settings = useWorkspaceStore((s) => s.workspace?.settings.terminal);
  const own = conn.terminal !== undefined;
  const toggle = (on: boolean) => setConn((c) => {
    const { terminal: _t, ...rest } = c;
    if (!on) return rest as Connection;
    const base = effectiveTerminalSettings(settings);
    const terminal: Partial<TerminalSettings> = {};
    for (const k of APPEARANCE_KEYS) (terminal as Record<string, unknown>)[k] = structuredClone(base[k]);
    return { ...rest, terminal } as Connection;
  });
  return (
    <div className="form-grid">
      <label className="check">
        <input type="checkbox" checked={own} onChange={(e) => toggle(e.target.checked)} />
        Usar aparência própria nesta conexão (ex.: tema vermelho para produção)
      </label>
      {own && (
        <AppearanceEditor appearance={effectiveTerminalSettings(settings, conn.terminal)}
          onChange={(patch) => setConn((c) => ({ ...c, terminal: { ...c.terminal, ...patch } }))} />
      )}
    </div>
  );
}

export function AdvancedTab({ conn, setConn }: TabProps) {
  const protocol = protocolOf(conn);
  if (protocol === "ssh" || protocol === "sftp") {
    const ssh = conn.ssh!;
    return (
      <div className="form-grid">
        <Field label="Keepalive (segundos)" hint="0 desativa. Evita que firewalls derrubem sessões ociosas.">
          <input type="number" min={0} value={ssh.keepaliveSecs} onChange={(e) => patchSub(setConn, "ssh", { keepaliveSecs: Math.max(0, num(e.target.value)) })} />
        </Field>
        <Field label="Tempo limite de conexão (segundos)">
          <input type="number" min={1} value={ssh.connectTimeoutSecs} onChange={(e) => patchSub(setConn, "ssh", { connectTimeoutSecs: Math.max(1, num(e.target.value)) })} />
        </Field>
      </div>
    );
  }
  if (protocol === "ftp") {
    return (
      <div className="form-grid">
        <Field label="Tempo limite de conexão (segundos)">
          <input type="number" min={1} value={conn.ftp!.connectTimeoutSecs} onChange={(e) => patchSub(setConn, "ftp", { connectTimeoutSecs: Math.max(1, num(e.target.value)) })} />
        </Field>
      </div>
    );
  }
  const rdp = conn.rdp!;
  return (
    <div className="form-grid">
      <Field label="Segurança" hint="Automático usa NLA ou TLS e, se o servidor só aceitar a segurança antiga (RDP), usa ela — como o mstsc.">
        <select value={rdp.security} onChange={(e) => patchSub(setConn, "rdp", { security: e.target.value as RdpRecord["security"] })}>
          <option value="auto">Automático</option>
          <option value="nla">Somente NLA (CredSSP)</option>
          <option value="tls">Somente TLS (tela de login)</option>
          <option value="rdp">Somente RDP antigo (RC4, sem TLS)</option>
        </select>
      </Field>
      <Field label="Layout do teclado" hint="Automático usa o layout deste computador.">
        <select value={rdp.keyboardLayout ?? ""} onChange={(e) => patchSub(setConn, "rdp", { keyboardLayout: e.target.value === "" ? undefined : Number(e.target.value) })}>
          <option value="">Automático</option>
          {KeyboardLayouts.map((k) => <option key={k.id} value={k.id}>{k.label}</option>)}
        </select>
      </Field>
    </div>
  );
}
