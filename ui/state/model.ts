// The workspace document: its shape, the normalisation on load, the protocol catalogue,
// derived texts, checks and the tree operations. Pure data and functions; nothing here talks to the core.
import {
  SftpDefaults, SnapshotDefaults, TerminalDefaults,
  type SftpSettings, type SnapshotSettings, type TerminalSettings,
} from "./terminalSettings";

export type Protocol = "ssh" | "sftp" | "ftp" | "rdp" | "web" | "wsl";
export type TabKind = "terminal" | "files" | "rdp" | "web";

export type SshAuth = { method: "password" } | { method: "privateKey"; keyPath: string; certPath?: string };
export interface SshRecord { host: string; port: number; username: string; auth: SshAuth; keepaliveSecs: number; connectTimeoutSecs: number }
export interface FtpRecord { host: string; port: number; username: string; security: "none" | "explicit" | "implicit"; passive: boolean; connectTimeoutSecs: number }
export interface RdpRecord { host: string; port: number; username: string; security: "auto" | "nla" | "tls" | "rdp"; domain?: string; keyboardLayout?: number }
export interface WebRecord { url: string; ignoreCertErrors: boolean; tunnelId?: string }
export interface WslRecord { distro: string; user?: string; startDir?: string }

interface Decorated { icon?: string; color?: string; iconImage?: string }

export interface Connection extends Decorated {
  kind: "connection";
  id: string;
  name: string;
  protocol?: Protocol;
  ssh?: SshRecord;
  ftp?: FtpRecord;
  rdp?: RdpRecord;
  web?: WebRecord;
  wsl?: WslRecord;
  notes?: string;
  terminal?: Partial<TerminalSettings>;
  [key: string]: unknown;
}

export interface Folder extends Decorated {
  kind: "folder";
  id: string;
  name: string;
  expanded?: boolean;
  children: Node[];
  [key: string]: unknown;
}

export type Node = Folder | Connection;

export interface Tunnel {
  id: string;
  name: string;
  kind: "local" | "dynamic" | "remote";
  sshConnectionId: string;
  bindHost: string;
  bindPort: number;
  destHost?: string;
  destPort?: number;
  startWithConnection: boolean;
  [key: string]: unknown;
}

export interface Project extends Decorated {
  id: string;
  name: string;
  expanded?: boolean;
  nodes: Node[];
  tunnels: Tunnel[];
  [key: string]: unknown;
}

export interface Settings {
  terminal: TerminalSettings;
  sftp: SftpSettings;
  snapshot: SnapshotSettings;
  [key: string]: unknown;
}

export interface Workspace {
  version: 1;
  projects: Project[];
  settings: Settings;
}

// ---- ids and constructors ----
export function newId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  // Pages outside a secure context have no randomUUID: the same version 4 form from random bytes.
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export const defaultSsh = (): SshRecord => ({ host: "", port: 22, username: "", auth: { method: "password" }, keepaliveSecs: 30, connectTimeoutSecs: 15 });
export const defaultFtp = (): FtpRecord => ({ host: "", port: 21, username: "", security: "none", passive: true, connectTimeoutSecs: 15 });
export const defaultRdp = (): RdpRecord => ({ host: "", port: 3389, username: "", security: "auto" });
export const defaultWeb = (): WebRecord => ({ url: "", ignoreCertErrors: false });
export const defaultWsl = (): WslRecord => ({ distro: "" });

export function newTunnel(sshConnectionId: string): Tunnel {
  return {
    id: newId(), name: "", kind: "local", sshConnectionId,
    bindHost: "127.0.0.1", bindPort: 8080, destHost: "127.0.0.1", destPort: 80, startWithConnection: false,
  };
}

export function newConnection(protocol: Protocol): Connection {
  return withProtocol({ kind: "connection", id: newId(), name: "", protocol, ssh: defaultSsh() }, protocol);
}

