// The terminal pane's attempts, input and keys, on the stand-in widget of tests/setup.ts.
import { act } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";

import { terminalWidgets as widgets } from "./fakeTerminalWidget";
import "../panes/TerminalPane";
import { PaneArea } from "../workbench/PaneArea";
import { useTabsStore, type ConnectionTab } from "../state/tabsStore";
import { TerminalRegistry } from "../panes/terminal/registry";
import { flush, type FakeCore } from "./fakeCore";
import { conn, renderOn, treeWorkspace } from "./workbenchFixtures";

const b64 = (t: string) => btoa(String.fromCharCode(...new TextEncoder().encode(t)));
const tabs = () => useTabsStore.getState().tabs as ConnectionTab[];

let core: FakeCore;

async function openPane(doc: unknown = treeWorkspace()) {
  const r = await renderOn(<PaneArea />, doc);
  core = r.core;
  return r;
}

/** Holds ssh_open: each call's channel, session id and a way to answer it. */
function holdOpens() {
  const opens: { sessionId: string; channel: number; args: any; ok: () => void; fail: (e: string) => void }[] = [];
  core.on("ssh_open", (a) => new Promise((ok, fail) => opens.push({ sessionId: a.args.sessionId, channel: a.onEvent.__channel, args: a.args, ok: () => ok(null), fail })));
  for (const c of ["ssh_write", "ssh_resize", "ssh_close", "terminal_ack"]) core.on(c, () => null);
  return opens;
}

async function newTab(id: string, connectionId = "c1"): Promise<void> {
  await act(async () => {
    useTabsStore.setState({
      tabs: [...useTabsStore.getState().tabs, { kind: "terminal", id, connectionId, title: id, status: "connecting", attempt: 0 }],
      activeId: id,
    });
    await flush();
  });
}

/** A pane on tab "t1" whose first session has opened. */
async function connectedPane() {
  await openPane();
  const opens = holdOpens();
  await newTab("t1");
  await act(async () => {
    opens[0].ok();
    await flush();
  });
  return opens;
}

beforeEach(() => {
  widgets.length = 0;
});

