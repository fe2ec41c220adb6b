// The icon bar at the left: the two sidebars, the tunnels tab and the settings.
import { Fragment } from "react";
import { Files, FolderTree, Settings, Waypoints, type LucideIcon } from "lucide-react";
import type { View } from "../state/uiStore";

export type ActivityId = View | "tunnels" | "settings";

const ITEMS: { id: ActivityId; tooltip: string; icon: LucideIcon }[] = [
  { id: "connections", tooltip: "Conexões", icon: Files },
  { id: "files", tooltip: "Arquivos (SFTP) da sessão ativa", icon: FolderTree },
  { id: "tunnels", tooltip: "Gerenciador de túneis", icon: Waypoints },
  { id: "settings", tooltip: "Configurações", icon: Settings },
];

export function ActivityBar({ view, onSelect }: { view: View | null; onSelect: (id: ActivityId) => void }) {
  return (
    <nav className="activity-bar">
      {ITEMS.map(({ id, tooltip, icon: Icon }, i) => (
        <Fragment key={id}>
          {i === ITEMS.length - 1 && <span className="spacer" />}
          <button type="button" className={"activity-item" + (view === id ? " active" : "")} title={tooltip} onClick={() => onSelect(id)}>
            <Icon size={24} strokeWidth={1.5} />
          </button>
        </Fragment>
      ))}
    </nav>
  );
}
