// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import { isRefusedLogin, useTabsStore, type ConnectionTab } from "../state/tabsStore";
import { useUiStore } from "../state/uiStore";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";
import { loadSampleWorkspace } from "./sampleWorkspace";

let core: FakeCore;
const ss = () => useTabsStore.getState();
const ui = () => useUiStore.getState();
const toasts = () => ui().toasts.map((t) => [t.kind, t.text]);

/** Opens tabs without prompts: the vault holds every password. */
async function openTabs(...ids: string[]): Promise<string[]> {
  core.on("secret_status", ({ ids: q }) => Object.fromEntries(q.map((i: string) => [i, { hasPassword: true, hasPassphrase: false }])));
  for (const id of ids) await ss().openConnection(id);
  return ss().tabs.slice(-ids.length).map((t) => t.id);
}

const answerPrompt = async (answer: { value: string; save: boolean } | null) => {
  await flush();
  const req = ui().promptReq;
  expect(req).not.toBeNull();
  req!.resolve(answer);
};

beforeEach(async () => {
  core = installFakeCore();
  await loadSampleWorkspace(core);
});

describe("opening connections", () => {
  it("titles repeat tabs with (n) counted from the tabs open now", async () => {
    const [a] = await openTabs("c1", "c1");
    expect(ss().tabs.map((t) => t.title)).toEqual(["srv", "srv (2)"]);
    ss().closeTab(a);
    await openTabs("c1");
    expect(ss().tabs.map((t) => t.title)).toEqual(["srv (2)", "srv (2)"]);
    const t = ss().tabs[1] as ConnectionTab;
    expect(t).toMatchObject({ kind: "terminal", connectionId: "c1", status: "connecting", attempt: 0 });
    expect(t.secret).toBeUndefined();
    expect(ss().activeId).toBe(t.id);
  });

  it("asks for the password when the vault has none; cancelling opens nothing", async () => {
    const open = ss().openConnection("c1");
    await flush();
    expect(core.named("secret_status").map((c) => c.args)).toEqual([{ ids: ["c1"] }]);
    const req = ui().promptReq!;
    expect(req).toMatchObject({ title: "Senha SSH", message: "Senha para ana@h:22", secret: true, allowSave: true });
    req.resolve(null);
    await open;
    expect(ss().tabs).toEqual([]);
  });

  it("a typed password stays inline, or goes to the vault when ticked", async () => {
    let open = ss().openConnection("c1");
    await answerPrompt({ value: "pw", save: false });
    await open;
    expect((ss().tabs[0] as ConnectionTab).secret).toEqual({ password: "pw" });

    open = ss().openConnection("c1");
    await answerPrompt({ value: "pw2", save: true });
    await open;
    expect(core.named("secret_patch").map((c) => c.args)).toEqual([{ id: "c1", patch: { password: { op: "set", value: "pw2" } } }]);
    expect((ss().tabs[1] as ConnectionTab).secret).toBeUndefined();
  });

  it("a failed vault save toasts and keeps the password inline; a failed status prompts", async () => {
    core.on("secret_status", () => { throw "O cofre está bloqueado"; });
    core.on("secret_patch", () => { throw "O cofre está bloqueado"; });
    const open = ss().openConnection("c1");
    await answerPrompt({ value: "pw", save: true });
    await open;
    expect(toasts()).toEqual([["error", "Não foi possível salvar no cofre: O cofre está bloqueado"]]);
    expect((ss().tabs[0] as ConnectionTab).secret).toEqual({ password: "pw" });
  });

  it("key-based, web and ad-hoc connections ask nothing of the vault; unknown ids open nothing", async () => {
    await ss().openConnection("c2");
    await ss().openConnection("w");
    await ss().openConnection("wsl:Ubuntu", { kind: "connection", id: "wsl:Ubuntu", name: "Ubuntu", protocol: "wsl", wsl: { distro: "Ubuntu" } });
    await ss().openConnection("nope");
    expect(core.named("secret_status")).toHaveLength(0);
    expect(ss().tabs.map((t) => t.kind)).toEqual(["terminal", "web", "terminal"]);
    expect((ss().tabs[2] as ConnectionTab).adhoc?.wsl?.distro).toBe("Ubuntu");
  });
});

