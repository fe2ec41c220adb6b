// The terminal widget of each terminal tab, by tab id: how export, snapshot and the menus find it.
import type { Terminal } from "@xterm/xterm";

const widgets = new Map<string, Terminal>();

export const TerminalRegistry = {
  register(tabId: string, widget: Terminal): void {
    widgets.set(tabId, widget);
  },
  unregister(tabId: string): void {
    widgets.delete(tabId);
  },
  get(tabId: string): Terminal | undefined {
    return widgets.get(tabId);
  },
};
