// The menu bar: the brand, the menus, settings, and the lock button.
import type { MouseEvent } from "react";
import { Lock, Settings, SquareTerminal } from "lucide-react";
import { useUiStore, type MenuItem } from "../state/uiStore";
import { useVaultStore } from "../state/vaultStore";
import { helpMenuItems, projectBarMenuItems, sessionMenuItems, tunnelsMenuItems, viewMenuItems } from "./topBarMenus";

/** Opens a menu under the pressed button: at its left edge, 2 pixels below it. */
function openUnder(e: MouseEvent<HTMLElement>, items: () => MenuItem[]): void {
  const r = e.currentTarget.getBoundingClientRect();
  useUiStore.getState().openMenu(r.left, r.bottom + 2, items());
}

function MenuButton({ label, items }: { label: string; items: () => MenuItem[] }) {
  return (
    <button type="button" className="menu-btn" onClick={(e) => openUnder(e, items)}>
      {label}
    </button>
  );
}

export function TopBar() {
  return (
    <header className="top-bar">
      <span className="brand">
        <SquareTerminal size={16} />
        Skarvel
      </span>
      <MenuButton label="Sessão" items={sessionMenuItems} />
      <MenuButton label="Túneis" items={tunnelsMenuItems} />
      <MenuButton label="Projeto" items={projectBarMenuItems} />
      <button type="button" className="menu-btn" onClick={() => useUiStore.getState().openDialog({ type: "settings" })}>
        <Settings size={14} /> Configurações
      </button>
      <MenuButton label="Exibir" items={viewMenuItems} />
      <MenuButton label="Ajuda" items={helpMenuItems} />
      <span className="spacer" />
      <button type="button" className="menu-btn" title="Bloquear cofre" onClick={() => void useVaultStore.getState().lock()}>
        <Lock size={14} /> Bloquear
      </button>
    </header>
  );
}