describe("retry", () => {
  it("prompts \"Senha recusada\" only after a refused login on a password connection, once at a time", async () => {
    const [a] = await openTabs("c1");
    ss().updateTab(a, { status: "error", error: "autenticação recusada para ana@h" });
    const first = ss().retry(a);
    const second = ss().retry(a);
    await flush();
    expect(ui().promptReq).toMatchObject({ title: "Senha recusada", message: "Digite de novo a senha de ana@h:22", allowSave: true });
    await second;
    ui().promptReq!.resolve({ value: "new", save: false });
    await first;
    expect(ss().tabs[0]).toMatchObject({ attempt: 1, secret: { password: "new" } });
    // cancelling leaves the tab as it was and frees the guard
    const third = ss().retry(a);
    await answerPrompt(null);
    await third;
    expect(ss().tabs[0]).toMatchObject({ attempt: 1 });
  });

  it("other failures and key logins only raise the attempt", async () => {
    const [a, b] = await openTabs("c1", "c2");
    ss().updateTab(a, { error: "tempo esgotado ao conectar em h:22" });
    ss().updateTab(b, { error: "AUTENTICACAO RECUSADA para x" });
    await ss().retry(a);
    await ss().retry(b);
    await ss().retry("tunnels");
    expect(ui().promptReq).toBeNull();
    expect(ss().tabs.map((t) => (t as ConnectionTab).attempt)).toEqual([1, 1]);
  });

  it.each([
    ["autenticação recusada para a@h", true],
    ["Autenticacao recusada (usuário ou senha incorretos)", true],
    ["AUTENTICAÇÃO RECUSADA", true],
    ["autenticação aceita", false],
    ["", false],
  ])("isRefusedLogin(%j) = %s", (t, v) => expect(isRefusedLogin(t)).toBe(v));
});

describe("tabs, panes and layouts", () => {
  it("moves tabs before or after the target", async () => {
    const [a, b, c] = await openTabs("c1", "c1", "c1");
    ss().moveTab(a, c);
    expect(ss().tabs.map((t) => t.id)).toEqual([b, c, a]);
    ss().moveTab(a, b);
    expect(ss().tabs.map((t) => t.id)).toEqual([a, b, c]);
  });

  it("closing in single activates the tab now at its index, or the last", async () => {
    const [a, b, c] = await openTabs("c1", "c1", "c1");
    ss().setActive(b);
    ss().closeTab(b);
    expect(ss().activeId).toBe(c);
    ss().closeTab(c);
    expect(ss().activeId).toBe(a);
    ss().closeTab(a);
    expect(ss().activeId).toBeNull();
    ss().closeTab("unknown");
  });

  it("fills panes from the active tab, the current panes and tab order", async () => {
    const [a, b, c, d] = await openTabs("c1", "c1", "c1", "c1");
    ss().setActive(c);
    ss().setLayout("main3");
    expect(ss().panes).toEqual([c, a, b]);
    expect(ss().focusedPane).toBe(0);
    ss().setActive(d);
    expect(ss().panes).toEqual([d, a, b]);
    ss().setLayout("single");
    expect(ss()).toMatchObject({ layout: "single", panes: [d], focusedPane: 0 });
  });

  it("closing the only shown tab of a split returns to single with the first tab active", async () => {
    const [a, b, c] = await openTabs("c1", "c1", "c1");
    ss().setLayout("cols2");
    ss().assignPane(1, null);
    ss().assignPane(0, c);
    expect(ss().panes).toEqual([c, null]);
    ss().closeTab(c);
    expect(ss()).toMatchObject({ layout: "single", panes: [null], activeId: a });
    expect(ss().tabs.map((t) => t.id)).toEqual([a, b]);
  });

  it("openBeside: two tabs in single give cols2; a fifth tab is refused", async () => {
    const [a, b, c, d, e] = await openTabs("c1", "c1", "c1", "c1", "c1");
    ss().setActive(a);
    ss().openBeside(b);
    expect(ss()).toMatchObject({ layout: "cols2", panes: [a, b], focusedPane: 1, activeId: b });
    ss().openBeside(c);
    ss().openBeside(d);
    expect(ss()).toMatchObject({ layout: "grid4", panes: [a, b, c, d] });
    ss().openBeside(e);
    expect(toasts()).toEqual([["info", "A tela pode ser dividida em no máximo 4 terminais."]]);
    expect(ss().panes).toEqual([a, b, c, d]);
  });

  it("MultiExec needs two terminals, splits single by the count, and types into every shown session once", async () => {
    const [a] = await openTabs("c1");
    ss().toggleMultiExec();
    expect(toasts()).toEqual([["info", "Abra pelo menos 2 sessões para usar o MultiExec."]]);
    const [b, c] = await openTabs("c2", "c1");
    const w = (await openTabs("w"))[0];
    ss().setActive(a);
    ss().toggleMultiExec();
    expect(ss()).toMatchObject({ multiExec: true, layout: "main3" });
    ss().updateTab(a, { sessionId: "s1" });
    ss().updateTab(b, { sessionId: "s2" });
    ss().updateTab(c, { sessionId: "s1" });
    expect(ss().inputTargets(a)).toEqual(["s1", "s2"]);
    expect(ss().inputTargets(w)).toEqual([]);
    ss().assignPane(2, w);
    expect(ss().inputTargets(a)).toEqual(["s1", "s2"]);
    expect(ss().inputTargets(c)).toEqual(["s1"]);
    ss().toggleMultiExec();
    expect(ss().inputTargets(b)).toEqual(["s2"]);
  });

  it("the tunnels tab is opened once and never patched", () => {
    ss().openTunnelsTab();
    ss().openTunnelsTab();
    ss().updateTab("tunnels", { title: "x" } as any);
    expect(ss().tabs).toEqual([{ kind: "tunnels", id: "tunnels", title: "Túneis" }]);
  });
});
