import { Megaphone } from "lucide-react";
import { isConnectionTab, useTabsStore, type TabsState } from "../state/tabsStore";

/** The terminals that receive what is typed: the panes showing a terminal tab with a session. */
export function multiExecCount(s: Pick<TabsState, "tabs" | "panes">): number {
  return s.panes.filter((id) => {
    const t = s.tabs.find((x) => x.id === id);
    return isConnectionTab(t) && t.kind === "terminal" && !!t.sessionId;
  }).length;
}

export function MultiExecBanner() {
  const shown = useTabsStore((s) => s.multiExec && s.layout !== "single");
  const count = useTabsStore(multiExecCount);
  if (!shown) return null;
  return (
    <div className="multiexec-bar" role="status">
      <Megaphone size={14} />
      <span>
        <b>MultiExec ativo</b> — o que você digitar vai para <b>{count}</b> terminal(is) ao mesmo tempo. Feche um painel para deixá-lo de fora.
      </span>
      <span className="spacer" />
      <button type="button" className="btn small-btn" onClick={() => useTabsStore.getState().toggleMultiExec()}>
        Desligar
      </button>
    </div>
  );
}
