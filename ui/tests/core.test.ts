// @vitest-environment node
import { describe, expect, it, beforeEach } from "vitest";
import { base64ToBytes, commands, errorText, events } from "../state/core";
import { installFakeCore, type FakeCore } from "./fakeCore";

let core: FakeCore;
beforeEach(() => {
  core = installFakeCore();
  for (const name of Object.keys(core.handlers)) delete core.handlers[name];
});

const cb = () => {};
// [method call, command, argument object as the core receives it]
const table: [() => Promise<unknown>, string, Record<string, unknown>][] = [
  [() => commands.appInfo(), "app_info", {}],
  [() => commands.startupOpenConnection(), "startup_open_connection", {}],
  [() => commands.createDesktopShortcut("c1", "db"), "create_desktop_shortcut", { connectionId: "c1", name: "db" }],
  [() => commands.workspaceLoad(), "workspace_load", {}],
  [() => commands.workspaceSave({ version: 1 }), "workspace_save", { workspace: { version: 1 } }],
  [() => commands.vaultStatus(), "vault_status", {}],
  [() => commands.vaultCreate("pw"), "vault_create", { password: "pw" }],
  [() => commands.vaultUnlock("pw"), "vault_unlock", { password: "pw" }],
  [() => commands.vaultLock(), "vault_lock", {}],
  [() => commands.vaultChangePassword("a", "b"), "vault_change_password", { oldPassword: "a", newPassword: "b" }],
  [() => commands.secretPatch("c1", { password: { op: "clear" } }), "secret_patch", { id: "c1", patch: { password: { op: "clear" } } }],
  [() => commands.secretDelete(["a", "b"]), "secret_delete", { ids: ["a", "b"] }],
  [() => commands.secretStatus(["a"]), "secret_status", { ids: ["a"] }],
  [() => commands.sshOpen({ sessionId: "s" }, cb), "ssh_open", { args: { sessionId: "s" }, onEvent: { __channel: 1 } }],
  [() => commands.sshWrite("s", [104, 105]), "ssh_write", { sessionId: "s", data: [104, 105] }],
  [() => commands.sshResize("s", 80, 24), "ssh_resize", { sessionId: "s", cols: 80, rows: 24 }],
  [() => commands.sshClose("s"), "ssh_close", { sessionId: "s" }],
  [() => commands.terminalAck("s", 65536), "terminal_ack", { sessionId: "s", bytes: 65536 }],
  [() => commands.hostkeyRespond("r", true), "hostkey_respond", { requestId: "r", accept: true }],
  [() => commands.knownHostsList(), "known_hosts_list", {}],
  [() => commands.knownHostsRemove("[h]:22"), "known_hosts_remove", { key: "[h]:22" }],
  [() => commands.tunnelStart({ id: "t" }, { id: "c" }), "tunnel_start", { tunnel: { id: "t" }, connection: { id: "c" } }],
  [() => commands.tunnelStop("t"), "tunnel_stop", { tunnelId: "t" }],
  [() => commands.tunnelListActive(), "tunnel_list_active", {}],
  [() => commands.localOpen({ sessionId: "w" }, cb), "local_open", { args: { sessionId: "w" }, onEvent: { __channel: 1 } }],
  [() => commands.wslList(), "wsl_list", {}],
  [() => commands.rdpOpen({ sessionId: "r" }, cb), "rdp_open", { args: { sessionId: "r" }, onEvent: { __channel: 1 } }],
  [() => commands.rdpInput("r", [{ type: "releaseAll" }]), "rdp_input", { sessionId: "r", events: [{ type: "releaseAll" }] }],
  [() => commands.rdpClose("r"), "rdp_close", { sessionId: "r" }],
  [() => commands.webOpen("t", "http://x", { x: 1, y: 2, width: 3, height: 4 }, false), "web_open",
    { id: "t", url: "http://x", bounds: { x: 1, y: 2, width: 3, height: 4 }, ignoreCertErrors: false }],
  [() => commands.webBounds("t", { x: 0, y: 0, width: 1, height: 1 }, true), "web_bounds", { id: "t", bounds: { x: 0, y: 0, width: 1, height: 1 }, visible: true }],
  [() => commands.webNavigate("t", "http://y"), "web_navigate", { id: "t", url: "http://y" }],
  [() => commands.webHistory("t", "back"), "web_history", { id: "t", action: "back" }],
  [() => commands.webClose("t"), "web_close", { id: "t" }],
  [() => commands.filesConnect("f", { id: "c" }), "files_connect", { sessionId: "f", connection: { id: "c" }, secret: null }],
  [() => commands.filesConnect("f", { id: "c" }, { password: "p" }), "files_connect", { sessionId: "f", connection: { id: "c" }, secret: { password: "p" } }],
  [() => commands.filesDisconnect("f"), "files_disconnect", { sessionId: "f" }],
  [() => commands.sftpHome("f"), "sftp_home", { sessionId: "f" }],
  [() => commands.sftpList("f", "/"), "sftp_list", { sessionId: "f", path: "/" }],
  [() => commands.sftpMkdir("f", "/a"), "sftp_mkdir", { sessionId: "f", path: "/a" }],
  [() => commands.sftpRename("f", "/a", "/b"), "sftp_rename", { sessionId: "f", from: "/a", to: "/b" }],
  [() => commands.sftpDelete("f", ["/a"]), "sftp_delete", { sessionId: "f", paths: ["/a"] }],
  [() => commands.sftpDownload("f", "/a", "/tmp/a", cb), "sftp_download", { sessionId: "f", remote: "/a", local: "/tmp/a", onProgress: { __channel: 1 } }],
  [() => commands.sftpUpload("f", "/tmp/a", "/d", cb), "sftp_upload", { sessionId: "f", local: "/tmp/a", remoteDir: "/d", onProgress: { __channel: 1 } }],
  [() => commands.saveTextFile("/p", "x"), "save_text_file", { path: "/p", content: "x" }],
  [() => commands.saveBinaryFile("/p", "AA=="), "save_binary_file", { path: "/p", base64: "AA==" }],
  [() => commands.readImageFile("/i.png"), "read_image_file", { path: "/i.png" }],
  [() => commands.exportProjects("/e", [{ id: "p" }], ""), "export_projects", { path: "/e", projects: [{ id: "p" }], password: null }],
  [() => commands.exportProjects("/e", [], "s3cret"), "export_projects", { path: "/e", projects: [], password: "s3cret" }],
  [() => commands.importPeek("/e"), "import_peek", { path: "/e" }],
  [() => commands.importFile("/e", ""), "import_file", { path: "/e", password: null }],
  [() => commands.importFile("/e"), "import_file", { path: "/e", password: null }],
];

