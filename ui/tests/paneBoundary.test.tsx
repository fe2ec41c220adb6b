import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { withPaneBoundary } from "../panes/paneBoundary";
import type { PaneProps } from "../panes/registry";
import type { ConnectionTab } from "../state/tabsStore";

const tab = (id: string): ConnectionTab => ({ kind: "terminal", id, connectionId: "c", title: id, status: "connected", attempt: 0 });
const slot = { visible: true, focused: true, paneIndex: null };

describe("a pane's error boundary", () => {
  it("a view that throws shows its failure in its own pane; the panes beside it go on", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const Broken = withPaneBoundary((_: PaneProps<ConnectionTab>) => {
      throw new Error("opção inválida: fontSize");
    });
    const Fine = withPaneBoundary(({ tab }: PaneProps<ConnectionTab>) => <div>painel {tab.id}</div>);
    const { container } = render(
      <>
        <Broken tab={tab("a")} slot={slot} />
        <Fine tab={tab("b")} slot={slot} />
      </>,
    );
    expect(container.querySelector(".pane.failed-pane .form-error")?.textContent).toBe("Este painel falhou: opção inválida: fontSize");
    expect(screen.getByText("painel b")).toBeTruthy();
  });
});
