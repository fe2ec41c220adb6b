import { useTabsStore } from "../state/tabsStore";
import { PaneHeader } from "./PaneHeader";

/** A pane of a split layout that shows no tab; pressing it makes it the pane that receives the next tab. */
export function EmptyPane({ index }: { index: number }) {
  const focused = useTabsStore((s) => s.focusedPane === index);
  return (
    <div
      className={"pane split-pane empty-pane" + (focused ? " pane-focused" : "")}
      style={{ gridArea: "p" + index }}
      onPointerDown={() => useTabsStore.setState({ focusedPane: index })}
    >
      <PaneHeader index={index} tabId={null} />
      <div className="empty-pane-body">Escolha um terminal acima, clique numa aba ou abra uma conexão — ela aparece neste painel.</div>
    </div>
  );
}
