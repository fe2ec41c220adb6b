// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fillPanes, layoutForCount, paneCount, PaneLayouts, type LayoutId } from "../state/paneLayouts";

describe("pane layouts", () => {
  it("count panes by layout and choose the layout for a count", () => {
    expect(PaneLayouts.map((l) => [l.id, paneCount(l.id)])).toEqual([["single", 1], ["cols2", 2], ["rows2", 2], ["main3", 3], ["grid4", 4]]);
    expect(paneCount("grid4")).toBe(4);
    expect(paneCount("bogus")).toBe(1);
    expect([0, 1, 2, 3, 4, 9].map(layoutForCount)).toEqual(["single", "single", "cols2", "main3", "grid4", "grid4"]);
  });

  it.each<[string, LayoutId, string | null, (string | null)[], string[], (string | null)[]]>([
    ["the active tab first, then the panes, then tab order", "main3", "c", ["b", null], ["a", "b", "c", "d"], ["c", "b", "a"]],
    ["each tab once", "grid4", "a", ["a", "a"], ["a", "b"], ["a", "b", null, null]],
    ["closed tabs left out", "cols2", "gone", ["old", null], ["a"], ["a", null]],
    ["no active tab", "rows2", null, [null], ["x", "y", "z"], ["x", "y"]],
    ["no tabs at all", "grid4", null, [null], [], [null, null, null, null]],
  ])("fillPanes: %s", (_name, layout, active, current, all, expected) => {
    expect(fillPanes(layout, active, current, all)).toEqual(expected);
  });
});
