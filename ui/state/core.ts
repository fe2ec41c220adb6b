// The only way the interface reaches the core: one method per command, one subscription per event.

export interface ChannelHandle {
  id: number;
  toJSON(): { __channel: number };
}

/** What the facades stand on: the shell's page bridge, or an in-memory core in tests. */
export interface Transport {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  op(name: string, args?: Record<string, unknown>): Promise<unknown>;
  channel(onMessage: (msg: unknown) => void): ChannelHandle;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __SKARVEL_BRIDGE__?: Transport;
  }
}

let override: Transport | null = null;

/** Replaces the transport (tests); null goes back to the shell's bridge. */
export function setTransport(t: Transport | null): void {
  override = t;
}

export function transport(): Transport {
  if (override) return override;
  const bridge = typeof window !== "undefined" ? window.__SKARVEL_BRIDGE__ : undefined;
  if (!bridge) throw new Error("ponte com o núcleo indisponível");
  return bridge;
}

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return transport().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

function stream<T, M>(cmd: string, key: "onEvent" | "onProgress", args: Record<string, unknown>, cb: (msg: M) => void): Promise<T> {
  try {
    const ch = transport().channel((msg) => cb(msg as M));
    return transport().invoke(cmd, { ...args, [key]: ch }) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

const orNull = (s: string | null | undefined) => (s ? s : null);

// ---- shapes of answers ----
export interface AppInfo { version: string; buildDate: string; os: string; arch: string }
export interface VaultStatus { exists: boolean; unlocked: boolean }
export interface SecretFlags { hasPassword: boolean; hasPassphrase: boolean }
export type SecretOp = { op: "set"; value: string } | { op: "clear" } | { op: "keep" };
export interface SecretPatch { password?: SecretOp; passphrase?: SecretOp }
export interface KnownHost { key: string; algorithm: string; fingerprint: string; addedAt: number }
export interface ActiveTunnel { tunnelId: string; sessionId: string | null }
export interface WslDistro { name: string; isDefault: boolean; running: boolean; version: number | null }
export interface Bounds { x: number; y: number; width: number; height: number }
export interface RemoteEntry {
  name: string; path: string; kind: "file" | "dir" | "symlink" | "other"; isDir: boolean;
  size: number; modified: number | null; permissions: string | null;
}
export interface Listing { path: string; entries: RemoteEntry[] }
export interface ImportPeek { encrypted: boolean; projectCount: number; appVersion: string }
export interface ImportResult { projects: unknown[]; secretsImported: number }

// ---- channel messages ----
/** A terminal session's messages (SSH and WSL), in order; "closed" comes last. */
export type TerminalEvent =
  | { type: "data"; data: string } // the output bytes in standard base64
  | { type: "closed"; reason: string | null; code: number | null };

/** A remote-desktop session's messages: one byte array each, byte 0 the kind
 * (`RdpMessageKind`); a control event is UTF-8 JSON after the kind byte (`RdpControlEvent`); a screen
 * rectangle and a pointer image carry four little-endian 16-bit numbers in bytes 1-8, then RGBA pixels
 * (4 bytes a pixel, rows top first). */
export type RdpMessage = Uint8Array;
export type RdpMessageKind =
  | 1 // control event
  | 2 // screen rectangle: x, y, width, height
  | 3; // pointer image: width, height, hot-spot x, hot-spot y
export type RdpControlEvent =
  | { type: "connected"; width: number; height: number }
  | { type: "resized"; width: number; height: number }
  | { type: "pointerDefault" }
  | { type: "pointerHidden" }
  | { type: "closed"; reason: string | null; error: boolean };

/** Progress of a download or upload: bytes so far and expected (0 when unknown). */
export interface TransferProgress { done: number; total: number }

export const commands = {
  appInfo: () => call<AppInfo>("app_info"),
  startupOpenConnection: () => call<string | null>("startup_open_connection"),
  createDesktopShortcut: (connectionId: string, name: string) =>
    call<{ path: string }>("create_desktop_shortcut", { connectionId, name }),
  workspaceLoad: () => call<unknown>("workspace_load"),
  workspaceSave: (workspace: unknown) => call<null>("workspace_save", { workspace }),
  vaultStatus: () => call<VaultStatus>("vault_status"),
  vaultCreate: (password: string) => call<null>("vault_create", { password }),
  vaultUnlock: (password: string) => call<null>("vault_unlock", { password }),
  vaultLock: () => call<null>("vault_lock"),
  vaultChangePassword: (oldPassword: string, newPassword: string) =>
    call<null>("vault_change_password", { oldPassword, newPassword }),
  secretPatch: (id: string, patch: SecretPatch) => call<null>("secret_patch", { id, patch }),
  secretDelete: (ids: string[]) => call<null>("secret_delete", { ids }),
  secretStatus: (ids: string[]) => call<Record<string, SecretFlags>>("secret_status", { ids }),
  sshOpen: (args: unknown, cb: (msg: TerminalEvent) => void) => stream<null, TerminalEvent>("ssh_open", "onEvent", { args }, cb),
  sshWrite: (sessionId: string, data: number[]) => call<null>("ssh_write", { sessionId, data }),
  sshResize: (sessionId: string, cols: number, rows: number) => call<null>("ssh_resize", { sessionId, cols, rows }),
  sshClose: (sessionId: string) => call<null>("ssh_close", { sessionId }),
  /** The bytes of a terminal session's output drawn so far, in all: paces the session's output. */
  terminalAck: (sessionId: string, bytes: number) => call<null>("terminal_ack", { sessionId, bytes }),
  hostkeyRespond: (requestId: string, accept: boolean) => call<null>("hostkey_respond", { requestId, accept }),
  knownHostsList: () => call<KnownHost[]>("known_hosts_list"),
  knownHostsRemove: (key: string) => call<null>("known_hosts_remove", { key }),
  tunnelStart: (tunnel: unknown, connection: unknown) => call<null>("tunnel_start", { tunnel, connection }),
  tunnelStop: (tunnelId: string) => call<boolean>("tunnel_stop", { tunnelId }),
  tunnelListActive: () => call<ActiveTunnel[]>("tunnel_list_active"),
  localOpen: (args: unknown, cb: (msg: TerminalEvent) => void) => stream<null, TerminalEvent>("local_open", "onEvent", { args }, cb),
  wslList: () => call<WslDistro[]>("wsl_list"),
  rdpOpen: (args: unknown, cb: (msg: RdpMessage) => void) => stream<null, RdpMessage>("rdp_open", "onEvent", { args }, cb),
  rdpInput: (sessionId: string, events: unknown[]) => call<null>("rdp_input", { sessionId, events }),
  rdpClose: (sessionId: string) => call<null>("rdp_close", { sessionId }),
  webOpen: (id: string, url: string, bounds: Bounds, ignoreCertErrors: boolean) =>
    call<null>("web_open", { id, url, bounds, ignoreCertErrors }),
  webBounds: (id: string, bounds: Bounds, visible: boolean) => call<null>("web_bounds", { id, bounds, visible }),
  webNavigate: (id: string, url: string) => call<null>("web_navigate", { id, url }),
  webHistory: (id: string, action: "back" | "forward" | "reload") => call<null>("web_history", { id, action }),
  webClose: (id: string) => call<null>("web_close", { id }),
  filesConnect: (sessionId: string, connection: unknown, secret?: { password: string } | null) =>
    call<null>("files_connect", { sessionId, connection, secret: secret ?? null }),
  filesDisconnect: (sessionId: string) => call<null>("files_disconnect", { sessionId }),
  sftpHome: (sessionId: string) => call<string>("sftp_home", { sessionId }),
  sftpList: (sessionId: string, path: string) => call<Listing>("sftp_list", { sessionId, path }),
  sftpMkdir: (sessionId: string, path: string) => call<null>("sftp_mkdir", { sessionId, path }),
  sftpRename: (sessionId: string, from: string, to: string) => call<null>("sftp_rename", { sessionId, from, to }),
  sftpDelete: (sessionId: string, paths: string[]) => call<null>("sftp_delete", { sessionId, paths }),
  sftpDownload: (sessionId: string, remote: string, local: string, cb: (msg: TransferProgress) => void) =>
    stream<unknown, TransferProgress>("sftp_download", "onProgress", { sessionId, remote, local }, cb),
  sftpUpload: (sessionId: string, local: string, remoteDir: string, cb: (msg: TransferProgress) => void) =>
    stream<string, TransferProgress>("sftp_upload", "onProgress", { sessionId, local, remoteDir }, cb),
  saveTextFile: (path: string, content: string) => call<null>("save_text_file", { path, content }),
  saveBinaryFile: (path: string, base64: string) => call<null>("save_binary_file", { path, base64 }),
  readImageFile: (path: string) => call<string>("read_image_file", { path }),
  exportProjects: (path: string, projects: unknown[], password?: string | null) =>
    call<null>("export_projects", { path, projects, password: orNull(password) }),
  importPeek: (path: string) => call<ImportPeek>("import_peek", { path }),
  importFile: (path: string, password?: string | null) =>
    call<ImportResult>("import_file", { path, password: orNull(password) }),
};

export type CommandFacade = typeof commands;

// ---- events ----
export interface HostKeyRequest {
  requestId: string;
  kind: "ssh" | "rdp" | "ftps";
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  previous: null | { algorithm: string; fingerprint: string; addedAt: number };
}
/** A trust prompt whose attempt ended before it was answered: it leaves the screen. */
export interface HostKeyWithdrawn {
  requestId: string;
}
export interface TunnelStatusEvent {
  tunnelId: string;
  status: "active" | "stopped" | "error";
  error: string | null;
  sessionId: string | null;
}

function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  try {
    return transport().listen(event, (p) => handler(p as T));
  } catch (e) {
    return Promise.reject(e);
  }
}

export const events = {
  onHostKey: (h: (p: HostKeyRequest) => void) => listen("ssh://hostkey", h),
  onHostKeyWithdrawn: (h: (p: HostKeyWithdrawn) => void) => listen("ssh://hostkey-withdrawn", h),
  onTunnelStatus: (h: (p: TunnelStatusEvent) => void) => listen("tunnel://status", h),
  onOpenConnection: (h: (id: string) => void) => listen("app://open-connection", h),
  onWebState: (h: (p: unknown) => void) => listen("web://state", h),
};

export type EventFacade = typeof events;

/** Shell operations of the window (clipboard, dialogs, opener, full screen). */
export function shellOp<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return transport().op(name, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The schemes an address may have to be opened with the system: web pages, mail and telephone numbers. */
export const SYSTEM_OPENABLE = ["http:", "https:", "mailto:", "tel:"];

/** Opens a web address in the default browser, a mail link in the mail program or a telephone number
 * in the calling program; any other address is refused here, before it reaches the shell. */
export function openWithSystem(url: string): Promise<void> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return Promise.reject(new Error("endereço inválido: " + url));
  }
  if (!SYSTEM_OPENABLE.includes(parsed.protocol)) return Promise.reject(new Error("endereço não permitido: " + url));
  return shellOp<null>("opener.openUrl", { url }).then(() => undefined);
}

/** The text shown for a failed command or any other failure. */
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/** The engine's own base64 decoder, where it has one (a terminal's output comes in base64). */
const engineBase64 = Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array };

/** Decodes standard base64 (with padding) into bytes. */
export function base64ToBytes(text: string): Uint8Array {
  if (engineBase64.fromBase64) return engineBase64.fromBase64(text);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
