import { FolderSync, Globe, Monitor, SquareTerminal, Waypoints } from "lucide-react";
import type { Tab } from "../state/tabsStore";

/** The icon of a tab's kind; the terminal icon for a terminal tab or for no tab at all. */
export function TabIcon({ tab, size = 14 }: { tab: Tab | null | undefined; size?: number }) {
  switch (tab?.kind) {
    case "tunnels": return <Waypoints size={size} />;
    case "files": return <FolderSync size={size} />;
    case "rdp": return <Monitor size={size} />;
    case "web": return <Globe size={size} />;
    default: return <SquareTerminal size={size} />;
  }
}