export function withProtocol(connection: Connection, protocol: Protocol): Connection {
  const next: Connection = { ...connection, protocol };
  switch (protocol) {
    case "ssh": case "sftp": if (!next.ssh) next.ssh = defaultSsh(); break;
    case "ftp": if (!next.ftp) next.ftp = defaultFtp(); break;
    case "rdp": if (!next.rdp) next.rdp = defaultRdp(); break;
    case "web": if (!next.web) next.web = defaultWeb(); break;
    case "wsl": if (!next.wsl) next.wsl = defaultWsl(); break;
  }
  return next;
}

// ---- catalogues ----
export interface ProtocolInfo { id: Protocol; label: string; icon: string; tab: TabKind; description: string }

export const Protocols: ProtocolInfo[] = [
  { id: "ssh", label: "SSH", icon: "server", tab: "terminal", description: "Terminal remoto, com arquivos (SFTP) e túneis" },
  { id: "rdp", label: "RDP", icon: "monitor", tab: "rdp", description: "Área de trabalho remota do Windows (ou xrdp)" },
  { id: "sftp", label: "SFTP", icon: "folder-sync", tab: "files", description: "Só os arquivos do servidor SSH, numa aba" },
  { id: "ftp", label: "FTP / FTPS", icon: "folder-up", tab: "files", description: "Arquivos por FTP, com ou sem TLS" },
  { id: "web", label: "Browser", icon: "globe", tab: "web", description: "Página web numa aba (painéis, IHMs, roteadores)" },
  { id: "wsl", label: "WSL", icon: "square-chevron", tab: "terminal", description: "Terminal de uma distribuição Linux do Windows" },
];

export function protocolOf(connection: Connection): Protocol {
  return connection.protocol ?? "ssh";
}

export function protocolInfo(id: string | undefined): ProtocolInfo {
  return Protocols.find((p) => p.id === id) ?? Protocols[0];
}

export const KeyboardLayouts: { id: number; label: string }[] = [
  { id: 66582, label: "Português (Brasil ABNT2)" },
  { id: 1046, label: "Português (Brasil ABNT)" },
  { id: 2070, label: "Português (Portugal)" },
  { id: 1033, label: "Inglês (EUA)" },
  { id: 132105, label: "Inglês (EUA internacional)" },
  { id: 2057, label: "Inglês (Reino Unido)" },
  { id: 1034, label: "Espanhol" },
  { id: 2058, label: "Espanhol (América Latina)" },
  { id: 1031, label: "Alemão" },
  { id: 1036, label: "Francês" },
  { id: 1040, label: "Italiano" },
];

export const IconColours = ["#c5c5c5", "#e8ab53", "#f14c4c", "#f48771", "#dcdcaa", "#89d185", "#4ec9b0", "#3794ff", "#b180d7", "#d670d6"];
export const DEFAULT_COLOUR_TITLE = "Cor padrão";

export const TunnelKinds: { value: Tunnel["kind"]; label: string; flag: string; available: boolean }[] = [
  { value: "local", label: "Local (encaminhar porta local)", flag: "-L", available: true },
  { value: "dynamic", label: "Dinâmico (proxy SOCKS5)", flag: "-D", available: true },
  { value: "remote", label: "Remoto (em breve)", flag: "-R", available: false },
];

// ---- normalisation ----
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function normalizeWorkspace(doc: unknown): Workspace {
  const d = isObj(doc) ? doc : {};
  const settingsIn = isObj(d.settings) ? d.settings : {};
  const layer = <T>(defaults: T, v: unknown): T => ({ ...defaults, ...(isObj(v) ? v : {}) }) as T;
  const settings: Settings = {
    ...settingsIn,
    terminal: layer(TerminalDefaults, settingsIn.terminal),
    sftp: layer(SftpDefaults, settingsIn.sftp),
    snapshot: layer(SnapshotDefaults, settingsIn.snapshot),
  };
  const projects = (Array.isArray(d.projects) ? d.projects : []).map((p) => {
    const proj = (isObj(p) ? p : {}) as Record<string, unknown>;
    return {
      ...proj,
      nodes: Array.isArray(proj.nodes) ? proj.nodes : [],
      tunnels: Array.isArray(proj.tunnels) ? proj.tunnels : [],
    } as Project;
  });
  return { version: 1, projects, settings };
}

