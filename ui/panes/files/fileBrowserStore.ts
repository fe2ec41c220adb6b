// FileBrowserStore: one listing state per file-browser session (a files tab's own session, or the SSH
// terminal session whose files the sidebar shows), the tree operations on the server, and the
// transfer list shared by every session. No operation throws: failures end in the state or a toast.
import { create } from "zustand";
import { chooseFiles, chooseFolder, chooseSavePath } from "../../dialogs/nativeDialogs";
import { commands, errorText, type RemoteEntry, type TransferProgress } from "../../state/core";
import { useUiStore } from "../../state/uiStore";
import { isSafeLocalName, isValidEntryName, joinLocalPath, joinRemotePath, localBaseName, parentRemotePath } from "./paths";

export interface BrowserState {
  path: string;
  entries: RemoteEntry[];
  loading: boolean;
  error: string | null;
  selected: string[];
}

export type TransferDirection = "down" | "up";

export interface Transfer {
  id: number;
  sessionId: string;
  name: string;
  direction: TransferDirection;
  done: number;
  total: number;
  status: "running" | "done" | "error";
  error?: string;
}

/** How long a finished transfer stays in the list. */
export const TRANSFER_KEEP_MS = { done: 4000, error: 10000 } as const;

export interface FileBrowserState {
  browsers: Record<string, BrowserState>;
  transfers: Transfer[];
  ensure(sessionId: string): Promise<void>;
  load(sessionId: string, path: string): Promise<void>;
  refresh(sessionId: string): Promise<void>;
  goUp(sessionId: string): Promise<void>;
  goHome(sessionId: string): Promise<void>;
  setSelected(sessionId: string, paths: string[]): void;
  mkdir(sessionId: string): Promise<void>;
  rename(sessionId: string, entry: RemoteEntry): Promise<void>;
  remove(sessionId: string, entries: RemoteEntry[]): Promise<void>;
  download(sessionId: string, entries: RemoteEntry[]): Promise<void>;
  upload(sessionId: string): Promise<void>;
  runTransfer(sessionId: string, name: string, direction: TransferDirection, start: (progress: (p: TransferProgress) => void) => Promise<unknown>): Promise<boolean>;
}

const emptyBrowser = (): BrowserState => ({ path: "", entries: [], loading: false, error: null, selected: [] });

// Each session's listing requests are numbered; only the answer to the newest one is applied, so the
// list always shows the folder the path box names.
const requests = new Map<string, number>();
let transferCounter = 0;

export function resetFileBrowserStore(): void {
  requests.clear();
  transferCounter = 0;
  useFileBrowserStore.setState({ browsers: {}, transfers: [] });
}

const toast = (kind: "error" | "info" | "success", text: string) => useUiStore.getState().toast(kind, text);

/** The names of the entries that may be written into a local folder; each other one is reported and skipped. */
function safeForLocal(entries: RemoteEntry[]): RemoteEntry[] {
  return entries.filter((e) => {
    if (isSafeLocalName(e.name)) return true;
    toast("error", `Arquivo ignorado: o nome "${e.name}" enviado pelo servidor não é um nome de arquivo válido.`);
    return false;
  });
}

