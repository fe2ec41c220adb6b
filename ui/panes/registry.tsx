// The view of each kind of tab. A pane's file (panes/<Name>Pane.tsx) registers its component here
// and is loaded with the others by panes/index.ts; a kind without a pane shows the placeholder.
// The sidebar of the "files" view registers itself here the same way (registerSidebar, from a file
// that a pane file loads). Every pane's root is PaneRoot (or carries paneRootProps and, in a split
// layout, PaneHeader as its first child).
import type { ComponentType, CSSProperties, ReactNode, Ref } from "react";
import { useTabsStore, type ConnectionTab, type Tab, type TunnelsTab } from "../state/tabsStore";
import type { View } from "../state/uiStore";
import { PaneHeader } from "../workbench/PaneHeader";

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

/** A pane's root element with the pane header as its first child in a split layout: the whole pane
 * contract in one element. `className` is the pane's own class ("terminal-pane", ...). */
export function PaneRoot(props: { tab: Tab; slot: PaneSlot; className?: string; ref?: Ref<HTMLDivElement>; children?: ReactNode }) {
  const { tab, slot } = props;
  return (
    <div ref={props.ref} {...paneRootProps(tab, slot, props.className)} data-kind={tab.kind}>
      {slot.paneIndex !== null && <PaneHeader index={slot.paneIndex} tabId={tab.id} />}
      {props.children}
    </div>
  );
}

/** The pane of a kind whose view is not there yet: an empty pane. */
export function PlaceholderPane({ tab, slot }: PaneProps) {
  return <PaneRoot tab={tab} slot={slot} />;
}

export interface SidebarProps {
  width: number;
}

const sidebars: Partial<Record<View, ComponentType<SidebarProps>>> = {};

/** The sidebar shown for a view of the activity bar other than the project tree ("files"). */
export function registerSidebar(view: Exclude<View, "connections">, component: ComponentType<SidebarProps>): void {
  sidebars[view] = component;
}

export function sidebarView(view: View): ComponentType<SidebarProps> {
  return sidebars[view] ?? PlaceholderSidebar;
}

function PlaceholderSidebar({ width }: SidebarProps) {
  return <aside className="sidebar sftp" style={{ width }} />;
}
