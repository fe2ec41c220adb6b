import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { WebPane } from "../panes/WebPane";
import { browserOpenable, tabTitleOf } from "../panes/web/page";
import type { PaneSlot } from "../panes/registry";
import { useTabsStore, type ConnectionTab } from "../state/tabsStore";
import { useTunnelsStore } from "../state/tunnelsStore";
import { useUiStore } from "../state/uiStore";
import { useVaultStore } from "../state/vaultStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { defaultSsh } from "../state/model";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";

describe("the tab title of a page", () => {
  const long = "a".repeat(70);
  it.each<[string, string, string]>([
    ["a short title stays", "Painel", "Painel"],
    ["a long title is cut to 60 units", long, "a".repeat(60)],
    ["60 units exactly stay", "b".repeat(60), "b".repeat(60)],
    ["a pair across the cut is left out whole", "c".repeat(59) + "😀tail", "c".repeat(59)],
    ["a pair just before the cut stays", "d".repeat(58) + "😀tail", "d".repeat(58) + "😀"],
  ])("%s", (_name, title, expected) => {
    expect(tabTitleOf(title)).toBe(expected);
  });

  it.each<[string, boolean]>([
    ["http://10.0.0.5:8080/", true], ["https://x/", true], ["ftp://x/", false], ["file:///etc/passwd", false],
    ["javascript:alert(1)", false], ["mailto:a@b", false], ["not a url", false],
  ])("the default browser may open %s: %s", (address, ok) => {
    expect(browserOpenable(address)).toBe(ok);
  });
});

const web = (extra: Record<string, unknown> = {}) => ({ url: "10.0.0.5:8080", ignoreCertErrors: false, ...extra });
const workspace = (webRecord = web()) => ({
  version: 1,
  projects: [{
    id: "p", name: "Infra",
    nodes: [
      { kind: "connection", id: "w", name: "painel", protocol: "web", web: webRecord },
      { kind: "connection", id: "s", name: "bastion", protocol: "ssh", ssh: { ...defaultSsh(), host: "b", username: "ana" } },
    ],
    tunnels: [{ id: "t1", name: "http", kind: "local", sshConnectionId: "s", bindHost: "127.0.0.1", bindPort: 18080, destHost: "x", destPort: 80, startWithConnection: false }],
  }],
  settings: {},
});

const shown: PaneSlot = { visible: true, focused: true, paneIndex: null };

function Harness({ slot }: { slot: PaneSlot }) {
  const tab = useTabsStore((s) => s.tabs.find((t) => t.id === "tab-1")) as ConnectionTab | undefined;
  return tab ? <WebPane tab={tab} slot={slot} /> : null;
}

