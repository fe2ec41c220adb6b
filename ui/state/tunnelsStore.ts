// The run-time state of every SSH tunnel: started and stopped here, followed through the core's
// "tunnel://status" events.
import { create } from "zustand";
import { commands, errorText, type TunnelStatusEvent } from "./core";
import { findConnection } from "./model";
import { useUiStore } from "./uiStore";
import { useWorkspaceStore } from "./workspaceStore";

/** A tunnel without an entry has not been started in this run. */
export interface TunnelState { status: "starting" | "active" | "stopped" | "error"; error: string | null; sessionId: string | null }

export interface TunnelsState {
  tunnels: Record<string, TunnelState>;
  applyTunnelStatus(p: TunnelStatusEvent): void;
  setTunnelState(tunnelId: string, state: TunnelState): void;
  syncActiveTunnels(): Promise<void>;
  startTunnel(projectId: string, tunnelId: string): Promise<void>;
  stopTunnel(tunnelId: string): Promise<void>;
}

export function resetTunnelsStore(): void {
  useTunnelsStore.setState({ tunnels: {} });
}

const toast = (kind: "error" | "info" | "success", text: string) => useUiStore.getState().toast(kind, text);

export const useTunnelsStore = create<TunnelsState>()((set, get) => ({
  tunnels: {},

  applyTunnelStatus: (p) => {
    get().setTunnelState(p.tunnelId, { status: p.status, error: p.error ?? null, sessionId: p.sessionId ?? null });
    if (p.status === "error" && p.error) toast("error", "Túnel: " + p.error);
  },

  setTunnelState: (tunnelId, state) => {
    set({ tunnels: { ...get().tunnels, [tunnelId]: state } });
  },

  syncActiveTunnels: async () => {
    let list: { tunnelId: string; sessionId: string | null }[] = [];
    try {
      list = (await commands.tunnelListActive()) ?? [];
    } catch {
      list = [];
    }
    const tunnels: Record<string, TunnelState> = {};
    for (const t of list) tunnels[t.tunnelId] = { status: "active", error: null, sessionId: t.sessionId ?? null };
    set({ tunnels });
  },

  startTunnel: async (projectId, tunnelId) => {
    const ws = useWorkspaceStore.getState().workspace;
    const tunnel = ws?.projects.find((p) => p.id === projectId)?.tunnels.find((t) => t.id === tunnelId);
    if (!tunnel) return;
    const found = findConnection(ws, tunnel.sshConnectionId);
    if (!found) {
      toast("error", "A conexão SSH deste túnel não existe mais.");
      return;
    }
    get().setTunnelState(tunnelId, { status: "starting", error: null, sessionId: null });
    try {
      await commands.tunnelStart(tunnel, found.connection);
    } catch (e) {
      const text = errorText(e);
      get().setTunnelState(tunnelId, { status: "error", error: text, sessionId: null });
      toast("error", `Túnel "${tunnel.name}": ${text}`);
    }
  },

  stopTunnel: async (tunnelId) => {
    try {
      await commands.tunnelStop(tunnelId);
    } catch {
      // not shown
    }
    get().setTunnelState(tunnelId, { status: "stopped", error: null, sessionId: null });
  },
}));
