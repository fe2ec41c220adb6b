import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { RdpPane } from "../panes/RdpPane";
import type { PaneSlot } from "../panes/registry";
import { useTabsStore, type ConnectionTab } from "../state/tabsStore";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";
import { treeWorkspace } from "./workbenchFixtures";

const u16 = (n: number) => [n & 0xff, n >> 8];
const control = (event: object) => new Uint8Array([1, ...new TextEncoder().encode(JSON.stringify(event))]);
const rect = (x: number, y: number, w: number, h: number, bytes = w * h * 4) =>
  new Uint8Array([2, ...[x, y, w, h].flatMap(u16), ...new Array(bytes).fill(7)]);

const shown: PaneSlot = { visible: true, focused: true, paneIndex: null };

function Harness({ id, slot }: { id: string; slot: PaneSlot }) {
  const tab = useTabsStore((s) => s.tabs.find((t) => t.id === id)) as ConnectionTab | undefined;
  return tab ? <RdpPane tab={tab} slot={slot} /> : null;
}

let drawn: { x: number; y: number; w: number; h: number }[] = [];
beforeEach(() => {
  drawn = [];
  vi.stubGlobal("ImageData", class {
    constructor(public data: Uint8ClampedArray, public width: number, public height: number) {}
  });
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => ({
    putImageData: (img: { width: number; height: number }, x: number, y: number) => drawn.push({ x, y, w: img.width, h: img.height }),
  }) as unknown as CanvasRenderingContext2D);
  vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:image/png;base64,UE5H");
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const tabOf = () => useTabsStore.getState().tabs[0] as ConnectionTab;
const wait = (ms: number) => act(() => new Promise<void>((r) => setTimeout(r, ms)));

async function open(patch: Partial<ConnectionTab> = {}, doc: unknown = treeWorkspace()) {
  useTabsStore.setState({ tabs: [{ kind: "rdp", id: "t1", connectionId: "r", title: "desk", status: "connecting", attempt: 0, ...patch }], activeId: "t1" });
  const core = installFakeCore();
  core.disk = doc;
  core.on("rdp_open", () => null).on("rdp_input", () => null).on("rdp_close", () => null).on("save_binary_file", () => null);
  await useWorkspaceStore.getState().load();
  let container!: HTMLElement;
  await act(async () => {
    container = render(<Harness id="t1" slot={shown} />).container;
    await flush();
  });
  return { core, container };
}

/** The channel of the n-th rdp_open call (first = 0). */
const channelOf = (core: FakeCore, n = 0) => core.named("rdp_open")[n].args.onEvent.__channel as number;
const sentInputs = (core: FakeCore) => core.named("rdp_input").flatMap((c) => c.args.events);

async function connect(core: FakeCore, n = 0) {
  await act(async () => core.send(channelOf(core, n), control({ type: "connected", width: 800, height: 600 })));
}

describe("the remote-desktop pane", () => {
  it("opens a session with the pane's desktop size and shows it connecting", async () => {
    const { core, container } = await open();
    const [call] = core.named("rdp_open");
    expect(call.args.args).toMatchObject({ connectionId: "r", rdp: { host: "dc", port: 3389 }, width: 200, height: 200, secret: null });
    expect(call.args.args.sessionId).toMatch(/^[0-9a-f-]{36}$/);
    expect(tabOf()).toMatchObject({ status: "connecting", sessionId: undefined });
    expect(container.querySelector(".pane-message")!.textContent).toBe("Conectando a dc:3389…");
    expect(container.querySelector(".rdp-tools")).toBeNull();
  });

  it("connects, draws rectangles of the right size only, and ends with the session's reason", async () => {
    const { core, container } = await open();
    await connect(core);
    const canvas = container.querySelector("canvas")!;
    expect([canvas.width, canvas.height]).toEqual([800, 600]);
    expect(tabOf()).toMatchObject({ status: "connected", sessionId: core.named("rdp_open")[0].args.args.sessionId });
    expect(container.querySelector(".pane-message")).toBeNull();
    expect(canvas.style.display).toBe("");
    expect([...container.querySelectorAll(".rdp-tools .icon-btn")].map((b) => b.getAttribute("title"))).toEqual([
      "Enviar Ctrl+Alt+Del", "Digitar o texto da área de transferência", "Tamanho real (sem escala)",
      "Snapshot: salvar imagem PNG da área de trabalho",
    ]);

    const ch = channelOf(core);
    await act(async () => {
      core.send(ch, rect(10, 20, 2, 2));
      core.send(ch, rect(0, 0, 2, 2, 15));
      core.send(ch, new Uint8Array(0));
      core.send(ch, control({ type: "pointerHidden" }));
    });
    expect(drawn).toEqual([{ x: 10, y: 20, w: 2, h: 2 }]);
    expect(canvas.style.cursor).toBe("none");

    await act(async () => core.send(ch, control({ type: "closed", reason: "conexão perdida: reset", error: true })));
    expect(tabOf()).toMatchObject({ status: "error", error: "conexão perdida: reset", sessionId: undefined });
    expect(container.querySelector(".pane-message .form-error")!.textContent).toBe("conexão perdida: reset");
  });

  it("shows the session's pointer image as the canvas's cursor, its hot spot kept on the image", async () => {
    const { core, container } = await open();
    await connect(core);
    const canvas = container.querySelector("canvas")!;
    const pointer = (w: number, h: number, hx: number, hy: number, bytes = w * h * 4) =>
      new Uint8Array([3, ...[w, h, hx, hy].flatMap(u16), ...new Array(bytes).fill(255)]);
    await act(async () => core.send(channelOf(core), pointer(2, 2, 5, 1)));
    expect(canvas.style.cursor).toMatch(/^url\("?data:image\/png;base64,UE5H"?\) 1 1, default$/);
    await act(async () => core.send(channelOf(core), pointer(2, 2, 0, 0, 3)));
    expect(canvas.style.cursor).toMatch(/ 1 1, default$/);
    await act(async () => core.send(channelOf(core), control({ type: "pointerDefault" })));
    expect(canvas.style.cursor).toBe("default");
  });

  it.each<[string, object, string, boolean]>([
    ["the server's end without a reason", { type: "closed", reason: null, error: false }, "Sessão encerrada.", false],
    ["the server's end with its text", { type: "closed", reason: "logoff", error: false }, "logoff", false],
  ])("shows %s", async (_name, event, text, isError) => {
    const { core, container } = await open();
    await connect(core);
    await act(async () => core.send(channelOf(core), control(event)));
    const p = container.querySelector(".pane-message p")!;
    expect([p.textContent, p.classList.contains("form-error"), tabOf().status]).toEqual([text, isError, "closed"]);
  });

  it("reconnects with \"Conectar de novo\" in a new session and ignores the old one", async () => {
    const { core, container } = await open();
    await connect(core);
    const first = core.named("rdp_open")[0].args.args.sessionId;
    await act(async () => core.send(channelOf(core), control({ type: "closed", reason: "tempo esgotado", error: true })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Conectar de novo" })));
    expect(tabOf().attempt).toBe(1);
    expect(core.named("rdp_close").map((c) => c.args.sessionId)).toEqual([first]);
    const second = core.named("rdp_open")[1].args.args.sessionId;
    expect(second).not.toBe(first);

    // The old channel's messages change nothing.
    drawn = [];
    await act(async () => {
      core.send(channelOf(core, 0), control({ type: "connected", width: 640, height: 480 }));
      core.send(channelOf(core, 0), rect(0, 0, 1, 1));
    });
    expect(tabOf().status).toBe("connecting");
    expect(drawn).toEqual([]);
    await connect(core, 1);
    expect(container.querySelector("canvas")!.width).toBe(800);
    expect(tabOf().sessionId).toBe(second);
  });

  it("closes the session when the tab goes away", async () => {
    const { core } = await open();
    await connect(core);
    await act(async () => useTabsStore.setState({ tabs: [] }));
    expect(core.named("rdp_close")).toHaveLength(1);
  });

  it.each<[string, Partial<ConnectionTab>, string]>([
    ["a connection that is gone", { connectionId: "nope" }, "Conexão não encontrada"],
    ["a connection without RDP settings", { connectionId: "w" }, "Conexão não encontrada"],
  ])("reports %s", async (_name, patch, text) => {
    const { core, container } = await open(patch);
    expect(core.named("rdp_open")).toHaveLength(0);
    expect(tabOf()).toMatchObject({ status: "error", error: text });
    expect(container.querySelector(".form-error")!.textContent).toBe(text);
  });

  it("shows the core's text when the open fails", async () => {
    const { core, container } = await open();
    core.on("rdp_open", () => {
      throw "informe o host";
    });
    await act(async () => useTabsStore.getState().updateTab("t1", { attempt: 1 }));
    expect(tabOf()).toMatchObject({ status: "error", error: "informe o host" });
    expect(container.querySelector(".form-error")!.textContent).toBe("informe o host");
  });

  it("passes the tab's typed password inline", async () => {
    const { core } = await open({ secret: { password: "s3cr3t" } });
    await act(async () => useTabsStore.getState().updateTab("t1", { attempt: 1 }));
    expect(core.named("rdp_open")[1].args.args.secret).toEqual({ password: "s3cr3t" });
  });
});

describe("the remote-desktop pane's input", () => {
  async function live() {
    const r = await open();
    await connect(r.core);
    const host = r.container.querySelector(".rdp-host") as HTMLElement;
    await wait(30); // the host takes the focus on the next frame
    const ch = channelOf(r.core);
    r.core.calls.length = 0;
    return { ...r, host, ch };
  }

  it("sends one sync before the first key after focus, never F11, and releases all on blur", async () => {
    const { core, host } = await live();
    expect(document.activeElement).toBe(host);
    fireEvent.keyDown(host, { code: "KeyA", key: "a" });
    fireEvent.keyUp(host, { code: "KeyA", key: "a" });
    fireEvent.keyDown(host, { code: "F11", key: "F11" });
    fireEvent.keyUp(host, { code: "F11", key: "F11" });
    fireEvent.keyDown(host, { code: "", key: "ç" });
    fireEvent.keyDown(host, { code: "Pause", key: "Pause" });
    await wait(20);
    expect(sentInputs(core)).toEqual([
      { type: "sync", caps: false, num: false, scroll: false },
      { type: "key", code: 30, ext: false, down: true },
      { type: "key", code: 30, ext: false, down: false },
      { type: "unicode", ch: 0xe7, down: true },
    ]);
    core.calls.length = 0;
    await act(async () => host.blur());
    await act(async () => host.focus());
    fireEvent.keyDown(host, { code: "ArrowUp", key: "ArrowUp" });
    await wait(20);
    expect(sentInputs(core)).toEqual([
      { type: "releaseAll" },
      { type: "sync", caps: false, num: false, scroll: false },
      { type: "key", code: 72, ext: true, down: true },
    ]);
  });

  it("sends Ctrl+Alt+Del from the tool strip as six keys in one batch", async () => {
    const { core } = await live();
    fireEvent.click(screen.getByTitle("Enviar Ctrl+Alt+Del"));
    await wait(20);
    expect(core.named("rdp_input")).toHaveLength(1);
    expect(sentInputs(core).filter((e) => e.type === "key").map((e) => [e.code, e.down])).toEqual([
      [29, true], [56, true], [83, true], [83, false], [56, false], [29, false],
    ]);
  });

  it("types the clipboard's text, or says it is empty", async () => {
    const { core } = await live();
    core.on("op:clipboard.readText", () => "");
    await act(async () => fireEvent.click(screen.getByTitle("Digitar o texto da área de transferência")));
    expect(useUiStore.getState().toasts.map((t) => [t.kind, t.text])).toEqual([["info", "A área de transferência está vazia."]]);
    core.on("op:clipboard.readText", () => "o\r\n");
    await act(async () => fireEvent.click(screen.getByTitle("Digitar o texto da área de transferência")));
    await wait(20);
    expect(sentInputs(core).filter((e) => e.type !== "releaseAll" && e.type !== "sync")).toEqual([
      { type: "unicode", ch: 111, down: true }, { type: "unicode", ch: 111, down: false },
      { type: "key", code: 28, ext: false, down: true }, { type: "key", code: 28, ext: false, down: false },
    ]);
  });

  it("maps the mouse and the wheel onto the desktop and keeps the browser's menu away", async () => {
    const { core, container } = await live();
    const canvas = container.querySelector("canvas")!;
    vi.spyOn(canvas, "getBoundingClientRect").mockReturnValue({ left: 0, top: 100, width: 400, height: 300, right: 400, bottom: 400, x: 0, y: 100, toJSON: () => ({}) });
    fireEvent.pointerMove(canvas, { clientX: 10, clientY: 110 });
    fireEvent.pointerMove(canvas, { clientX: 200, clientY: 250 });
    fireEvent.pointerDown(canvas, { clientX: 200, clientY: 250, button: 2 });
    fireEvent.pointerUp(canvas, { clientX: 200, clientY: 250, button: 2 });
    fireEvent.wheel(canvas, { clientX: 0, clientY: 100, deltaY: 100, deltaX: -100, deltaMode: 0 });
    const menu = fireEvent.contextMenu(canvas);
    await wait(20);
    expect(menu).toBe(false);
    expect(sentInputs(core).filter((e) => e.type !== "sync" && e.type !== "releaseAll")).toEqual([
      { type: "move", x: 400, y: 300 },
      { type: "button", x: 400, y: 300, button: 2, down: true },
      { type: "button", x: 400, y: 300, button: 2, down: false },
      { type: "wheel", x: 0, y: 0, delta: -120, horizontal: false },
      { type: "wheel", x: 0, y: 0, delta: -120, horizontal: true },
    ]);
  });

  it("asks the desktop to follow the pane once it is still, only while fitted", async () => {
    const { core, host, ch } = await live();
    let size = { width: 1025, height: 701 };
    vi.spyOn(host, "getBoundingClientRect").mockImplementation(() => ({ ...size, left: 0, top: 0, right: 0, bottom: 0, x: 0, y: 0, toJSON: () => ({}) }));
    const resizes = () => sentInputs(core).filter((e) => e.type === "resize");
    // A new remote size restarts the observation, which checks 600 ms later.
    await act(async () => core.send(ch, control({ type: "resized", width: 800, height: 600 })));
    await wait(400);
    expect(resizes()).toEqual([]);
    await wait(300);
    expect(resizes()).toEqual([{ type: "resize", width: 1024, height: 700 }]);

    core.calls.length = 0;
    size = { width: 900, height: 650 };
    fireEvent.click(screen.getByTitle("Tamanho real (sem escala)"));
    await wait(700);
    expect(resizes()).toEqual([]);
    fireEvent.click(screen.getByTitle("Ajustar à aba"));
    await wait(700);
    expect(resizes()).toEqual([{ type: "resize", width: 900, height: 650 }]);
  });

  it("switches between the fitted and the actual size", async () => {
    const { container } = await live();
    const host = container.querySelector(".rdp-host")!;
    expect(host.className).toBe("rdp-host fit");
    fireEvent.click(screen.getByTitle("Tamanho real (sem escala)"));
    expect(host.className).toBe("rdp-host actual");
    fireEvent.click(screen.getByTitle("Ajustar à aba"));
    expect(host.className).toBe("rdp-host fit");
  });

  it("saves a snapshot into the default folder without asking when the settings say so", async () => {
    const doc = { ...treeWorkspace(), settings: { snapshot: { defaultDir: "/tmp/shots", alwaysUseDefault: true } } };
    const { core } = await open({ title: "srv: a/b" }, doc);
    await connect(core);
    await act(async () => fireEvent.click(screen.getByTitle("Snapshot: salvar imagem PNG da área de trabalho")));
    const [save] = core.named("save_binary_file");
    expect(save.args.path).toMatch(/^\/tmp\/shots\/srv_ a_b_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.png$/);
    expect(save.args.base64).toBe("UE5H");
    expect(core.ops).toEqual([]);
    expect(useUiStore.getState().toasts.map((t) => t.text)).toEqual(["Imagem salva: " + save.args.path]);
  });

  it("asks where to save otherwise, and a cancel saves nothing", async () => {
    const { core } = await live();
    core.on("op:dialog.save", () => null);
    await act(async () => fireEvent.click(screen.getByTitle("Snapshot: salvar imagem PNG da área de trabalho")));
    expect(core.ops.find((o) => o.name === "dialog.save")?.args).toMatchObject({
      title: "Salvar imagem da área de trabalho", filters: [{ name: "PNG", extensions: ["png"] }],
    });
    expect(core.named("save_binary_file")).toEqual([]);
  });
});
