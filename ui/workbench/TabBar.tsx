// The tab strip: one tab per open connection (and the tunnels tab), the MultiExec switch and the
// split-layout chooser.
import { Check, Columns2, LayoutGrid, Megaphone, Rows2, Square, X, type LucideIcon } from "lucide-react";
import { PaneLayouts, type LayoutId } from "../state/paneLayouts";
import { isConnectionTab, useTabsStore, type Tab } from "../state/tabsStore";
import { useUiStore, type MenuItem } from "../state/uiStore";
import { startTabDrag, tabDragJustEnded } from "./tabDrag";
import { TabIcon } from "./TabIcon";
import { tabMenuItems } from "./tabMenu";

export const layoutIcons: Record<LayoutId, LucideIcon> = {
  single: Square,
  cols2: Columns2,
  rows2: Rows2,
  main3: LayoutGrid,
  grid4: LayoutGrid,
};

/** The split menu opens this far left of the split button's right edge. */
export const SPLIT_MENU_OFFSET = 240;

export function splitMenuItems(): MenuItem[] {
  const current = useTabsStore.getState().layout;
  return PaneLayouts.map((l) => {
    const Icon = l.id === current ? Check : layoutIcons[l.id];
    return { label: l.label, icon: <Icon size={14} />, onClick: () => useTabsStore.getState().setLayout(l.id) };
  });
}

function TabItem({ tab, active, inPane }: { tab: Tab; active: boolean; inPane: boolean }) {
  const connection = isConnectionTab(tab);
  const className = ["tab", active && "active", inPane && "in-pane"].filter(Boolean).join(" ");
  return (
    <div
      className={className}
      data-tab-id={tab.id}
      title={connection && tab.error ? tab.error : tab.title}
      onPointerDown={(e) => startTabDrag(e, tab.id)}
      onMouseDown={(e) => {
        if (e.button !== 1) return;
        e.preventDefault();
        useTabsStore.getState().closeTab(tab.id);
      }}
      onClick={() => {
        if (!tabDragJustEnded()) useTabsStore.getState().setActive(tab.id);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        useUiStore.getState().openMenu(e.clientX, e.clientY, tabMenuItems(tab));
      }}
    >
      <TabIcon tab={tab} size={14} />
      {connection && <span className={"status-dot " + tab.status} />}
      <span className="tab-title">{tab.title}</span>
      <button
        type="button"
        className="tab-close"
        onClick={(e) => {
          e.stopPropagation();
          useTabsStore.getState().closeTab(tab.id);
        }}
      >
        <X size={14} />
      </button>
    </div>
  );
}

export function TabBar() {
  const tabs = useTabsStore((s) => s.tabs);
  const activeId = useTabsStore((s) => s.activeId);
  const layout = useTabsStore((s) => s.layout);
  const panes = useTabsStore((s) => s.panes);
  const multiExec = useTabsStore((s) => s.multiExec);
  if (tabs.length === 0) return null;
  const split = layout !== "single";
  const LayoutIcon = layoutIcons[layout];
  return (
    <div className="tab-bar">
      <div className="tabs-scroll">
        {tabs.map((t) => (
          <TabItem key={t.id} tab={t} active={t.id === activeId} inPane={split && panes.includes(t.id)} />
        ))}
      </div>
      <button
        type="button"
        className={"icon-btn split-btn multiexec-btn" + (multiExec ? " on" : "")}
        title={multiExec ? "Desligar MultiExec" : "MultiExec: digitar em todos os terminais visíveis ao mesmo tempo"}
        onClick={() => useTabsStore.getState().toggleMultiExec()}
      >
        <Megaphone size={15} />
      </button>
      <button
        type="button"
        className={"icon-btn split-btn" + (split ? " on" : "")}
        title="Dividir a tela (até 4 terminais)"
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          useUiStore.getState().openMenu(r.right - SPLIT_MENU_OFFSET, r.bottom + 2, splitMenuItems());
        }}
      >
        <LayoutIcon size={14} />
      </button>
    </div>
  );
}
