// The pane area: every tab keeps its pane mounted, shown in the single layout when active, or in
// its pane of a split layout. Each pane comes from the registry of tab views.
import "../panes";
import "./tunnels/TunnelsPane";
import { paneView, type PaneSlot } from "../panes/registry";
import { useTabsStore, type TabsState } from "../state/tabsStore";
import { EmptyPane } from "./EmptyPane";
import { WelcomeScreen } from "./WelcomeScreen";

type Placement = Pick<TabsState, "layout" | "panes" | "focusedPane" | "activeId">;

export function slotOf(p: Placement, tabId: string): PaneSlot {
  if (p.layout === "single") {
    const active = p.activeId === tabId;
    return { visible: active, focused: active, paneIndex: null };
  }
  const i = p.panes.indexOf(tabId);
  if (i < 0) return { visible: false, focused: false, paneIndex: null };
  return { visible: true, focused: i === p.focusedPane, paneIndex: i };
}

export function PaneArea() {
  const tabs = useTabsStore((s) => s.tabs);
  const layout = useTabsStore((s) => s.layout);
  const panes = useTabsStore((s) => s.panes);
  const focusedPane = useTabsStore((s) => s.focusedPane);
  const activeId = useTabsStore((s) => s.activeId);
  const multiExec = useTabsStore((s) => s.multiExec);

  if (tabs.length === 0) return <WelcomeScreen />;
  const placement = { layout, panes, focusedPane, activeId };
  const split = layout !== "single";
  const className = ["tab-content", "layout-" + layout, multiExec && split && "multiexec"].filter(Boolean).join(" ");
  return (
    <div className={className}>
      {tabs.map((tab) => {
        const View = paneView(tab.kind);
        return <View key={tab.id} tab={tab} slot={slotOf(placement, tab.id)} />;
      })}
      {split && panes.map((id, i) => (id === null ? <EmptyPane key={"empty-" + i} index={i} /> : null))}
    </div>
  );
}