const observers: (() => void)[] = [];
beforeEach(() => {
  observers.length = 0;
  vi.stubGlobal("ResizeObserver", class {
    constructor(private cb: () => void) {}
    observe() {
      observers.push(this.cb);
    }
    disconnect() {
      const i = observers.indexOf(this.cb);
      if (i >= 0) observers.splice(i, 1);
    }
  });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const r = this.classList.contains("web-area") ? { x: 328, y: 100, width: 900, height: 600 } : { x: 0, y: 0, width: 0, height: 0 };
    return { ...r, left: r.x, top: r.y, right: r.x + r.width, bottom: r.y + r.height, toJSON: () => ({}) } as DOMRect;
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const tabOf = () => useTabsStore.getState().tabs[0] as ConnectionTab;

async function open(opts: { doc?: unknown; slot?: PaneSlot; before?: (core: FakeCore) => void } = {}) {
  const core = installFakeCore();
  core.disk = opts.doc ?? workspace();
  for (const c of ["web_open", "web_bounds", "web_navigate", "web_history", "web_close"]) core.on(c, () => null);
  opts.before?.(core);
  await useWorkspaceStore.getState().load();
  useTabsStore.setState({ tabs: [{ kind: "web", id: "tab-1", connectionId: "w", title: "painel", status: "connecting", attempt: 0 }], activeId: "tab-1" });
  let result!: ReturnType<typeof render>;
  await act(async () => {
    result = render(<Harness slot={opts.slot ?? shown} />);
    await flush(20);
  });
  return { core, ...result };
}

const AREA = { x: 328, y: 100, width: 900, height: 600 };
const bounds = (core: FakeCore) => core.named("web_bounds").map((c) => [c.args.bounds, c.args.visible]);

describe("the web pane", () => {
  it("opens the page at its area's rectangle and places it once connected", async () => {
    const { core, container } = await open();
    expect(core.named("web_open").map((c) => c.args)).toEqual([{ id: "tab-1", url: "http://10.0.0.5:8080", bounds: AREA, ignoreCertErrors: false }]);
    expect(tabOf()).toMatchObject({ status: "connected", sessionId: "tab-1" });
    expect(bounds(core)).toContainEqual([AREA, true]);
    expect(container.querySelector(".pane-message")).toBeNull();
    expect((container.querySelector(".web-toolbar input") as HTMLInputElement).value).toBe("http://10.0.0.5:8080");
  });

  it("shows \"Abrindo\" while the page opens, and the core's text with \"Abrir de novo\" when it fails", async () => {
    let fail: (e: unknown) => void = () => {};
    const { core, container } = await open({ before: (c) => c.on("web_open", () => new Promise((_, reject) => (fail = reject))) });
    expect(container.querySelector(".pane-message")!.textContent).toBe("Abrindo http://10.0.0.5:8080…");
    await act(async () => fail("endereço inválido: x"));
    expect(container.querySelector(".form-error")!.textContent).toBe("endereço inválido: x");
    core.on("web_open", () => null);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Abrir de novo" }));
      await flush(20);
    });
    expect(tabOf()).toMatchObject({ status: "connected", attempt: 1 });
  });

  it("reports the rectangle on every resize while shown, and hides the page under an overlay or the lock screen", async () => {
    const { core, container } = await open();
    core.calls.length = 0;
    await act(async () => {
      for (const cb of [...observers]) cb();
      window.dispatchEvent(new Event("resize"));
    });
    expect(bounds(core)).toEqual([[AREA, true], [AREA, true]]);

    core.calls.length = 0;
    await act(async () => useUiStore.getState().toast("info", "salvo"));
    expect(bounds(core)).toEqual([[AREA, false]]);
    expect(observers).toHaveLength(0);
    expect(container.querySelector(".pane-message.muted.small")!.textContent).toBe("A página volta quando a janela do Skarvel fechar.");
    await act(async () => useUiStore.setState({ toasts: [] }));
    expect(bounds(core).at(-1)).toEqual([AREA, true]);

    core.calls.length = 0;
    await act(async () => useVaultStore.setState({ status: { exists: true, unlocked: false } }));
    expect(bounds(core)).toEqual([[AREA, false]]);
    await act(async () => useVaultStore.setState({ status: { exists: true, unlocked: true } }));
    expect(bounds(core).at(-1)).toEqual([AREA, true]);
  });

  it("hides the page of a tab that is not shown", async () => {
    const { core } = await open({ slot: { visible: false, focused: false, paneIndex: null } });
    expect(bounds(core)).toEqual([[AREA, false]]);
    expect(observers).toHaveLength(0);
  });

  it("follows the page's address, loading state and title, and ignores other views", async () => {
    const { core, container } = await open();
    const input = container.querySelector(".web-toolbar input") as HTMLInputElement;
    await act(async () => {
      core.emit("web://state", { id: "tab-1", url: "http://10.0.0.5:8080/", title: null, loading: true });
      core.emit("web://state", { id: "other", url: "http://elsewhere/", title: "Outro", loading: false });
    });
    expect(input.value).toBe("http://10.0.0.5:8080/");
    expect(container.querySelector(".web-toolbar .spin")).not.toBeNull();
    await act(async () => {
      core.emit("web://state", { id: "tab-1", url: null, title: "x".repeat(59) + "🙂 painel", loading: null });
      core.emit("web://state", { id: "tab-1", url: "http://10.0.0.5:8080/", title: null, loading: false });
      core.emit("web://state", { id: "tab-1", url: null, title: "", loading: null });
    });
    expect(tabOf().title).toBe("x".repeat(59));
    expect(container.querySelector(".web-toolbar .spin")).toBeNull();
  });

  it("navigates from the address field and shows a refused address as a toast", async () => {
    const { core, container } = await open();
    const input = container.querySelector(".web-toolbar input") as HTMLInputElement;
    fireEvent.change(input, { target: { value: " localhost:3000/x " } });
    await act(async () => fireEvent.submit(input.form!));
    expect(core.named("web_navigate").map((c) => c.args)).toEqual([{ id: "tab-1", url: "http://localhost:3000/x" }]);
    core.on("web_navigate", () => {
      throw "protocolo não suportado: ftp";
    });
    fireEvent.change(input, { target: { value: "ftp://10.0.0.5" } });
    await act(async () => fireEvent.submit(input.form!));
    expect(useUiStore.getState().toasts.map((t) => [t.kind, t.text])).toEqual([["error", "protocolo não suportado: ftp"]]);
    expect(input.value).toBe("ftp://10.0.0.5");
    fireEvent.change(input, { target: { value: "  " } });
    await act(async () => fireEvent.submit(input.form!));
    expect(core.named("web_navigate")).toHaveLength(2);
  });

  it("moves back, forward and reloads without submitting the address", async () => {
    const { core } = await open();
    for (const title of ["Voltar", "Avançar", "Recarregar"]) await act(async () => fireEvent.click(screen.getByTitle(title)));
    expect(core.named("web_history").map((c) => c.args.action)).toEqual(["back", "forward", "reload"]);
    expect(core.named("web_navigate")).toEqual([]);
  });

  it.each<[string, string, boolean]>([
    ["the address the page reported", "https://10.0.0.5/app", true],
    ["no javascript: address", "javascript:alert(1)", false],
    ["no file: address", "file:///etc/passwd", false],
  ])("opens in the default browser %s", async (_name, url, opens) => {
    const { core } = await open();
    await act(async () => core.emit("web://state", { id: "tab-1", url, title: null, loading: false }));
    await act(async () => fireEvent.click(screen.getByTitle("Abrir no navegador padrão")));
    expect(core.ops.filter((o) => o.name === "opener.openUrl").map((o) => o.args)).toEqual(opens ? [{ url }] : []);
  });

  it("marks a page that accepts invalid certificates and opens it in the separate profile", async () => {
    const { core, container } = await open({ doc: workspace(web({ url: "https://self", ignoreCertErrors: true })) });
    expect(container.querySelector(".web-insecure")!.getAttribute("title")).toBe("Esta conexão aceita certificados inválidos");
    expect(core.named("web_open")[0].args.ignoreCertErrors).toBe(true);
  });

  it("starts the page's tunnel first, and reports a tunnel that did not come up", async () => {
    let started = false;
    const { core, container } = await open({
      doc: workspace(web({ tunnelId: "t1" })),
      before: (c) => c.on("tunnel_start", () => {
        started = true;
        return null; // no "active" event: the tunnel did not come up
      }),
    });
    expect(started).toBe(true);
    expect(core.named("web_open")).toEqual([]);
    expect(container.querySelector(".form-error")!.textContent).toBe("o túnel configurado para esta página não subiu");

    core.on("tunnel_start", () => {
      useTunnelsStore.getState().applyTunnelStatus({ tunnelId: "t1", status: "active", error: null, sessionId: null });
      return null;
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Abrir de novo" }));
      await flush(20);
    });
    expect(core.calls.map((c) => c.cmd).filter((c) => c === "tunnel_start" || c === "web_open")).toEqual(["tunnel_start", "tunnel_start", "web_open"]);
    expect(tabOf().status).toBe("connected");
  });

  it("opens at once when the tunnel is already active", async () => {
    const { core } = await open({
      doc: workspace(web({ tunnelId: "t1" })),
      before: () => useTunnelsStore.getState().setTunnelState("t1", { status: "active", error: null, sessionId: null }),
    });
    expect(core.named("tunnel_start")).toEqual([]);
    expect(core.named("web_open")).toHaveLength(1);
  });

  it("reports a connection without a web record", async () => {
    const { core, container } = await open({ doc: { ...workspace(), projects: [] } });
    expect(core.named("web_open")).toEqual([]);
    expect(container.querySelector(".form-error")!.textContent).toBe("Conexão não encontrada");
  });

  it("closing the tab while the page opens leaves no view behind", async () => {
    let answer: () => void = () => {};
    const { core } = await open({ before: (c) => c.on("web_open", () => new Promise<null>((r) => (answer = () => r(null)))) });
    await act(async () => useTabsStore.setState({ tabs: [] }));
    expect(core.named("web_close")).toHaveLength(1);
    await act(async () => answer());
    expect(core.named("web_close")).toHaveLength(2);
    expect(core.calls.map((c) => c.cmd).at(-1)).toBe("web_close");
    expect(core.named("web_bounds")).toEqual([]);
  });

  it("a new attempt opens only after the late answer of the last one and its close", async () => {
    const answers: (() => void)[] = [];
    const { core } = await open({ before: (c) => c.on("web_open", () => new Promise<null>((r) => answers.push(() => r(null)))) });
    await act(async () => useTabsStore.getState().updateTab("tab-1", { attempt: 1 }));
    expect(core.named("web_open")).toHaveLength(1);
    await act(async () => {
      answers[0]();
      await flush(20);
    });
    await act(async () => {
      answers[1]();
      await flush(20);
    });
    expect(core.calls.map((c) => c.cmd).filter((c) => c === "web_open" || c === "web_close")).toEqual(["web_open", "web_close", "web_close", "web_open"]);
    expect(tabOf()).toMatchObject({ status: "connected", attempt: 1 });
  });
});
