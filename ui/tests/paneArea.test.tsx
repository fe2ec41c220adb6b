import { useEffect } from "react";
import { describe, expect, it } from "vitest";
import { act, render } from "@testing-library/react";
import { PaneArea, slotOf } from "../workbench/PaneArea";
import { registerPane, type PaneProps } from "../panes/registry";
import { useTabsStore, type ConnectionTab, type Tab } from "../state/tabsStore";

const term = (id: string): ConnectionTab => ({ kind: "terminal", id, connectionId: "c", title: id, status: "connected", attempt: 0 });
const tunnels: Tab = { kind: "tunnels", id: "tunnels", title: "Túneis" };

let mounts = 0;
function TerminalView({ tab, slot }: PaneProps<ConnectionTab>) {
  useEffect(() => void mounts++, []);
  return <div className="terminal-view" data-id={tab.id} data-slot={JSON.stringify(slot)} />;
}
registerPane("terminal", TerminalView);

const slots = (c: HTMLElement) =>
  Object.fromEntries([...c.querySelectorAll("[data-id]")].map((e) => [e.getAttribute("data-id"), JSON.parse(e.getAttribute("data-slot")!)]));

describe("slots of the tabs", () => {
  const single = { layout: "single" as const, panes: [null], focusedPane: 0, activeId: "b" };
  const split = { layout: "main3" as const, panes: ["a", null, "b"], focusedPane: 2, activeId: "b" };
  it.each([
    ["single, the active tab", single, "b", { visible: true, focused: true, paneIndex: null }],
    ["single, another tab", single, "a", { visible: false, focused: false, paneIndex: null }],
    ["split, the focused pane", split, "b", { visible: true, focused: true, paneIndex: 2 }],
    ["split, another pane", split, "a", { visible: true, focused: false, paneIndex: 0 }],
    ["split, a tab in no pane", split, "c", { visible: false, focused: false, paneIndex: null }],
  ])("%s", (_name, placement, id, slot) => {
    expect(slotOf(placement, id)).toEqual(slot);
  });
});

describe("the pane area", () => {
  it("shows the welcome screen while no tab is open", () => {
    const { container } = render(<PaneArea />);
    expect([...container.children].map((e) => e.className)).toEqual(["welcome"]);
  });

  it("gives every tab its view with its slot, and kinds without a view the placeholder", () => {
    useTabsStore.setState({ tabs: [term("a"), tunnels, term("b")], activeId: "b" });
    const { container } = render(<PaneArea />);
    const area = container.firstElementChild!;
    expect(area.className).toBe("tab-content layout-single");
    expect([...area.children].map((e) => e.getAttribute("data-id") ?? e.getAttribute("data-kind"))).toEqual(["a", "tunnels", "b"]);
    expect(slots(container)).toEqual({
      a: { visible: false, focused: false, paneIndex: null },
      b: { visible: true, focused: true, paneIndex: null },
    });
    const placeholder = area.querySelector('[data-kind="tunnels"]') as HTMLElement;
    expect([placeholder.className, placeholder.style.display]).toEqual(["pane", "none"]);
  });

  it("follows the split and MultiExec, and keeps every view mounted while tabs move between panes", () => {
    mounts = 0;
    useTabsStore.setState({ tabs: [term("a"), term("b"), term("c")], activeId: "a" });
    const { container } = render(<PaneArea />);
    act(() => useTabsStore.getState().setLayout("cols2"));
    act(() => useTabsStore.setState({ multiExec: true }));
    expect(container.firstElementChild!.className).toBe("tab-content layout-cols2 multiexec");
    expect(slots(container)).toEqual({
      a: { visible: true, focused: true, paneIndex: 0 },
      b: { visible: true, focused: false, paneIndex: 1 },
      c: { visible: false, focused: false, paneIndex: null },
    });
    act(() => useTabsStore.getState().setActive("c"));
    act(() => useTabsStore.getState().setLayout("single"));
    expect(container.firstElementChild!.className).toBe("tab-content layout-single");
    expect(slots(container).c).toEqual({ visible: true, focused: true, paneIndex: null });
    expect(mounts).toBe(3);
  });
});
