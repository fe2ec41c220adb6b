import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { HostKeyPrompt, OverlayRoot, promptSelection } from "../workbench/Overlays";
import { useUiStore } from "../state/uiStore";
import type { HostKeyRequest } from "../state/core";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";

let core: FakeCore;
const ui = () => useUiStore.getState();
const req = (over: Partial<HostKeyRequest> = {}): HostKeyRequest => ({
  requestId: "r1", kind: "ssh", host: "srv", port: 22, algorithm: "ssh-ed25519", fingerprint: "SHA256:new", previous: null, ...over,
});
const dialog = () => screen.getByRole("dialog");

beforeEach(() => {
  core = installFakeCore();
});

describe("trust prompt", () => {
  it.each<[string, Partial<HostKeyRequest>, string, string, string, string | null]>([
    ["new ssh key", {}, "Host desconhecido", "Aceitar e salvar", "btn primary", null],
    ["changed ssh key", { previous: { algorithm: "a", fingerprint: "SHA256:old", addedAt: 1 } }, "ATENÇÃO: a chave do host mudou", "Aceitar nova chave", "btn danger", "Chave anterior"],
    ["changed rdp certificate", { kind: "rdp", algorithm: "X.509", previous: { algorithm: "X.509", fingerprint: "SHA256:old", addedAt: 1 } },
      "ATENÇÃO: o certificado RDP mudou", "Aceitar novo certificado", "btn danger", "Certificado anterior"],
    ["changed ftps certificate", { kind: "ftps", algorithm: "X.509", previous: { algorithm: "X.509", fingerprint: "SHA256:old", addedAt: 1 } },
      "ATENÇÃO: o certificado FTPS mudou", "Aceitar novo certificado", "btn danger", "Certificado anterior"],
    ["new ftps certificate", { kind: "ftps", algorithm: "X.509" }, "Certificado desconhecido (FTPS)", "Aceitar e salvar", "btn primary", null],
  ])("%s", (_n, over, title, accept, cls, previousLabel) => {
    ui().pushHostKey(req(over));
    render(<HostKeyPrompt />);
    expect(dialog().getAttribute("aria-label")).toBe(title);
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(accept).className).toBe(cls);
    expect(screen.getByText("srv:22")).toBeTruthy();
    expect(screen.getByText("SHA256:new")).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("Rejeitar");
    if (previousLabel) {
      expect(screen.getByText(previousLabel)).toBeTruthy();
      expect(screen.getByText("SHA256:old")).toBeTruthy();
      expect(document.querySelector(".hostkey.changed")).not.toBeNull();
    } else {
      expect(screen.queryByText("Chave anterior")).toBeNull();
      expect(document.querySelector(".hostkey.changed")).toBeNull();
    }
  });

  it("answers requests one after the other in arrival order", async () => {
    ui().pushHostKey(req());
    ui().pushHostKey(req({ requestId: "r2", host: "other" }));
    render(<HostKeyPrompt />);
    fireEvent.click(screen.getByText("Aceitar e salvar"));
    expect(screen.getByText("other:22")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(core.named("hostkey_respond").map((c) => c.args)).toEqual([
      { requestId: "r1", accept: true },
      { requestId: "r2", accept: false },
    ]);
    expect(ui().hostKeys).toEqual([]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a failed answer still leaves the queue", async () => {
    core.on("hostkey_respond", () => { throw "x"; });
    ui().pushHostKey(req());
    render(<HostKeyPrompt />);
    fireEvent.click(screen.getByText("Rejeitar"));
    await flush();
    expect(ui().hostKeys).toEqual([]);
  });
});

describe("prompt and confirmation", () => {
  it.each([
    ["archive.tar.gz", false, [0, 11]],
    [".bashrc", false, [0, 7]],
    ["README", false, [0, 6]],
    ["a.b", true, [0, 3]],
  ] as const)("selection of %j (secret %s)", (value, secret, range) => {
    expect(promptSelection(value, secret)).toEqual(range);
  });

  it("selects the name without its extension when the input takes the focus", () => {
    void ui().prompt({ title: "Renomear", message: "Novo nome", initial: "archive.tar.gz" });
    render(<OverlayRoot />);
    const input = screen.getByDisplayValue("archive.tar.gz") as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 11]);
  });

  it("answers the typed text untrimmed with the checkbox, null on Escape", async () => {
    const p = ui().prompt({ title: "Senha SSH", message: "Senha para a@h:22", secret: true, allowSave: true });
    render(<OverlayRoot />);
    const input = document.querySelector("input[type=password]") as HTMLInputElement;
    fireEvent.change(input, { target: { value: " pw " } });
    fireEvent.click(screen.getByLabelText("Salvar no cofre"));
    fireEvent.submit(document.getElementById("prompt-form")!);
    await expect(p).resolves.toEqual({ value: " pw ", save: true });

    let q!: Promise<unknown>;
    act(() => { q = ui().prompt({ title: "t", message: "m" }); });
    fireEvent.keyDown(window, { key: "Escape" });
    await expect(q).resolves.toBeNull();
  });

  it("confirm: danger style, own label, false on backdrop", async () => {
    const c = ui().confirm({ title: "Excluir", message: "Excluir \"db\"?", confirmLabel: "Excluir", danger: true });
    render(<OverlayRoot />);
    const button = screen.getAllByText("Excluir").find((e) => e.tagName === "BUTTON")!;
    expect(button.className).toBe("btn danger");
    expect(document.activeElement).toBe(button);
    fireEvent.mouseDown(document.querySelector(".modal-backdrop")!);
    await expect(c).resolves.toBe(false);
    let d!: Promise<boolean>;
    act(() => { d = ui().confirm({ title: "T", message: "M" }); });
    fireEvent.click(screen.getByText("Confirmar"));
    await expect(d).resolves.toBe(true);
  });
});

