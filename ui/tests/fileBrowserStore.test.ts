// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RemoteEntry } from "../state/core";
import { useUiStore } from "../state/uiStore";
import { resetFileBrowserStore, TRANSFER_KEEP_MS, useFileBrowserStore } from "../panes/files/fileBrowserStore";
import { isSafeLocalName, isValidEntryName, joinLocalPath, joinRemotePath, localBaseName, parentRemotePath } from "../panes/files/paths";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";

const entry = (name: string, over: Partial<RemoteEntry> = {}): RemoteEntry => ({
  name, path: "/home/ana/" + name, kind: "file", isDir: false, size: 10, modified: 1700000000, permissions: "-rw-r--r--", ...over,
});

const store = () => useFileBrowserStore.getState();
const S = "s1";

let core: FakeCore;
beforeEach(() => {
  core = installFakeCore();
});
afterEach(() => {
  vi.useRealTimers();
  resetFileBrowserStore();
});

/** Answers the next prompt or confirm as the user would. */
function answerPrompt(value: string | null) {
  const off = useUiStore.subscribe((s) => {
    if (!s.promptReq) return;
    off();
    s.promptReq.resolve(value === null ? null : { value, save: false });
  });
}
function answerConfirm(yes: boolean, seen: string[] = []) {
  const off = useUiStore.subscribe((s) => {
    if (!s.confirmReq) return;
    off();
    seen.push(s.confirmReq.message);
    s.confirmReq.resolve(yes);
  });
}
const toasts = () => useUiStore.getState().toasts.map((t) => `${t.kind}: ${t.text}`);

describe("path functions", () => {
  it.each([
    ["/home/user/", "/home"],
    ["/home", "/"],
    ["/", "/"],
    ["docs", "/"],
    ["/a/b//", "/a"],
  ])("parentRemotePath(%j) is %j", (path, parent) => expect(parentRemotePath(path)).toBe(parent));

  it.each([
    [["/", "etc"], "/etc"],
    [["/home/ana", "x"], "/home/ana/x"],
    [["/home/ana/", "x"], "/home/ana/x"],
  ])("joinRemotePath(%j) is %j", ([dir, name], joined) => expect(joinRemotePath(dir, name)).toBe(joined));

  it.each([
    [["C:\\Users\\ana\\", "a.txt"], "C:\\Users\\ana\\a.txt"],
    [["C:\\Users\\ana", "a.txt"], "C:\\Users\\ana\\a.txt"],
    [["/tmp", "a.txt"], "/tmp/a.txt"],
    [["/tmp/", "a.txt"], "/tmp/a.txt"],
  ])("joinLocalPath(%j) is %j", ([dir, name], joined) => expect(joinLocalPath(dir, name)).toBe(joined));

  it.each<[string, boolean, boolean]>([
    // name, valid for the user to type, safe to write into a local folder
    ["notas.txt", true, true],
    [" notas ", true, true],
    ["", false, false],
    ["   ", false, false],
    [".", false, false],
    ["..", false, false],
    [" .. ", false, false],
    ["a/b", false, false],
    ["../../etc/passwd", false, false],
    ["..\\..\\Windows\\x.dll", true, false],
    ["C:\\x", true, false],
    ["nul\u0000.txt", true, false],
    [".bashrc", true, true],
  ])("%j: valid %s, safe locally %s", (name, valid, safe) => {
    expect(isValidEntryName(name)).toBe(valid);
    expect(isSafeLocalName(name)).toBe(safe);
  });

  it.each([
    ["/home/ana/a.txt", "a.txt"],
    ["C:\\Users\\ana\\b.txt", "b.txt"],
    ["c.txt", "c.txt"],
  ])("localBaseName(%j) is %j", (path, base) => expect(localBaseName(path)).toBe(base));
});

