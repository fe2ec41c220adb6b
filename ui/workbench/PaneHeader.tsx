// The header of a split pane: what the pane shows, a list to show another tab there, and the button
// that empties the pane (the tab stays open in the strip).
import { X } from "lucide-react";
import { useTabsStore } from "../state/tabsStore";
import { TabIcon } from "./TabIcon";

/** Empties a pane; when at most one pane still shows a tab, that tab becomes active in the single layout. */
export function closePane(index: number): void {
  const store = useTabsStore.getState();
  store.assignPane(index, null);
  const shown = useTabsStore.getState().panes.filter((p): p is string => p !== null);
  if (shown.length <= 1) {
    if (shown.length === 1) useTabsStore.setState({ activeId: shown[0] });
    useTabsStore.getState().setLayout("single");
  }
}

export function PaneHeader({ index, tabId }: { index: number; tabId: string | null }) {
  const tabs = useTabsStore((s) => s.tabs);
  const panes = useTabsStore((s) => s.panes);
  const tab = tabId === null ? null : tabs.find((t) => t.id === tabId) ?? null;
  return (
    <div className="pane-header" onPointerDown={(e) => e.stopPropagation()}>
      <TabIcon tab={tab} size={13} />
      {tab && tab.kind !== "tunnels" && <span className={"status-dot " + tab.status} />}
      <select
        title="Escolher o que este painel mostra"
        value={tabId ?? ""}
        onChange={(e) => useTabsStore.getState().assignPane(index, e.target.value || null)}
      >
        <option value="">— painel vazio —</option>
        {tabs.map((t) => (
          <option key={t.id} value={t.id}>
            {t.title + (panes.some((p, i) => p === t.id && i !== index) ? " (em outro painel)" : "")}
          </option>
        ))}
      </select>
      <span className="spacer" />
      <button type="button" className="icon-btn" title="Fechar este painel (a sessão continua aberta na aba)" onClick={() => closePane(index)}>
        <X size={14} />
      </button>
    </div>
  );
}
