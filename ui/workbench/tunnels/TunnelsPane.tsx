// The tunnels tab's pane: a plain pane holding the tunnels manager.
import { PaneRoot, registerPane, type PaneProps } from "../../panes/registry";
import type { TunnelsTab } from "../../state/tabsStore";
import { TunnelsManager } from "./TunnelsManager";

export function TunnelsPane({ tab, slot }: PaneProps<TunnelsTab>) {
  return (
    <PaneRoot tab={tab} slot={slot}>
      <TunnelsManager />
    </PaneRoot>
  );
}

registerPane("tunnels", TunnelsPane);