describe("listing", () => {
  it("ensure lists the home folder once; a second ensure while it has a path asks nothing", async () => {
    core.on("sftp_home", () => "/home/ana").on("sftp_list", ({ path }) => ({ path, entries: [entry("a.txt")] }));
    await store().ensure(S);
    await store().ensure(S);
    expect(core.named("sftp_home")).toHaveLength(1);
    expect(store().browsers[S]).toMatchObject({ path: "/home/ana", loading: false, error: null });
    expect(store().browsers[S].entries.map((e) => e.name)).toEqual(["a.txt"]);
  });

  it("a failed listing keeps the earlier folder and selection and shows the core's text", async () => {
    core.on("sftp_list", ({ path }) => ({ path, entries: [entry("a.txt")] }));
    await store().load(S, "/home/ana");
    store().setSelected(S, ["/home/ana/a.txt"]);
    core.on("sftp_list", () => {
      throw "sessão não encontrada ou já encerrada";
    });
    await store().load(S, "/etc");
    expect(store().browsers[S]).toMatchObject({ path: "/home/ana", selected: ["/home/ana/a.txt"], loading: false, error: "sessão não encontrada ou já encerrada" });
  });

  /** sftp_list answers held by path, released in any order. */
  function holdListings() {
    const waiting = new Map<string, { ok: (v: unknown) => void; fail: (e: unknown) => void }>();
    core.on("sftp_list", ({ path }) => new Promise((ok, fail) => waiting.set(path, { ok, fail })));
    return waiting;
  }

  it.each([
    ["answers", (w: { ok: (v: unknown) => void }) => w.ok({ path: "/slow", entries: [entry("old.txt")] })],
    ["fails", (w: { fail: (e: unknown) => void }) => w.fail("SFTP: permissão negada")],
  ])("an older listing that %s after a newer navigation is ignored: the list and the path agree", async (_n, late) => {
    const waiting = holdListings();
    const first = store().load(S, "/slow");
    const second = store().load(S, "/fast");
    waiting.get("/fast")!.ok({ path: "/fast", entries: [entry("new.txt")] });
    await second;
    late(waiting.get("/slow")! as never);
    await first;
    expect(store().browsers[S]).toMatchObject({ path: "/fast", error: null, loading: false });
    expect(store().browsers[S].entries.map((e) => e.name)).toEqual(["new.txt"]);
  });

  it("a navigation while the home folder is asked wins over the first listing", async () => {
    const home = core.hold("sftp_home");
    const waiting = holdListings();
    const ensured = store().ensure(S);
    const typed = store().load(S, "/etc");
    waiting.get("/etc")!.ok({ path: "/etc", entries: [] });
    await typed;
    home.release("/home/ana");
    await ensured;
    expect(waiting.has("/home/ana")).toBe(false);
    expect(store().browsers[S].path).toBe("/etc");
  });

  it("goHome failing shows the core's text alone in a toast", async () => {
    core.on("sftp_home", () => {
      throw "sessão não encontrada ou já encerrada";
    });
    await store().goHome(S);
    expect(toasts()).toEqual(["error: sessão não encontrada ou já encerrada"]);
  });
});

describe("tree operations", () => {
  beforeEach(async () => {
    core.on("sftp_list", ({ path }) => ({ path, entries: [entry("a.txt"), entry("docs", { kind: "dir", isDir: true })] }));
    await store().load(S, "/home/ana");
  });

  it.each<[string, string | null, string[]]>([
    ["the same name with blanks", "  a.txt ", []],
    ["cancel", null, []],
    ["a slash", "x/y", ["error: Nome inválido."]],
    ["two dots", "..", ["error: Nome inválido."]],
    ["blanks", "   ", ["error: Nome inválido."]],
  ])("rename to %s sends nothing", async (_name, answer, shown) => {
    answerPrompt(answer);
    await store().rename(S, store().browsers[S].entries[0]);
    expect(core.named("sftp_rename")).toEqual([]);
    expect(toasts()).toEqual(shown);
  });

  it("rename to a new name moves the entry within its folder", async () => {
    core.on("sftp_rename", () => null);
    answerPrompt(" b.txt ");
    await store().rename(S, store().browsers[S].entries[0]);
    expect(core.named("sftp_rename")[0].args).toMatchObject({ from: "/home/ana/a.txt", to: "/home/ana/b.txt" });
  });

  it.each<[string, RemoteEntry[], string]>([
    ["one folder", [entry("docs", { kind: "dir", isDir: true })], 'Excluir "docs" permanentemente? Pastas são apagadas com todo o conteúdo. Isso não pode ser desfeito.'],
    ["one link to a folder", [entry("atalho", { kind: "symlink", isDir: true })], 'Excluir "atalho" permanentemente? Isso não pode ser desfeito.'],
    ["two files", [entry("a"), entry("b")], "Excluir 2 itens permanentemente? Isso não pode ser desfeito."],
  ])("deleting %s asks with the right warning", async (_name, entries, message) => {
    const seen: string[] = [];
    answerConfirm(false, seen);
    await store().remove(S, entries);
    expect(seen).toEqual([message]);
    expect(core.named("sftp_delete")).toEqual([]);
  });
});

