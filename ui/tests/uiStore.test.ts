// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { overlayShowing, useUiStore } from "../state/uiStore";

const ui = () => useUiStore.getState();

describe("UiStore", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("toggles the view and closes the menu when a dialog opens", () => {
    ui().toggleView("connections");
    expect(ui().view).toBeNull();
    ui().toggleView("files");
    expect(ui().view).toBe("files");
    ui().openMenu(1, 2, [{ separator: true }]);
    ui().openDialog({ type: "about" });
    expect(ui().menu).toBeNull();
    expect(ui().dialog).toEqual({ type: "about" });
  });

  it("error toasts last 8 s, others 4 s; a toast closed by hand leaves the others alone", () => {
    ui().toast("error", "e");
    ui().toast("info", "i");
    ui().toast("success", "s");
    const [e, i, s] = ui().toasts.map((t) => t.id);
    expect(i).toBe(e + 1);
    expect(s).toBe(e + 2);
    ui().dismissToast(s);
    vi.advanceTimersByTime(3999);
    expect(ui().toasts.map((t) => t.text)).toEqual(["e", "i"]);
    vi.advanceTimersByTime(1);
    expect(ui().toasts.map((t) => t.text)).toEqual(["e"]);
    ui().toast("info", "late");
    vi.advanceTimersByTime(3999);
    expect(ui().toasts.map((t) => t.text)).toEqual(["e", "late"]);
    vi.advanceTimersByTime(1);
    expect(ui().toasts.map((t) => t.text)).toEqual([]);
  });

  it("prompt ids grow by one; a replaced prompt or confirm answers its caller as cancelled", async () => {
    const first = ui().prompt({ title: "a", message: "a" });
    const id1 = ui().promptReq!.id;
    const second = ui().prompt({ title: "b", message: "b" });
    expect(ui().promptReq!.id).toBe(id1 + 1);
    await expect(first).resolves.toBeNull();
    ui().promptReq!.resolve({ value: "", save: false });
    await expect(second).resolves.toEqual({ value: "", save: false });
    expect(ui().promptReq).toBeNull();

    const c1 = ui().confirm({ title: "x", message: "x" });
    const c2 = ui().confirm({ title: "y", message: "y" });
    await expect(c1).resolves.toBe(false);
    ui().confirmReq!.resolve(true);
    await expect(c2).resolves.toBe(true);
    expect(ui().confirmReq).toBeNull();
  });

  it("queues trust requests and counts every overlay, the lock screen included", () => {
    const s = () => overlayShowing(ui());
    expect(s()).toBe(false);
    expect(overlayShowing(ui(), true)).toBe(true);
    const req = { requestId: "r1", kind: "ssh" as const, host: "h", port: 22, algorithm: "a", fingerprint: "f", previous: null };
    ui().pushHostKey(req);
    ui().pushHostKey({ ...req, requestId: "r2" });
    expect(s()).toBe(true);
    ui().shiftHostKey();
    expect(ui().hostKeys.map((h) => h.requestId)).toEqual(["r2"]);
    ui().shiftHostKey();
    ui().pushHostKey(req);
    ui().pushHostKey({ ...req, requestId: "r2" });
    ui().pushHostKey({ ...req, requestId: "r3" });
    ui().dropHostKey("r2");
    ui().dropHostKey("unknown");
    expect(ui().hostKeys.map((h) => h.requestId)).toEqual(["r1", "r3"]);
    ui().dropHostKey("r1");
    ui().dropHostKey("r3");
    expect(s()).toBe(false);
    ui().toast("info", "t");
    expect(s()).toBe(true);
    vi.advanceTimersByTime(4000);
    expect(s()).toBe(false);
  });
});
