import type { ReactNode } from "react";
import { create } from "zustand";
import type { HostKeyRequest } from "./core";

export type View = "connections" | "files";

export type DialogRequest =
  | { type: "project"; projectId?: string }
  | { type: "folder"; projectId: string; parentId: string | null; folderId?: string }
  | { type: "connection"; projectId: string; parentId: string | null; connectionId?: string }
  | { type: "tunnel"; projectId?: string; tunnelId?: string }
  | { type: "settings" }
  | { type: "export"; projectIds?: string[] }
  | { type: "import" }
  | { type: "about" };

export type MenuItem =
  | { separator: true }
  | { separator?: false; label: string; icon?: ReactNode; onClick: () => void; shortcut?: string; danger?: boolean; disabled?: boolean };

export interface MenuState { x: number; y: number; items: MenuItem[] }

export interface PromptRequest { title: string; message: string; initial?: string; secret?: boolean; allowSave?: boolean }
export interface PromptAnswer { value: string; save: boolean }
export interface OpenPrompt extends PromptRequest { id: number; resolve: (answer: PromptAnswer | null) => void }

export interface ConfirmRequest { title: string; message: string; confirmLabel?: string; danger?: boolean }
export interface OpenConfirm extends ConfirmRequest { resolve: (answer: boolean) => void }

export type ToastKind = "error" | "info" | "success";
export interface Toast { id: number; kind: ToastKind; text: string }

export interface UiState {
  view: View | null;
  dialog: DialogRequest | null;
  menu: MenuState | null;
  promptReq: OpenPrompt | null;
  confirmReq: OpenConfirm | null;
  hostKeys: HostKeyRequest[];
  toasts: Toast[];
  setView(view: View | null): void;
  toggleView(view: View): void;
  openDialog(req: DialogRequest): void;
  closeDialog(): void;
  openMenu(x: number, y: number, items: MenuItem[]): void;
  closeMenu(): void;
  prompt(req: PromptRequest): Promise<PromptAnswer | null>;
  confirm(req: ConfirmRequest): Promise<boolean>;
  pushHostKey(payload: HostKeyRequest): void;
  shiftHostKey(): void;
  /** Takes one trust request out of the queue (answered, or withdrawn by the core). */
  dropHostKey(requestId: string): void;
  toast(kind: ToastKind, text: string): void;
  dismissToast(id: number): void;
}

export const TOAST_MS = { error: 8000, info: 4000, success: 4000 } as const;

let promptCounter = 0;
let toastCounter = 0;

export const initialUiState = {
  view: "connections" as View | null,
  dialog: null,
  menu: null,
  promptReq: null,
  confirmReq: null,
  hostKeys: [] as HostKeyRequest[],
  toasts: [] as Toast[],
};

export const useUiStore = create<UiState>()((set, get) => ({
  ...initialUiState,
  setView: (view) => set({ view }),
  toggleView: (view) => set({ view: get().view === view ? null : view }),
  openDialog: (dialog) => set({ dialog, menu: null }),
  closeDialog: () => set({ dialog: null }),
  openMenu: (x, y, items) => set({ menu: { x, y, items } }),
  closeMenu: () => set({ menu: null }),
  prompt: (req) =>
    new Promise((settle) => {
      // A request replaced by a newer one is answered as cancelled, so its caller never waits for ever.
      get().promptReq?.resolve(null);
      const id = ++promptCounter;
      let done = false;
      const open: OpenPrompt = {
        ...req,
        id,
        resolve: (answer) => {
          if (done) return;
          done = true;
          if (get().promptReq?.id === id) set({ promptReq: null });
          settle(answer);
        },
      };
      set({ promptReq: open });
    }),
  confirm: (req) =>
    new Promise((settle) => {
      get().confirmReq?.resolve(false);
      let done = false;
      const open: OpenConfirm = {
        ...req,
        resolve: (answer) => {
          if (done) return;
          done = true;
          if (get().confirmReq === open) set({ confirmReq: null });
          settle(answer);
        },
      };
      set({ confirmReq: open });
    }),
  pushHostKey: (payload) => set({ hostKeys: [...get().hostKeys, payload] }),
  shiftHostKey: () => set({ hostKeys: get().hostKeys.slice(1) }),
  dropHostKey: (requestId) => {
    const hostKeys = get().hostKeys;
    if (hostKeys.some((h) => h.requestId === requestId)) set({ hostKeys: hostKeys.filter((h) => h.requestId !== requestId) });
  },
  toast: (kind, text) => {
    const id = ++toastCounter;
    set({ toasts: [...get().toasts, { id, kind, text }] });
    setTimeout(() => get().dismissToast(id), TOAST_MS[kind] ?? TOAST_MS.info);
  },
  dismissToast: (id) => {
    const toasts = get().toasts;
    if (toasts.some((t) => t.id === id)) set({ toasts: toasts.filter((t) => t.id !== id) });
  },
}));

/** Whether anything is drawn over the interface (embedded pages, which lie above it, step aside then). */
export function overlayShowing(s: Pick<UiState, "dialog" | "menu" | "promptReq" | "confirmReq" | "hostKeys" | "toasts">, vaultLocked = false): boolean {
  return vaultLocked || s.dialog !== null || s.menu !== null || s.promptReq !== null || s.confirmReq !== null || s.hostKeys.length > 0 || s.toasts.length > 0;
}