// ---- derived texts ----
export function normalizeUrl(text: string): string {
  const t = (text ?? "").trim();
  if (t && !/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) return "http://" + t;
  return t;
}

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function connectionHost(c: Connection): string {
  switch (protocolOf(c)) {
    case "ssh": case "sftp": return (c.ssh?.host ?? "").trim();
    case "ftp": return (c.ftp?.host ?? "").trim();
    case "rdp": return (c.rdp?.host ?? "").trim();
    case "web": {
      if (!c.web) return "";
      const u = parseUrl(normalizeUrl(c.web.url));
      return u ? u.host : (c.web.url ?? "").trim();
    }
    case "wsl": return c.wsl?.distro ? c.wsl.distro : "WSL";
  }
}

export function connectionSummary(c: Connection): string {
  switch (protocolOf(c)) {
    case "ssh": case "sftp": {
      const s = c.ssh;
      return s ? `${s.username}@${s.host}:${s.port}` : "";
    }
    case "ftp": {
      const f = c.ftp;
      return f ? `${f.username ? f.username : "anônimo"}@${f.host}:${f.port}` : "";
    }
    case "rdp": {
      const r = c.rdp;
      if (!r) return "";
      const user = r.username ? `${r.domain ? r.domain + "\\" : ""}${r.username}@` : "";
      return `${user}${r.host}:${r.port}`;
    }
    case "web": return c.web ? c.web.url : "";
    case "wsl": {
      const w = c.wsl;
      return `WSL ${w?.distro ? w.distro : "(padrão)"}${w?.user ? " · " + w.user : ""}`;
    }
  }
}

/** The stored name, or the host, or the protocol's label. */
export function defaultConnectionName(c: Connection): string {
  return (c.name ?? "").trim() || connectionHost(c) || protocolInfo(protocolOf(c)).label;
}

export function searchText(c: Connection): string {
  return `${c.name} ${connectionSummary(c)} ${protocolInfo(protocolOf(c)).label}`.toLowerCase();
}

export function tunnelSummary(t: Tunnel): string {
  const b = `${t.bindHost}:${t.bindPort}`;
  switch (t.kind) {
    case "local": return `-L ${b} \u2192 ${t.destHost}:${t.destPort}`;
    case "remote": return `-R ${b} \u2192 ${t.destHost}:${t.destPort}`;
    case "dynamic": return `-D ${b} (SOCKS5)`;
  }
  return "";
}

// ---- checks ----
export function isValidPort(v: unknown): boolean {
  return typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 65535;
}

const blank = (s: unknown) => typeof s !== "string" || s.trim() === "";

export function needsPasswordPrompt(c: Connection): boolean {
  switch (protocolOf(c)) {
    case "ssh": case "sftp": return c.ssh?.auth?.method === "password";
    case "ftp": return !blank(c.ftp?.username);
    case "rdp": return !blank(c.rdp?.username);
    default: return false;
  }
}

export function validateConnection(c: Connection): string | null {
  switch (protocolOf(c)) {
    case "ssh": case "sftp": {
      const s = c.ssh;
      if (!s || blank(s.host)) return "Informe o host.";
      if (blank(s.username)) return "Informe o usuário.";
      if (!isValidPort(s.port)) return "Porta inválida.";
      if (s.auth?.method === "privateKey" && blank(s.auth.keyPath)) return "Selecione o arquivo da chave privada.";
      return null;
    }
    case "ftp": case "rdp": {
      const r = protocolOf(c) === "ftp" ? c.ftp : c.rdp;
      if (!r || blank(r.host)) return "Informe o host.";
      if (!isValidPort(r.port)) return "Porta inválida.";
      return null;
    }
    case "web": {
      const n = normalizeUrl(c.web?.url ?? "");
      if (!n) return "Informe o endereço.";
      const u = parseUrl(n);
      if (!u) return "Endereço inválido.";
      if (u.protocol !== "http:" && u.protocol !== "https:") return "Use um endereço http:// ou https://.";
      return null;
    }
    case "wsl": return null;
  }
}

