import { create } from "zustand";
import { commands, errorText, type VaultStatus } from "./core";
import { overlayShowing, useUiStore } from "./uiStore";

export interface VaultState {
  status: VaultStatus | null;
  error: string | null;
  refresh(): Promise<void>;
  lock(): Promise<void>;
}

export const useVaultStore = create<VaultState>()((set, get) => ({
  status: null,
  error: null,
  refresh: async () => {
    try {
      const status = await commands.vaultStatus();
      set({ status, error: null });
    } catch (e) {
      set({ error: errorText(e) });
    }
  },
  lock: async () => {
    try {
      await commands.vaultLock();
    } catch {
      // the status asked next tells what the vault is
    }
    await get().refresh();
  },
}));

export const vaultLocked = (s: Pick<VaultState, "status">) => s.status !== null && !s.status.unlocked;

/** The overlay rule, with the lock screen counted as an overlay: an embedded page never shows over it. */
export function useOverlayShowing(): boolean {
  const locked = useVaultStore(vaultLocked);
  const ui = useUiStore();
  return overlayShowing(ui, locked);
}