describe("the terminal pane's attempts", () => {
  it("writes the opening line, opens with the widget's size, and becomes connected with the session", async () => {
    await openPane();
    const opens = holdOpens();
    await newTab("t1");
    const w = widgets[0];
    expect(w.text).toBe("\r\n\x1b[90mConectando a ana@hc1:22…\x1b[0m\r\n");
    expect(opens[0].args).toMatchObject({ cols: 80, rows: 24, tunnels: [], secret: null, connection: { id: "c1" } });
    expect(tabs()[0].status).toBe("connecting");
    // Typing while connecting sends nothing.
    w.emit("data", "ls\r");
    await act(async () => {
      opens[0].ok();
      await flush();
    });
    expect(tabs()[0]).toMatchObject({ status: "connected", sessionId: opens[0].sessionId });
    expect(core.named("ssh_write")).toEqual([]);
    expect(core.named("ssh_resize").map((c) => c.args)).toEqual([{ sessionId: opens[0].sessionId, cols: 80, rows: 24 }]);
    w.emit("data", "é");
    expect(core.named("ssh_write").map((c) => c.args.data)).toEqual([[0xc3, 0xa9]]);
    w.emit("binary", "\xff\x00");
    expect(core.named("ssh_write")[1].args.data).toEqual([255, 0]);
    expect(TerminalRegistry.get("t1")).toBe(w);
  });

  it.each<[string, string | null, number | null, string]>([
    ["a reason", "canal fechado", 3, ": canal fechado"],
    ["code 0 and no reason", null, 0, " (código 0)"],
    ["neither", null, null, ""],
  ])("a session that ends with %s says so, and Enter starts a new attempt with a new id", async (_n, reason, code, detail) => {
    const opens = await connectedPane();
    await act(async () => core.send(opens[0].channel, { type: "data", data: b64("olá\r\n") }));
    await act(async () => core.send(opens[0].channel, { type: "closed", reason, code }));
    const w = widgets[0];
    expect(w.text).toContain("olá\r\n");
    expect(w.text.endsWith(`\r\n\x1b[33m[Sessão encerrada${detail}] Pressione Enter para reconectar.\x1b[0m\r\n`)).toBe(true);
    expect(tabs()[0]).toMatchObject({ status: "closed", sessionId: undefined, error: reason ?? undefined });
    w.emit("data", "x");
    await act(async () => {
      w.emit("data", "\r");
      await flush();
    });
    expect(opens).toHaveLength(2);
    expect(opens[1].sessionId).not.toBe(opens[0].sessionId);
    expect(widgets).toHaveLength(1);
  });

  it.each([
    ["a refused login", "autenticação recusada para ana@h", "Pressione Enter para digitar a senha de novo."],
    ["a time-out", "tempo esgotado ao conectar em h:22", "Pressione Enter para tentar de novo."],
  ])("a failure by %s shows the red line and its hint", async (_n, error, hint) => {
    await openPane();
    const opens = holdOpens();
    await newTab("t1");
    await act(async () => {
      opens[0].fail(error);
      await flush();
    });
    expect(widgets[0].text.endsWith(`\r\n\x1b[31mFalha: ${error}\x1b[0m\r\n\x1b[90m${hint}\x1b[0m\r\n`)).toBe(true);
    expect(tabs()[0]).toMatchObject({ status: "error", error });
  });

  it("a connection that is gone is an error with nothing written or opened", async () => {
    await openPane();
    const opens = holdOpens();
    await newTab("t1", "missing");
    expect(tabs()[0]).toMatchObject({ status: "error", error: "Conexão não encontrada" });
    expect(widgets[0].text).toBe("");
    expect(opens).toEqual([]);
  });

  it("a superseded attempt's late success closes its own session and changes nothing", async () => {
    await openPane();
    const opens = holdOpens();
    await newTab("t1");
    await act(async () => {
      useTabsStore.getState().updateTab("t1", { attempt: 1 });
      await flush();
    });
    await act(async () => {
      opens[0].ok();
      await flush();
    });
    expect(core.named("ssh_close").map((c) => c.args.sessionId)).toEqual([opens[0].sessionId]);
    expect(tabs()[0].status).toBe("connecting");
    // Its late output is still written.
    await act(async () => core.send(opens[0].channel, { type: "data", data: b64("tarde") }));
    expect(widgets[0].text).toContain("tarde");
  });

  it("reports the session's output the widget has drawn: at the first drawing, then every 32 KiB, in all", async () => {
    const opens = await connectedPane();
    const w = widgets[0];
    const acks = () => core.named("terminal_ack").map((c) => c.args);
    const id = opens[0].sessionId;
    const piece = (n: number) => b64("x".repeat(n));
    await act(async () => core.send(opens[0].channel, { type: "data", data: piece(100) }));
    expect(acks()).toEqual([]);  // written, not drawn yet
    w.draw();
    expect(acks()).toEqual([{ sessionId: id, bytes: 100 }]);
    for (const n of [20000, 12767, 1, 40000]) await act(async () => core.send(opens[0].channel, { type: "data", data: piece(n) }));
    w.draw();
    expect(acks()).toEqual([{ sessionId: id, bytes: 100 }, { sessionId: id, bytes: 32868 }, { sessionId: id, bytes: 72868 }]);
    // A new attempt counts its own session's output from nothing.
    await act(async () => core.send(opens[0].channel, { type: "closed", reason: null, code: 0 }));
    await act(async () => {
      w.emit("data", "\r");
      await flush();
    });
    await act(async () => core.send(opens[1].channel, { type: "data", data: piece(5) }));
    w.draw();
    expect(acks().at(-1)).toEqual({ sessionId: opens[1].sessionId, bytes: 5 });
  });

  it("a closing message before the open answers leaves the tab closed", async () => {
    await openPane();
    const opens = holdOpens();
    await newTab("t1");
    await act(async () => core.send(opens[0].channel, { type: "closed", reason: null, code: 1 }));
    await act(async () => {
      opens[0].ok();
      await flush();
    });
    expect(tabs()[0]).toMatchObject({ status: "closed", sessionId: undefined });
  });

  it("closing the tab while its session still opens (at a trust prompt) closes the opening at once, once", async () => {
    await openPane();
    const opens = holdOpens();
    await newTab("t1");
    await act(async () => useTabsStore.getState().closeTab("t1"));
    expect(core.named("ssh_close").map((c) => c.args.sessionId)).toEqual([opens[0].sessionId]);
    await act(async () => {
      opens[0].ok();
      await flush();
    });
    expect(core.named("ssh_close").map((c) => c.args.sessionId)).toEqual([opens[0].sessionId]);
  });

  it("closing the tab ends its session and disposes the widget", async () => {
    const opens = await connectedPane();
    await act(async () => useTabsStore.getState().closeTab("t1"));
    expect(core.named("ssh_close").map((c) => c.args.sessionId)).toEqual([opens[0].sessionId]);
    expect(widgets[0].disposed).toBe(true);
    expect(TerminalRegistry.get("t1")).toBeUndefined();
  });

  it("with MultiExec each keystroke goes once to every shown session; a pane whose session ended sends nothing", async () => {
    await openPane();
    const opens = holdOpens();
    for (const id of ["t1", "t2", "t3"]) await newTab(id);
    await act(async () => {
      for (const o of opens) o.ok();
      await flush();
    });
    await act(async () => {
      useTabsStore.getState().setLayout("main3");
      useTabsStore.setState({ multiExec: true });
    });
    widgets[1].emit("data", "a");
    expect(core.named("ssh_write").map((c) => c.args.sessionId).sort()).toEqual(opens.map((o) => o.sessionId).sort());
    await act(async () => core.send(opens[0].channel, { type: "closed", reason: null, code: 0 }));
    const before = core.named("ssh_write").length;
    widgets[0].emit("data", "b");
    expect(core.named("ssh_write")).toHaveLength(before);
  });

  it("an auto-start tunnel of the project goes with the SSH open", async () => {
    const doc = treeWorkspace();
    doc.projects[0].tunnels[0].startWithConnection = true;
    await openPane(doc);
    const opens = holdOpens();
    await newTab("t1", "c2");
    expect(opens[0].args.tunnels.map((t: { id: string }) => t.id)).toEqual(["t1"]);
  });

  it("a WSL shell opens with local_open and says Abrindo", async () => {
    const doc = treeWorkspace();
    doc.projects[1].nodes.push(conn("wsl1", "ubuntu", { protocol: "wsl", wsl: { distro: "Ubuntu" } }) as never);
    await openPane(doc);
    core.on("local_open", () => null);
    await newTab("t1", "wsl1");
    expect(widgets[0].text).toBe("\r\n\x1b[90mAbrindo WSL Ubuntu…\x1b[0m\r\n");
    expect(core.named("local_open")[0].args.args).toMatchObject({ cols: 80, rows: 24, connection: { id: "wsl1" } });
  });
});

