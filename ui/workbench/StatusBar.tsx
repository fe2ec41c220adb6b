// The status bar: the vault, the sessions connected, the tunnels running, and the version.
import { LockOpen, SquareTerminal, Waypoints } from "lucide-react";
import { APP_VERSION } from "../state/product";
import { isConnectionTab, useTabsStore } from "../state/tabsStore";
import { useTunnelsStore } from "../state/tunnelsStore";
import { useUiStore } from "../state/uiStore";

export function StatusBar() {
  const sessions = useTabsStore((s) => s.tabs.filter((t) => isConnectionTab(t) && t.status === "connected").length);
  const tunnels = useTunnelsStore((s) => Object.values(s.tunnels).filter((t) => t.status === "active").length);
  return (
    <footer className="status-bar">
      <span>
        <LockOpen size={12} /> Cofre desbloqueado
      </span>
      <span>
        <SquareTerminal size={12} /> {sessions} sessão(ões)
      </span>
      <button type="button" className="clickable" onClick={() => useTabsStore.getState().openTunnelsTab()}>
        <Waypoints size={12} /> {tunnels} túnel(is) ativo(s)
      </button>
      <span className="spacer" />
      <button type="button" className="clickable" onClick={() => useUiStore.getState().openDialog({ type: "about" })}>
        Skarvel {APP_VERSION}
      </button>
    </footer>
  );
}
