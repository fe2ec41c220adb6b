import { describe, expect, it } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import { paneRootProps, paneView, PlaceholderPane, registerPane, type PaneProps, type PaneSlot } from "../panes/registry";
import { useTabsStore, type ConnectionTab } from "../state/tabsStore";

const tab: ConnectionTab = { kind: "rdp", id: "r1", connectionId: "c", title: "desk", status: "connecting", attempt: 0 };

function RdpView({ tab, slot }: PaneProps<ConnectionTab>) {
  return <div data-testid="rdp">{tab.title}:{String(slot.paneIndex)}</div>;
}

describe("the registry of tab views", () => {
  it("gives each kind its registered view, and the placeholder to kinds without one", () => {
    registerPane("rdp", RdpView);
    expect(paneView("rdp")).toBe(RdpView);
    for (const kind of ["terminal", "files", "web", "tunnels"] as const) expect(paneView(kind)).toBe(PlaceholderPane);
  });

  it.each<[string, PaneSlot, string | undefined, string, Record<string, string>]>([
    ["single, shown", { visible: true, focused: true, paneIndex: null }, "rdp-pane", "pane rdp-pane", { display: "flex" }],
    ["single, hidden", { visible: false, focused: false, paneIndex: null }, undefined, "pane", { display: "none" }],
    ["split, focused", { visible: true, focused: true, paneIndex: 2 }, "web-pane", "pane web-pane split-pane pane-focused", { display: "flex", gridArea: "p2" }],
    ["split, not focused", { visible: true, focused: false, paneIndex: 0 }, undefined, "pane split-pane", { display: "flex", gridArea: "p0" }],
  ])("the pane root in %s", (_name, slot, own, className, style) => {
    const root = paneRootProps(tab, slot, own);
    expect(root.className).toBe(className);
    expect(root.style).toEqual(style);
  });

  it.each<[string, PaneSlot, boolean]>([
    ["a split pane that is not focused", { visible: true, focused: false, paneIndex: 1 }, true],
    ["the focused split pane", { visible: true, focused: true, paneIndex: 1 }, false],
    ["the single layout", { visible: true, focused: true, paneIndex: null }, false],
  ])("a press on %s activates its tab: %s", (_name, slot, activates) => {
    useTabsStore.setState({ tabs: [tab], layout: slot.paneIndex === null ? "single" : "cols2", panes: [null, "r1"], activeId: null });
    const { container } = render(<PlaceholderPane tab={tab} slot={slot} />);
    fireEvent.pointerDown(container.firstElementChild!);
    expect(useTabsStore.getState().activeId).toBe(activates ? "r1" : null);
  });
});
