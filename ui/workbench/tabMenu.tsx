// The menu of a tab (right-click on it).
import { Camera, ClipboardCopy, Columns2, Copy, RotateCw, Save, X } from "lucide-react";
import { isConnectionTab, useTabsStore, type Tab } from "../state/tabsStore";
import type { MenuItem } from "../state/uiStore";
import { copyTerminalOutput, saveTerminalOutput, snapshotTerminal } from "../panes/terminalActions";

const I = 14;
const sep: MenuItem = { separator: true };

function closeAll(ids: string[]): void {
  for (const id of ids) useTabsStore.getState().closeTab(id);
}

export function tabMenuItems(tab: Tab): MenuItem[] {
  const s = useTabsStore.getState();
  const items: MenuItem[] = [];
  if (isConnectionTab(tab)) {
    items.push(
      {
        label: "Reconectar",
        icon: <RotateCw size={I} />,
        onClick: () => {
          const now = useTabsStore.getState().tabs.find((t) => t.id === tab.id);
          if (isConnectionTab(now)) useTabsStore.getState().updateTab(tab.id, { attempt: now.attempt + 1 });
        },
      },
      { label: "Duplicar sessão", icon: <Copy size={I} />, onClick: () => void useTabsStore.getState().openConnection(tab.connectionId, tab.adhoc) },
      sep,
    );
    if (tab.kind === "terminal") {
      items.push(
        { label: "Copiar toda a saída", icon: <ClipboardCopy size={I} />, onClick: () => copyTerminalOutput(tab.id) },
        { label: "Salvar saída em arquivo…", icon: <Save size={I} />, onClick: () => saveTerminalOutput(tab.id, tab.title) },
        { label: "Snapshot (imagem PNG)…", icon: <Camera size={I} />, shortcut: "Ctrl+Shift+S", onClick: () => snapshotTerminal(tab.id) },
        sep,
      );
    }
  }
  const inPane = s.layout !== "single" && s.panes.includes(tab.id);
  items.push(
    { label: "Abrir em painel ao lado", icon: <Columns2 size={I} />, disabled: inPane, onClick: () => useTabsStore.getState().openBeside(tab.id) },
    sep,
    { label: "Fechar", icon: <X size={I} />, onClick: () => useTabsStore.getState().closeTab(tab.id) },
    {
      label: "Fechar outras",
      onClick: () => closeAll(useTabsStore.getState().tabs.filter((t) => t.id !== tab.id).map((t) => t.id)),
    },
    { label: "Fechar todas", onClick: () => closeAll(useTabsStore.getState().tabs.map((t) => t.id)) },
  );
  return items;
}