export const useFileBrowserStore = create<FileBrowserState>()((set, get) => {
  const state = (id: string) => get().browsers[id];
  const patch = (id: string, p: Partial<BrowserState>) =>
    set({ browsers: { ...get().browsers, [id]: { ...(get().browsers[id] ?? emptyBrowser()), ...p } } });
  const nextRequest = (id: string) => {
    const n = (requests.get(id) ?? 0) + 1;
    requests.set(id, n);
    return n;
  };
  const isCurrent = (id: string, n: number) => requests.get(id) === n;

  /** Lists a folder under request number n (already taken). */
  const list = async (id: string, path: string, n: number) => {
    try {
      const answer = await commands.sftpList(id, path);
      if (!isCurrent(id, n)) return;
      patch(id, { path: answer.path, entries: answer.entries, loading: false, selected: [] });
    } catch (e) {
      if (!isCurrent(id, n)) return;
      patch(id, { loading: false, error: errorText(e) });
    }
  };

  const updateTransfer = (tid: number, p: Partial<Transfer>) =>
    set({ transfers: get().transfers.map((t) => (t.id === tid ? { ...t, ...p } : t)) });
  const dropTransferLater = (tid: number, ms: number) =>
    setTimeout(() => set({ transfers: get().transfers.filter((t) => t.id !== tid) }), ms);

  return {
    browsers: {},
    transfers: [],

    ensure: async (id) => {
      const s = state(id);
      if (s && (s.path !== "" || s.loading)) return;
      const n = nextRequest(id);
      patch(id, { loading: true, error: null });
      let home: string;
      try {
        home = await commands.sftpHome(id);
      } catch (e) {
        if (isCurrent(id, n)) patch(id, { loading: false, error: errorText(e) });
        return;
      }
      if (!isCurrent(id, n)) return;
      await list(id, home, n);
    },

    load: async (id, path) => {
      const n = nextRequest(id);
      patch(id, { loading: true, error: null });
      await list(id, path, n);
    },

    refresh: (id) => get().load(id, state(id)?.path || "."),

    goUp: (id) => get().load(id, parentRemotePath(state(id)?.path || "/")),

    goHome: async (id) => {
      let home: string;
      try {
        home = await commands.sftpHome(id);
      } catch (e) {
        toast("error", errorText(e));
        return;
      }
      await get().load(id, home);
    },

    setSelected: (id, paths) => patch(id, { selected: paths }),

    mkdir: async (id) => {
      const s = state(id);
      if (!s) return;
      const answer = await useUiStore.getState().prompt({ title: "Nova pasta", message: "Criar pasta em " + s.path });
      if (!answer) return;
      if (!isValidEntryName(answer.value)) {
        toast("error", "Nome de pasta inválido.");
        return;
      }
      try {
        await commands.sftpMkdir(id, joinRemotePath(s.path, answer.value.trim()));
        await get().refresh(id);
      } catch (e) {
        toast("error", "Não foi possível criar a pasta: " + errorText(e));
      }
    },

    rename: async (id, entry) => {
      const answer = await useUiStore.getState().prompt({ title: "Renomear", message: `Novo nome para "${entry.name}"`, initial: entry.name });
      if (!answer) return;
      const name = answer.value.trim();
      if (name === entry.name) return;
      if (!isValidEntryName(name)) {
        toast("error", "Nome inválido.");
        return;
      }
      try {
        await commands.sftpRename(id, entry.path, joinRemotePath(parentRemotePath(entry.path), name));
        await get().refresh(id);
      } catch (e) {
        toast("error", "Não foi possível renomear: " + errorText(e));
      }
    },

    remove: async (id, entries) => {
      if (entries.length === 0) return;
      const label = entries.length === 1 ? `"${entries[0].name}"` : `${entries.length} itens`;
      const folders = entries.some((e) => e.kind === "dir") ? " Pastas são apagadas com todo o conteúdo." : "";
      const yes = await useUiStore.getState().confirm({
        title: "Excluir no servidor",
        message: `Excluir ${label} permanentemente?${folders} Isso não pode ser desfeito.`,
        confirmLabel: "Excluir",
        danger: true,
      });
      if (!yes) return;
      try {
        await commands.sftpDelete(id, entries.map((e) => e.path));
      } catch (e) {
        toast("error", "Falha ao excluir: " + errorText(e));
      }
      await get().refresh(id);
    },

    download: async (id, entries) => {
      const files = entries.filter((e) => !e.isDir);
      if (files.length < entries.length) toast("info", "Download de pastas ainda não é suportado; apenas arquivos serão baixados.");
      const safe = safeForLocal(files);
      if (safe.length === 0) return;
      let targets: [RemoteEntry, string][];
      try {
        if (safe.length === 1) {
          const path = await chooseSavePath({ title: "Salvar arquivo", defaultPath: safe[0].name });
          if (!path) return;
          targets = [[safe[0], path]];
        } else {
          const folder = await chooseFolder({ title: `Baixar ${safe.length} arquivos para…` });
          if (!folder) return;
          targets = safe.map((e) => [e, joinLocalPath(folder, e.name)]);
        }
      } catch (e) {
        toast("error", errorText(e));
        return;
      }
      for (const [entry, local] of targets) {
        await get().runTransfer(id, entry.name, "down", (progress) => commands.sftpDownload(id, entry.path, local, progress));
      }
    },

    upload: async (id) => {
      const s = state(id);
      if (!s) return;
      let chosen: string[] | null;
      try {
        chosen = await chooseFiles({ title: "Enviar para " + s.path });
      } catch (e) {
        toast("error", errorText(e));
        return;
      }
      if (!chosen || chosen.length === 0) return;
      const now = state(id) ?? s;
      const folder = now.path;
      const existing = new Set(now.entries.map((e) => e.name));
      const conflicts = chosen.map(localBaseName).filter((n) => existing.has(n));
      if (conflicts.length > 0) {
        const yes = await useUiStore.getState().confirm({
          title: "Substituir arquivos?",
          message: `Já existe(m) em ${folder}: ${conflicts.join(", ")}. Substituir?`,
          confirmLabel: "Substituir",
          danger: true,
        });
        if (!yes) return;
      }
      for (const local of chosen) {
        await get().runTransfer(id, localBaseName(local), "up", (progress) => commands.sftpUpload(id, local, folder, progress));
      }
      if (state(id)?.path === folder) await get().refresh(id);
    },

    runTransfer: async (id, name, direction, start) => {
      const tid = ++transferCounter;
      set({ transfers: [...get().transfers, { id: tid, sessionId: id, name, direction, done: 0, total: 0, status: "running" }] });
      try {
        await start((p) => updateTransfer(tid, { done: p.done, total: p.total }));
        updateTransfer(tid, { status: "done" });
        dropTransferLater(tid, TRANSFER_KEEP_MS.done);
        return true;
      } catch (e) {
        const text = errorText(e);
        updateTransfer(tid, { status: "error", error: text });
        toast("error", `${direction === "up" ? "Envio" : "Download"} de ${name} falhou: ${text}`);
        dropTransferLater(tid, TRANSFER_KEEP_MS.error);
        return false;
      }
    },
  };
});
