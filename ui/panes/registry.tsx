// The view of each kind of tab. A pane's file (panes/<Name>Pane.tsx) registers its component here
// and is loaded with the others by panes/index.ts; a kind without a pane shows the placeholder.
import type { ComponentType, CSSProperties } from "react";
import { useTabsStore, type ConnectionTab, type Tab, type TunnelsTab } from "../state/tabsStore";

/** Where a tab's pane is shown: `paneIndex` is its pane in a split layout, null otherwise. */
export interface PaneSlot {
  visible: boolean;
  focused: boolean;
  paneIndex: number | null;
}

export type PaneKind = Tab["kind"];
export type TabOfKind<K extends PaneKind> = K extends "tunnels" ? TunnelsTab : ConnectionTab;

export interface PaneProps<T extends Tab = Tab> {
  tab: T;
  slot: PaneSlot;
}

const views: Partial<Record<PaneKind, ComponentType<PaneProps<any>>>> = {};

export function registerPane<K extends PaneKind>(kind: K, view: ComponentType<PaneProps<TabOfKind<K>>>): void {
  views[kind] = view;
}

export function paneView(kind: PaneKind): ComponentType<PaneProps> {
  return views[kind] ?? PlaceholderPane;
}

/** The root element of every pane: class "pane" (and the pane's own), "split-pane" and
 * "pane-focused" in a split layout, on the grid area of its pane; laid out only while visible (it
 * stays mounted, so its session survives); in a split layout a press on it focuses its tab. */
export function paneRootProps(tab: Tab, slot: PaneSlot, own?: string) {
  const split = slot.paneIndex !== null;
  const className = ["pane", own, split && "split-pane", split && slot.focused && "pane-focused"].filter(Boolean).join(" ");
  const style: CSSProperties = { display: slot.visible ? "flex" : "none" };
  if (split) style.gridArea = "p" + slot.paneIndex;
  const onPointerDown = () => {
    if (split && !slot.focused) useTabsStore.getState().setActive(tab.id);
  };
  return { className, style, onPointerDown };
}

/** The pane of a kind whose view is not there yet: an empty pane. */
export function PlaceholderPane({ tab, slot }: PaneProps) {
  return <div {...paneRootProps(tab, slot)} data-kind={tab.kind} />;
}