describe("downloads", () => {
  beforeEach(() => {
    core.on("sftp_download", () => null);
  });

  it("folders are left out with a notice, and one file gets the save dialog", async () => {
    core.on("op:dialog.save", () => "/tmp/out/a.txt");
    await store().download(S, [entry("d1", { isDir: true, kind: "dir" }), entry("d2", { isDir: true, kind: "dir" }), entry("a.txt")]);
    expect(toasts()).toEqual(["info: Download de pastas ainda não é suportado; apenas arquivos serão baixados."]);
    expect(core.ops).toEqual([{ name: "dialog.save", args: { title: "Salvar arquivo", defaultPath: "a.txt" } }]);
    expect(core.named("sftp_download").map((c) => [c.args.remote, c.args.local])).toEqual([["/home/ana/a.txt", "/tmp/out/a.txt"]]);
  });

  it("a hostile name from the server never leaves the chosen folder: that file is skipped with an error", async () => {
    core.on("op:dialog.open", () => "/home/me/baixados");
    const hostile = [entry("../../.bashrc"), entry("..\\..\\evil.dll"), entry(".."), entry("ok.txt"), entry("bom.txt")];
    await store().download(S, hostile);
    expect(core.named("sftp_download").map((c) => c.args.local)).toEqual(["/home/me/baixados/ok.txt", "/home/me/baixados/bom.txt"]);
    expect(toasts().filter((t) => t.startsWith("error:"))).toHaveLength(3);
    expect(toasts()[0]).toBe('error: Arquivo ignorado: o nome "../../.bashrc" enviado pelo servidor não é um nome de arquivo válido.');
  });

  it("a hostile name alone opens no dialog at all", async () => {
    await store().download(S, [entry("../x")]);
    expect(core.ops).toEqual([]);
    expect(core.named("sftp_download")).toEqual([]);
  });

  it("several files go into one chosen folder, one after another; a failed file does not stop the next", async () => {
    core.on("op:dialog.open", () => "C:\\Users\\ana\\");
    core.on("sftp_download", ({ remote }) => {
      if (remote.endsWith("a")) throw "SFTP: sem permissão";
      return null;
    });
    await store().download(S, [entry("a"), entry("b")]);
    expect(core.ops[0].args).toMatchObject({ title: "Baixar 2 arquivos para…", directory: true, multiple: false });
    expect(core.named("sftp_download").map((c) => c.args.local)).toEqual(["C:\\Users\\ana\\a", "C:\\Users\\ana\\b"]);
    expect(toasts()).toEqual(["error: Download de a falhou: SFTP: sem permissão"]);
    expect(store().transfers.map((t) => [t.name, t.status])).toEqual([["a", "error"], ["b", "done"]]);
  });
});

describe("uploads", () => {
  beforeEach(async () => {
    core.on("sftp_list", ({ path }) => ({ path, entries: [entry("a.txt"), entry(".env")] }));
    core.on("sftp_upload", ({ local, remoteDir }) => remoteDir + "/" + local.split("/").pop());
    await store().load(S, "/home/ana");
  });

  it("asks once, naming only the names that exist (hidden ones too); declining uploads nothing", async () => {
    core.on("op:dialog.open", () => ["/tmp/a.txt", "/tmp/new.txt", "/tmp/.env"]);
    const seen: string[] = [];
    answerConfirm(false, seen);
    await store().upload(S);
    expect(seen).toEqual(["Já existe(m) em /home/ana: a.txt, .env. Substituir?"]);
    expect(core.named("sftp_upload")).toEqual([]);
  });

  it("uploads each file into the folder shown when asked, then lists it again", async () => {
    core.on("op:dialog.open", () => ["/tmp/x.txt", "C:\\dados\\y.txt"]);
    await store().upload(S);
    expect(core.named("sftp_upload").map((c) => [c.args.local, c.args.remoteDir])).toEqual([["/tmp/x.txt", "/home/ana"], ["C:\\dados\\y.txt", "/home/ana"]]);
    expect(store().transfers.map((t) => [t.name, t.direction])).toEqual([["x.txt", "up"], ["y.txt", "up"]]);
    expect(core.named("sftp_list")).toHaveLength(2);
  });
});

describe("transfer records", () => {
  it("follow the core's progress, vanish 4 s after success and 10 s after failure", async () => {
    vi.useFakeTimers();
    const ok = core.hold("sftp_download");
    const bad = core.hold("sftp_upload");
    const down = store().runTransfer(S, "a.bin", "down", (p) => {
      p({ done: 0, total: 2048 });
      p({ done: 1024, total: 2048 });
      return Promise.resolve(core.invoke("sftp_download", {}));
    });
    const up = store().runTransfer(S, "b.bin", "up", () => core.invoke("sftp_upload", {}) as Promise<unknown>);
    await flush();
    expect(store().transfers.map((t) => [t.id, t.name, t.done, t.total, t.status])).toEqual([
      [1, "a.bin", 1024, 2048, "running"],
      [2, "b.bin", 0, 0, "running"],
    ]);
    ok.release(null);
    bad.fail("SFTP: disco cheio");
    expect(await down).toBe(true);
    expect(await up).toBe(false);
    expect(store().transfers.map((t) => t.status)).toEqual(["done", "error"]);
    expect(store().transfers[1].error).toBe("SFTP: disco cheio");
    expect(toasts()).toEqual(["error: Envio de b.bin falhou: SFTP: disco cheio"]);
    vi.advanceTimersByTime(TRANSFER_KEEP_MS.done - 1);
    expect(store().transfers).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(store().transfers.map((t) => t.name)).toEqual(["b.bin"]);
    vi.advanceTimersByTime(TRANSFER_KEEP_MS.error - TRANSFER_KEEP_MS.done - 1);
    expect(store().transfers).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store().transfers).toEqual([]);
  });
});
