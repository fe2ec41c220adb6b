// What the user has open: the tabs (one per opened connection, plus the tunnels-manager tab), the
// active tab, how the pane area is split and which tab each pane shows, and MultiExec. Each tab's
// pane opens and closes its own core session and reports back through updateTab.
import { create } from "zustand";
import { commands, errorText } from "./core";
import {
  connectionSummary, findConnection, needsPasswordPrompt, newId, protocolInfo, protocolOf,
  type Connection, type TabKind,
} from "./model";
import { fillPanes, layoutForCount, paneCount, type LayoutId } from "./paneLayouts";
import { useUiStore } from "./uiStore";
import { useWorkspaceStore } from "./workspaceStore";

export type TabStatus = "connecting" | "connected" | "error" | "closed";

export interface ConnectionTab {
  kind: TabKind;
  id: string;
  connectionId: string;
  title: string;
  status: TabStatus;
  error?: string;
  sessionId?: string;
  attempt: number;
  secret?: { password: string };
  adhoc?: Connection;
}

export interface TunnelsTab { kind: "tunnels"; id: "tunnels"; title: "Túneis" }

export type Tab = ConnectionTab | TunnelsTab;

export function isRefusedLogin(text: string | null | undefined): boolean {
  if (!text) return false;
  return /autentica[çc][ãa]o recusada/i.test(text.toLowerCase());
}

export function isConnectionTab(t: Tab | undefined | null): t is ConnectionTab {
  return !!t && t.kind !== "tunnels";
}

export interface TabsState {
  tabs: Tab[];
  activeId: string | null;
  layout: LayoutId;
  panes: (string | null)[];
  focusedPane: number;
  multiExec: boolean;
  openConnection(connectionId: string, adhoc?: Connection): Promise<void>;
  openTunnelsTab(): void;
  closeTab(id: string): void;
  setActive(id: string): void;
  updateTab(id: string, patch: Partial<ConnectionTab>): void;
  retry(id: string): Promise<void>;
  moveTab(id: string, targetId: string): void;
  setLayout(layout: LayoutId): void;
  assignPane(index: number, id: string | null): void;
  openBeside(id: string): void;
  toggleMultiExec(): void;
  inputTargets(id: string): string[];
}

export const initialTabsState = {
  tabs: [] as Tab[],
  activeId: null as string | null,
  layout: "single" as LayoutId,
  panes: [null] as (string | null)[],
  focusedPane: 0,
  multiExec: false,
};

const retryPrompts = new Set<string>();

export function resetTabsStore(): void {
  retryPrompts.clear();
  useTabsStore.setState({ ...initialTabsState, tabs: [], panes: [null] });
}

const toast = (kind: "error" | "info" | "success", text: string) => useUiStore.getState().toast(kind, text);

/** Saves a typed password in the vault when asked; answers the inline secret the tab keeps. */
async function keepOrSave(connectionId: string, value: string, save: boolean): Promise<{ password: string } | undefined> {
  const secret = { password: value };
  if (!save) return secret;
  try {
    await commands.secretPatch(connectionId, { password: { op: "set", value } });
    return undefined;
  } catch (e) {
    toast("error", "Não foi possível salvar no cofre: " + errorText(e));
    return secret;
  }
}

