// The WSL distributions installed on this computer, as `wsl_list` last answered; filled once per run
// and again on request.
import { create } from "zustand";
import { commands, type WslDistro } from "./core";
import type { Connection } from "./model";
import { useTabsStore } from "./tabsStore";

export interface WslListState {
  distros: WslDistro[];
  loaded: boolean;
  /** Asks the core; a failure (no WSL here) gives an empty list. Overlapping calls are not guarded:
   * each answer replaces the list. */
  load(): Promise<void>;
}

export const useWslListStore = create<WslListState>()((set) => ({
  distros: [],
  loaded: false,
  load: async () => {
    let distros: WslDistro[] = [];
    try {
      const answer = await commands.wslList();
      distros = Array.isArray(answer) ? answer : [];
    } catch {
      distros = [];
    }
    set({ distros, loaded: true });
  },
}));

export function resetWslListStore(): void {
  useWslListStore.setState({ distros: [], loaded: false });
}

/** The unsaved connection record that opens a terminal on a distribution (as a user, when given). */
export function wslAdhocConnection(distro: string, user?: string): Connection {
  return {
    kind: "connection",
    id: "wsl:" + distro + (user ? ":" + user : ""),
    name: user ? `${distro} (${user})` : distro,
    protocol: "wsl",
    wsl: user ? { distro, user } : { distro },
  };
}

export function openWslDistro(distro: string, user?: string): Promise<void> {
  const record = wslAdhocConnection(distro, user);
  return useTabsStore.getState().openConnection(record.id, record);
}
