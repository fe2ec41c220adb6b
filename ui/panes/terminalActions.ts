// What the tab menu and the View menu ask of a terminal tab: its whole output copied or saved, and a
// snapshot image. The terminal pane provides them (provideTerminalActions) when it loads; until
// then the entries do nothing.

export interface TerminalActions {
  copyOutput(tabId: string): void | Promise<void>;
  saveOutput(tabId: string, title: string): void | Promise<void>;
  snapshot(tabId: string): void | Promise<void>;
}

let provided: TerminalActions | null = null;

export function provideTerminalActions(actions: TerminalActions | null): void {
  provided = actions;
}

export function copyTerminalOutput(tabId: string): void {
  void provided?.copyOutput(tabId);
}

export function saveTerminalOutput(tabId: string, title: string): void {
  void provided?.saveOutput(tabId, title);
}

export function snapshotTerminal(tabId: string): void {
  void provided?.snapshot(tabId);
}