export const useTabsStore = create<TabsState>()((set, get) => ({
  ...initialTabsState,

  openConnection: async (connectionId, adhoc) => {
    const connection = adhoc ?? findConnection(useWorkspaceStore.getState().workspace, connectionId)?.connection;
    if (!connection) return;
    const info = protocolInfo(protocolOf(connection));
    let secret: { password: string } | undefined;
    if (!adhoc && needsPasswordPrompt(connection)) {
      let stored = false;
      try {
        const status = await commands.secretStatus([connectionId]);
        stored = status?.[connectionId]?.hasPassword === true;
      } catch {
        stored = false;
      }
      if (!stored) {
        const answer = await useUiStore.getState().prompt({
          title: "Senha " + info.label,
          message: "Senha para " + connectionSummary(connection),
          secret: true,
          allowSave: true,
        });
        if (!answer) return;
        secret = await keepOrSave(connectionId, answer.value, answer.save);
      }
    }
    const n = get().tabs.filter((t) => isConnectionTab(t) && t.connectionId === connectionId).length;
    const tab: ConnectionTab = {
      kind: info.tab,
      id: newId(),
      connectionId,
      title: n === 0 ? connection.name : `${connection.name} (${n + 1})`,
      status: "connecting",
      attempt: 0,
    };
    if (secret) tab.secret = secret;
    if (adhoc) tab.adhoc = adhoc;
    set({ tabs: [...get().tabs, tab] });
    get().setActive(tab.id);
  },

  openTunnelsTab: () => {
    if (!get().tabs.some((t) => t.id === "tunnels")) {
      set({ tabs: [...get().tabs, { kind: "tunnels", id: "tunnels", title: "Túneis" }] });
    }
    get().setActive("tunnels");
  },

  closeTab: (id) => {
    const s = get();
    const index = s.tabs.findIndex((t) => t.id === id);
    if (index < 0) return;
    const tabs = s.tabs.filter((t) => t.id !== id);
    if (s.layout === "single") {
      let activeId = s.activeId;
      if (s.activeId === id) activeId = tabs.length === 0 ? null : (tabs[index] ?? tabs[tabs.length - 1]).id;
      set({ tabs, activeId });
      return;
    }
    const panes = s.panes.map((p) => (p === id ? null : p));
    let activeId = s.activeId;
    if (s.activeId === id) activeId = panes[s.focusedPane] ?? panes.find((p) => p !== null) ?? null;
    if (panes.every((p) => p === null)) {
      set({ tabs, layout: "single", panes: [null], focusedPane: 0, activeId: tabs[0]?.id ?? null });
      return;
    }
    const shown = activeId ? panes.indexOf(activeId) : -1;
    set({ tabs, panes, activeId, focusedPane: shown >= 0 ? shown : s.focusedPane });
  },

  setActive: (id) => {
    const s = get();
    if (s.layout === "single") {
      set({ activeId: id });
      return;
    }
    const at = s.panes.indexOf(id);
    if (at >= 0) {
      set({ focusedPane: at, activeId: id });
      return;
    }
    const empty = s.panes.indexOf(null);
    const target = empty >= 0 ? empty : Math.min(s.focusedPane, s.panes.length - 1);
    const panes = s.panes.map((p, i) => (i === target ? id : p));
    set({ panes, focusedPane: target, activeId: id });
  },

  updateTab: (id, patch) => {
    set({ tabs: get().tabs.map((t) => (t.id === id && isConnectionTab(t) ? ({ ...t, ...patch } as ConnectionTab) : t)) });
  },

  retry: async (id) => {
    const tab = get().tabs.find((t) => t.id === id);
    if (!isConnectionTab(tab) || retryPrompts.has(id)) return;
    const connection = tab.adhoc ?? findConnection(useWorkspaceStore.getState().workspace, tab.connectionId)?.connection;
    if (connection && tab.error && isRefusedLogin(tab.error) && needsPasswordPrompt(connection)) {
      retryPrompts.add(id);
      try {
        const answer = await useUiStore.getState().prompt({
          title: "Senha recusada",
          message: "Digite de novo a senha de " + connectionSummary(connection),
          secret: true,
          allowSave: !tab.adhoc,
        });
        if (!answer) return;
        const secret = await keepOrSave(connection.id, answer.value, answer.save);
        const now = get().tabs.find((t) => t.id === id);
        if (isConnectionTab(now)) get().updateTab(id, { secret, attempt: now.attempt + 1 });
      } finally {
        retryPrompts.delete(id);
      }
      return;
    }
    get().updateTab(id, { attempt: tab.attempt + 1 });
  },

  moveTab: (id, targetId) => {
    const tabs = get().tabs;
    const from = tabs.findIndex((t) => t.id === id);
    const to = tabs.findIndex((t) => t.id === targetId);
    if (from < 0 || to < 0 || from === to) return;
    const next = [...tabs];
    const [moved] = next.splice(from, 1);
    next.splice(to, 0, moved);
    set({ tabs: next });
  },

  setLayout: (layout) => {
    const s = get();
    if (layout === "single") {
      set({ layout: "single", panes: [s.activeId], focusedPane: 0, multiExec: false });
      return;
    }
    const panes = fillPanes(layout, s.activeId, s.panes, s.tabs.map((t) => t.id));
    set({ layout, panes, focusedPane: 0, activeId: panes[0] ?? s.activeId });
  },

  assignPane: (index, id) => {
    const s = get();
    const panes = s.panes.map((p, i) => (i === index ? id : p === id ? null : p));
    set({ panes, focusedPane: index, activeId: id ?? s.activeId });
  },

  openBeside: (id) => {
    const s = get();
    if (s.layout !== "single" && (s.panes.includes(id) || s.panes.includes(null))) {
      get().setActive(id);
      return;
    }
    const base = s.layout === "single" ? [s.activeId] : s.panes;
    const shown = base.filter((p): p is string => p !== null && p !== id);
    const count = shown.length + 1;
    if (count > 4) {
      toast("info", "A tela pode ser dividida em no máximo 4 terminais.");
      return;
    }
    const layout = layoutForCount(count);
    const panes: (string | null)[] = [...shown, id];
    while (panes.length < paneCount(layout)) panes.push(null);
    set({ layout, panes, focusedPane: shown.length, activeId: id });
  },

  toggleMultiExec: () => {
    const s = get();
    if (s.multiExec) {
      set({ multiExec: false });
      return;
    }
    const terminals = s.tabs.filter((t) => t.kind === "terminal").length;
    if (terminals < 2) {
      toast("info", "Abra pelo menos 2 sessões para usar o MultiExec.");
      return;
    }
    if (s.layout === "single") get().setLayout(layoutForCount(Math.min(terminals, 4)));
    set({ multiExec: true });
  },

  inputTargets: (id) => {
    const s = get();
    const tab = s.tabs.find((t) => t.id === id);
    const own = isConnectionTab(tab) && tab.kind === "terminal" ? tab.sessionId : undefined;
    if (!s.multiExec || s.layout === "single" || !s.panes.includes(id)) return own ? [own] : [];
    const out: string[] = [];
    for (const p of s.panes) {
      const t = s.tabs.find((x) => x.id === p);
      if (isConnectionTab(t) && t.kind === "terminal" && t.sessionId && !out.includes(t.sessionId)) out.push(t.sessionId);
    }
    return out;
  },
}));