export function cleanConnection(c: Connection): Connection {
  const out: Connection = { ...c };
  if (c.ssh) out.ssh = { ...c.ssh, host: c.ssh.host.trim(), username: c.ssh.username.trim() };
  if (c.ftp) out.ftp = { ...c.ftp, host: c.ftp.host.trim(), username: c.ftp.username.trim() };
  if (c.rdp) {
    const rdp: RdpRecord = { ...c.rdp, host: c.rdp.host.trim(), username: c.rdp.username.trim() };
    const domain = (c.rdp.domain ?? "").trim();
    if (domain) rdp.domain = domain; else delete rdp.domain;
    out.rdp = rdp;
  }
  if (c.web) out.web = { ...c.web, url: c.web.url.trim() };
  if (c.wsl) {
    const wsl: WslRecord = { ...c.wsl };
    for (const k of ["user", "startDir"] as const) {
      const v = (c.wsl[k] ?? "").trim();
      if (v) wsl[k] = v; else delete wsl[k];
    }
    out.wsl = wsl;
  }
  return out;
}

export function validateTunnel(t: Tunnel): string | null {
  if (blank(t.name)) return "Informe um nome para o túnel.";
  if (!t.sshConnectionId) return "Escolha a conexão SSH que vai transportar o túnel.";
  if (blank(t.bindHost)) return "Informe o endereço de escuta.";
  if (!isValidPort(t.bindPort)) return "Porta de escuta inválida (1\u201365535).";
  if (t.kind !== "dynamic") {
    if (blank(t.destHost)) return "Informe o host de destino.";
    if (!isValidPort(t.destPort)) return "Porta de destino inválida (1\u201365535).";
  }
  return null;
}

// ---- tree operations ----
export function walkNodes(nodes: Node[]): Node[] {
  const out: Node[] = [];
  const walk = (list: Node[]) => {
    for (const n of list) {
      out.push(n);
      if (n.kind === "folder") walk(n.children ?? []);
    }
  };
  walk(nodes);
  return out;
}

export function findNode(nodes: Node[], id: string): Node | null {
  return walkNodes(nodes).find((n) => n.id === id) ?? null;
}

/** The folder holding the node, null at the top level, undefined when absent. */
export function parentIdOf(nodes: Node[], id: string, parent: string | null = null): string | null | undefined {
  for (const n of nodes) {
    if (n.id === id) return parent;
    if (n.kind === "folder") {
      const found = parentIdOf(n.children ?? [], id, n.id);
      if (found !== undefined) return found;
    }
  }
  return undefined;
}

export function connectionsOf(nodes: Node[]): Connection[] {
  return walkNodes(nodes).filter((n): n is Connection => n.kind === "connection");
}

export function connectionIdsOf(node: Node): string[] {
  return connectionsOf([node]).map((c) => c.id);
}

export function mapNode(nodes: Node[], id: string, change: (n: Node) => Node): Node[] {
  let changed = false;
  const next = nodes.map((n) => {
    if (n.id === id) {
      changed = true;
      return change(n);
    }
    if (n.kind === "folder") {
      const kids = n.children ?? [];
      const mapped = mapNode(kids, id, change);
      if (mapped !== kids) {
        changed = true;
        return { ...n, children: mapped };
      }
    }
    return n;
  });
  return changed ? next : nodes;
}