describe("context menu and toasts", () => {
  afterEach(() => vi.useRealTimers());

  it("keeps the menu 4 px inside the bottom-right corner; the top-left is not moved", () => {
    Object.defineProperty(HTMLElement.prototype, "offsetWidth", { configurable: true, get: () => 200 });
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", { configurable: true, get: () => 100 });
    try {
      const clicked = vi.fn();
      ui().openMenu(window.innerWidth - 10, window.innerHeight - 10, [{ label: "Abrir", onClick: clicked, shortcut: "Enter" }, { separator: true }, { label: "Off", onClick: clicked, disabled: true }]);
      render(<OverlayRoot />);
      const menu = document.querySelector(".context-menu") as HTMLElement;
      expect(menu.style.left).toBe(`${window.innerWidth - 204}px`);
      expect(menu.style.top).toBe(`${window.innerHeight - 104}px`);
      expect(document.querySelectorAll(".menu-sep")).toHaveLength(1);
      fireEvent.click(screen.getByText("Abrir"));
      expect(clicked).toHaveBeenCalledTimes(1);
      expect(ui().menu).toBeNull();
      act(() => ui().openMenu(5, 6, [{ label: "x", onClick: () => {} }]));
      expect((document.querySelector(".context-menu") as HTMLElement).style.left).toBe("5px");
      fireEvent.mouseDown(document.querySelector(".context-menu")!);
      expect(ui().menu).not.toBeNull();
      fireEvent.mouseDown(document.body);
      expect(ui().menu).toBeNull();
      act(() => ui().openMenu(5, 6, [{ label: "x", onClick: () => {} }]));
      fireEvent.keyDown(window, { key: "Escape" });
      expect(ui().menu).toBeNull();
      act(() => ui().openMenu(5, 6, [{ label: "x", onClick: () => {} }]));
      fireEvent.blur(window);
      expect(ui().menu).toBeNull();
    } finally {
      delete (HTMLElement.prototype as any).offsetWidth;
      delete (HTMLElement.prototype as any).offsetHeight;
    }
  });

  it("shows toasts in order with their kind; closing one removes only it", () => {
    vi.useFakeTimers();
    ui().toast("error", "falhou");
    ui().toast("success", "ok");
    render(<OverlayRoot />);
    const items = [...document.querySelectorAll(".toast")];
    expect(items.map((e) => [e.className, e.textContent])).toEqual([["toast error", "falhou"], ["toast success", "ok"]]);
    fireEvent.click(items[0].querySelector("button")!);
    expect(ui().toasts.map((t) => t.text)).toEqual(["ok"]);
    act(() => vi.advanceTimersByTime(4000));
    expect(document.querySelectorAll(".toast")).toHaveLength(0);
  });
});