describe("keys and mouse", () => {
  const key = (code: string, extra: Partial<KeyboardEvent> = {}) =>
    ({ type: "keydown", key: code.replace("Key", "").toLowerCase(), code, ctrlKey: true, shiftKey: true, preventDefault() {}, ...extra }) as KeyboardEvent;

  it("F11 and Ctrl+Shift+C/V/S never reach the widget; other keys do", async () => {
    await openPane();
    holdOpens();
    await newTab("t1");
    const h = widgets[0].keyHandler;
    expect(h({ type: "keydown", key: "F11", code: "F11" } as KeyboardEvent)).toBe(false);
    for (const c of ["KeyC", "KeyV", "KeyS"]) expect(h(key(c))).toBe(false);
    expect(h(key("KeyX"))).toBe(true);
    expect(h(key("KeyC", { shiftKey: false }))).toBe(true);
  });

  it.each([
    ["paste", "", ["do clipboard"], "clipboard.readText"],
    ["copyOrPaste", "seleção", [], "clipboard.writeText"],
    ["copyOrPaste", "", ["do clipboard"], "clipboard.readText"],
    ["none", "seleção", [], null],
  ])("right-click with %s and selection %j", async (rightClick, selection, pasted, op) => {
    const doc = treeWorkspace();
    (doc.settings as Record<string, unknown>).terminal = { rightClick, copyOnSelect: false };
    const { container } = await openPane(doc);
    holdOpens();
    core.on("op:clipboard.readText", () => "do clipboard");
    await newTab("t1");
    widgets[0].selection = selection;
    const host = container.querySelector(".terminal-host")!;
    const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    await act(async () => {
      host.dispatchEvent(ev);
      await flush();
    });
    expect(ev.defaultPrevented).toBe(true);
    expect(widgets[0].pasted).toEqual(pasted);
    expect(core.ops.map((o) => o.name)).toEqual(op ? [op] : []);
    if (op === "clipboard.writeText") expect(widgets[0].selection).toBe("");
  });
});
