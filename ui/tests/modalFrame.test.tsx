import { describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { fireEvent, render, screen } from "@testing-library/react";
import { DialogTabs, Field, ModalFrame } from "../dialogs/ModalFrame";
import { DialogRouter, registerDialog } from "../dialogs/DialogRouter";
import { useUiStore } from "../state/uiStore";

describe("ModalFrame", () => {
  it("draws the backdrop, a labelled dialog of the given width, header, body and footer", () => {
    render(<ModalFrame title="Sobre" onClose={() => {}} width={600} footer={<button>OK</button>}>corpo</ModalFrame>);
    const d = screen.getByRole("dialog", { name: "Sobre" });
    expect(d.style.width).toBe("600px");
    expect(d.parentElement!.className).toBe("modal-backdrop");
    expect(d.querySelector(".modal-header")!.textContent).toBe("Sobre");
    expect(screen.getByTitle("Fechar").className).toBe("icon-btn");
    expect(d.querySelector(".modal-body")!.textContent).toBe("corpo");
    expect(d.querySelector(".modal-footer")!.textContent).toBe("OK");
  });

  it("has no footer without footer content and defaults to 560 px", () => {
    render(<ModalFrame title="T" onClose={() => {}} />);
    expect(screen.getByRole("dialog").style.width).toBe("560px");
    expect(document.querySelector(".modal-footer")).toBeNull();
  });

  it("closes on the close button, a press on the backdrop and Escape (also from a text field), not on a drag out of the box", () => {
    const onClose = vi.fn();
    render(<ModalFrame title="T" onClose={onClose}><input aria-label="campo" /></ModalFrame>);
    const box = screen.getByRole("dialog");
    fireEvent.mouseDown(box);
    fireEvent.mouseUp(document.querySelector(".modal-backdrop")!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector(".modal-backdrop")!);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByTitle("Fechar"));
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.keyDown(screen.getByLabelText("campo"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it("one Escape closes every frame shown; the listener goes with the frame", () => {
    const a = vi.fn();
    const b = vi.fn();
    const { unmount } = render(<><ModalFrame title="A" onClose={a} /><ModalFrame title="B" onClose={b} /></>);
    fireEvent.keyDown(window, { key: "Escape" });
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([1, 1]);
    unmount();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(a).toHaveBeenCalledTimes(1);
  });

  it("limits the body to the window height less 170 px", () => {
    Object.defineProperty(window, "innerHeight", { configurable: true, value: 700 });
    render(<ModalFrame title="T" onClose={() => {}} height={600} />);
    expect((document.querySelector(".modal-body") as HTMLElement).style.height).toBe("530px");
  });
});

describe("Field, DialogTabs and the router", () => {
  it("tab buttons never submit the form; the current one is active", () => {
    const submit = vi.fn((e: any) => e.preventDefault());
    const change = vi.fn();
    render(
      <form onSubmit={submit}>
        <DialogTabs tabs={[{ id: "general", label: "Geral" }, { id: "auth", label: "Autenticação" }]} value="general" onChange={change} />
        <Field label="Host" hint="ex.: 10.0.0.1"><input /></Field>
      </form>,
    );
    fireEvent.click(screen.getByText("Autenticação"));
    expect(change).toHaveBeenCalledWith("auth");
    expect(submit).not.toHaveBeenCalled();
    expect(screen.getByText("Geral").className).toBe("active");
    expect(document.querySelector("label.field > .field-label")!.textContent).toBe("Host");
    expect(document.querySelector(".field-hint")!.textContent).toBe("ex.: 10.0.0.1");
  });

  it("a field of several controls is a labelled group: its caption and the gaps between them press none of them", () => {
    const first = vi.fn();
    const ticked = vi.fn();
    render(
      <>
        <Field label="Ícone e cor" group>
          <div data-testid="grid"><button type="button" onClick={first}>pasta</button><button type="button">servidor</button></div>
        </Field>
        <Field label="Projetos" group>
          <label className="check"><input type="checkbox" onChange={ticked} />Infraestrutura</label>
        </Field>
      </>,
    );
    fireEvent.click(screen.getByText("Ícone e cor"));
    fireEvent.click(screen.getByTestId("grid"));
    fireEvent.click(screen.getByText("Projetos"));
    expect(first).not.toHaveBeenCalled();
    expect(ticked).not.toHaveBeenCalled();
    expect(screen.getByRole("group", { name: "Ícone e cor" }).className).toBe("field");
    expect(screen.getByRole("group", { name: "Projetos" }).querySelector(".field-label")!.textContent).toBe("Projetos");
  });

  it("shows the registered dialog of the request with its parameters, nothing for other types", () => {
    registerDialog("folder", (p) => <div data-testid="folder">{p.projectId}/{String(p.parentId)}</div>);
    const { rerender } = render(<DialogRouter />);
    useUiStore.getState().openDialog({ type: "folder", projectId: "p", parentId: null });
    rerender(<DialogRouter />);
    expect(screen.getByTestId("folder").textContent).toBe("p/null");
    useUiStore.setState({ dialog: { type: "bogus" } as any });
    rerender(<DialogRouter />);
    expect(screen.queryByTestId("folder")).toBeNull();
  });

  it("a new request of the same type starts a fresh dialog", () => {
    registerDialog("export", () => {
      const [n, setN] = useState(0);
      return <button onClick={() => setN(n + 1)}>{n}</button>;
    });
    const { rerender } = render(<DialogRouter />);
    useUiStore.getState().openDialog({ type: "export" });
    rerender(<DialogRouter />);
    fireEvent.click(screen.getByRole("button", { name: "0" }));
    expect(screen.getByRole("button", { name: "1" })).toBeTruthy();
    useUiStore.getState().openDialog({ type: "export" });
    rerender(<DialogRouter />);
    expect(screen.getByRole("button", { name: "0" })).toBeTruthy();
  });
});