export function extractNode(nodes: Node[], id: string): [Node[], Node | null] {
  let removed: Node | null = null;
  const strip = (list: Node[]): Node[] => {
    const out: Node[] = [];
    for (const n of list) {
      if (n.id === id) {
        removed = n;
        continue;
      }
      if (n.kind === "folder") {
        const kids = n.children ?? [];
        const reduced = strip(kids);
        out.push(reduced !== kids ? { ...n, children: reduced } : n);
      } else out.push(n);
    }
    return out.length === list.length && out.every((n, i) => n === list[i]) ? list : out;
  };
  const tree = strip(nodes);
  return [tree, removed];
}

export function insertNode(nodes: Node[], parentId: string | null, node: Node): Node[] {
  if (parentId === null) return [...nodes, node];
  const target = findNode(nodes, parentId);
  if (!target || target.kind !== "folder") return nodes;
  return mapNode(nodes, parentId, (f) => ({ ...(f as Folder), expanded: true, children: [...((f as Folder).children ?? []), node] }));
}

export function isInsideFolder(nodes: Node[], folderId: string, targetId: string): boolean {
  const f = findNode(nodes, folderId);
  if (!f || f.kind !== "folder") return false;
  return findNode(f.children ?? [], targetId) !== null;
}

export function relocateNode(nodes: Node[], nodeId: string, newParentId: string | null): Node[] {
  if (nodeId === newParentId) return nodes;
  if (newParentId !== null) {
    const target = findNode(nodes, newParentId);
    if (!target || target.kind !== "folder") return nodes;
    if (isInsideFolder(nodes, nodeId, newParentId)) return nodes;
  }
  const [rest, removed] = extractNode(nodes, nodeId);
  if (!removed) return nodes;
  return insertNode(rest, newParentId, removed);
}

export function cloneWithNewIds(node: Node): Node {
  if (node.kind === "folder") {
    return { ...node, id: newId(), children: (node.children ?? []).map(cloneWithNewIds) };
  }
  return { ...(structuredClone(node) as Connection), id: newId() };
}

const collator = new Intl.Collator("pt-BR", { numeric: true, sensitivity: "base" });

export function sortNodes(nodes: Node[]): Node[] {
  return [...nodes].sort((a, b) => {
    if (a.kind !== b.kind) return a.kind === "folder" ? -1 : 1;
    return collator.compare(a.name ?? "", b.name ?? "");
  });
}

export function filterTree(nodes: Node[], query: string): Node[] {
  const q = (query ?? "").trim().toLowerCase();
  if (!q) return nodes;
  const filter = (list: Node[]): Node[] => {
    const out: Node[] = [];
    for (const n of list) {
      if (n.kind === "connection") {
        if (searchText(n).includes(q)) out.push(n);
      } else {
        const kids = (n.name ?? "").toLowerCase().includes(q) ? n.children ?? [] : filter(n.children ?? []);
        if (kids.length > 0) out.push({ ...n, expanded: true, children: kids });
      }
    }
    return out;
  };
  return filter(nodes);
}

export function findConnection(workspace: Workspace | null, id: string): { project: Project; connection: Connection } | null {
  if (!workspace) return null;
  for (const project of workspace.projects) {
    const n = findNode(project.nodes, id);
    if (n && n.kind === "connection") return { project, connection: n };
  }
  return null;
}

// ---- values read from files or imports ----
/** Only embedded images are drawn: never a link that would make the page fetch something. */
export function safeIconImage(v: unknown): string | undefined {
  return typeof v === "string" && v.startsWith("data:image/") ? v : undefined;
}

export function safeColour(v: unknown): string | undefined {
  return typeof v === "string" && /^#[0-9a-fA-F]{6}$/.test(v) ? v : undefined;
}

/** Every own image used in the workspace, each once, in the order first met (projects, then their trees in pre-order). */
export function collectIconImages(workspace: Workspace | null): string[] {
  if (!workspace) return [];
  const seen = new Set<string>();
  const take = (v: unknown) => {
    if (typeof v === "string" && v) seen.add(v);
  };
  for (const p of workspace.projects) {
    take(p.iconImage);
    for (const n of walkNodes(p.nodes)) take(n.iconImage);
  }
  return [...seen];
}