describe("command facade", () => {
  it("has one method per core command", () => {
    expect(Object.keys(commands)).toHaveLength(49);
    expect(new Set(table.map((r) => r[1])).size).toBe(49);
  });

  it.each(table.map((r, i) => [r[1], i] as const))("%s sends its exact argument keys (#%i)", async (cmd, i) => {
    core.on(cmd, () => "answer");
    const [run, , args] = table[i];
    await expect(run()).resolves.toBe("answer");
    expect(core.calls).toEqual([{ cmd, args }]);
  });

  it("delivers channel messages to the callback in order and rejects with the core's text", async () => {
    const got: unknown[] = [];
    core.on("ssh_open", () => null);
    await commands.sshOpen({}, (m) => got.push(m));
    core.send(1, { type: "data", data: "aGk=" });
    core.send(1, { type: "closed", reason: null, code: 0 });
    expect(got).toEqual([{ type: "data", data: "aGk=" }, { type: "closed", reason: null, code: 0 }]);

    core.on("vault_unlock", () => { throw "Senha incorreta ou arquivo corrompido"; });
    const err = await commands.vaultUnlock("x").catch((e) => e);
    expect(errorText(err)).toBe("Senha incorreta ou arquivo corrompido");
  });

  it("subscribes events with the payload alone and unsubscribes", async () => {
    const seen: unknown[] = [];
    const off = await events.onTunnelStatus((p) => seen.push(p));
    core.emit("tunnel://status", { tunnelId: "t", status: "active", error: null, sessionId: null });
    off();
    core.emit("tunnel://status", { tunnelId: "t", status: "stopped", error: null, sessionId: null });
    expect(seen).toEqual([{ tunnelId: "t", status: "active", error: null, sessionId: null }]);
    await events.onHostKey(() => {});
    await events.onOpenConnection(() => {});
    await events.onWebState(() => {});
    await events.onHostKeyWithdrawn(() => {});
    expect(Object.keys(core.listeners).sort()).toEqual(["app://open-connection", "ssh://hostkey", "ssh://hostkey-withdrawn", "tunnel://status", "web://state"]);
  });
});

describe("errorText and base64ToBytes", () => {
  it.each([
    ["texto", "texto"],
    [new Error("falhou"), "falhou"],
    [new Error(""), ""],
    [42, "42"],
    [null, "null"],
    [undefined, "undefined"],
  ])("errorText(%s)", (input, out) => {
    expect(errorText(input)).toBe(out);
  });

  it("decodes base64", () => {
    expect(base64ToBytes("")).toEqual(new Uint8Array());
    expect([...base64ToBytes("aGk=")]).toEqual([104, 105]);
    expect([...base64ToBytes("/wA=")]).toEqual([255, 0]);
  });
});
