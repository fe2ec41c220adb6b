import { describe, expect, it } from "vitest";
import { render, renderHook, act } from "@testing-library/react";
import { NodeIcon, NodeIconKeys } from "../state/NodeIcon";
import { useOverlayShowing, useVaultStore } from "../state/vaultStore";
import { useUiStore } from "../state/uiStore";

const svgClass = (el: ReturnType<typeof render>["container"]) => el.querySelector("svg")?.getAttribute("class") ?? "";

describe("NodeIcon", () => {
  it("offers the 43 keys, aliases drawn by their lucide names", () => {
    expect(NodeIconKeys).toHaveLength(43);
    expect(svgClass(render(<NodeIcon icon="terminal" />).container)).toContain("lucide-square-terminal");
    expect(svgClass(render(<NodeIcon icon="key" />).container)).toContain("lucide-key-round");
    expect(svgClass(render(<NodeIcon icon="square-chevron" />).container)).toContain("lucide-square-chevron-right");
  });

  it("falls back to the given key, then to the server icon", () => {
    expect(svgClass(render(<NodeIcon icon="nope" fallback="briefcase" />).container)).toContain("lucide-briefcase");
    expect(svgClass(render(<NodeIcon icon="nope" />).container)).toContain("lucide-server");
    expect(svgClass(render(<NodeIcon icon="toString" />).container)).toContain("lucide-server");
  });

  it("draws an embedded image instead of the icon, and only plain colours", () => {
    const img = render(<NodeIcon image="data:image/png;base64,AAAA" size={20} />).container.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    expect(img.getAttribute("width")).toBe("20");
    expect(img.getAttribute("draggable")).toBe("false");
    const remote = render(<NodeIcon image="https://example.invalid/x.png" color="url(x)" />).container;
    expect(remote.querySelector("svg")!.getAttribute("stroke")).toBe("currentColor");
    expect(render(<NodeIcon color="#3794ff" />).container.querySelector("svg")!.getAttribute("stroke")).toBe("#3794ff");
    expect(render(<NodeIcon />).container.querySelector("svg")!.getAttribute("stroke-width")).toBe("1.75");
  });

  it.each([
    "https://example.invalid/x.png",
    "//example.invalid/x.png",
    "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
    "data:,plain",
    "data:application/octet-stream;base64,AAAA",
    "data:imagex/png;base64,AAAA",
    "javascript:alert(1)",
    "blob:https://example.invalid/1",
    " data:image/png;base64,AAAA",
  ])("never draws %j as an image, only the icon", (image) => {
    const c = render(<NodeIcon image={image} icon="database" />).container;
    expect(c.querySelector("img")).toBeNull();
    expect(svgClass(c)).toContain("lucide-database");
  });
});

describe("overlay rule", () => {
  it("counts the lock screen as an overlay", () => {
    const { result } = renderHook(() => useOverlayShowing());
    expect(result.current).toBe(false);
    act(() => useVaultStore.setState({ status: { exists: true, unlocked: false } }));
    expect(result.current).toBe(true);
    act(() => useVaultStore.setState({ status: { exists: true, unlocked: true } }));
    expect(result.current).toBe(false);
    act(() => useUiStore.getState().openDialog({ type: "settings" }));
    expect(result.current).toBe(true);
  });
});
