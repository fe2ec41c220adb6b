// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_UNAVAILABLE, createPageBridge, type Inbound, type PageMessage } from "../bridge/pageBridge";
import type { Transport } from "../state/core";
import { flush } from "./fakeCore";

let sent: PageMessage[];
let inbound: Inbound;
let accept: () => boolean;
let bridge: Transport;

beforeEach(() => {
  sent = [];
  accept = () => true;
  bridge = createPageBridge((i) => {
    inbound = i;
    return {
      send: (m) => {
        if (!accept()) return false;
        sent.push(JSON.parse(JSON.stringify(m)));
        return true;
      },
    };
  });
});

afterEach(() => {
  vi.useRealTimers();
});

/** What a call settled with: ["ok", value], ["err", reason], or "pending". */
async function outcome(p: Promise<unknown>): Promise<unknown> {
  let result: unknown = "pending";
  p.then((v) => (result = ["ok", v]), (e) => (result = ["err", e]));
  await flush();
  return result;
}

describe("calls", () => {
  it("numbers invoke and op messages in one sequence and sends empty arguments as {}", () => {
    void bridge.invoke("app_info");
    void bridge.op("clipboard.writeText", { text: "x" });
    void bridge.invoke("vault_lock", null as unknown as undefined);
    expect(sent).toEqual([
      { t: "invoke", cmd: "app_info", args: {}, id: 1 },
      { t: "op", op: "clipboard.writeText", args: { text: "x" }, id: 2 },
      { t: "invoke", cmd: "vault_lock", args: {}, id: 3 },
    ]);
  });

  it.each([
    ["a value", { ok: { version: "1" } }, ["ok", { version: "1" }]],
    ["no value", {}, ["ok", null]],
    ["null", { ok: null }, ["ok", null]],
    ["false", { ok: false }, ["ok", false]],
    ["an error text", { err: "Command x not found" }, ["err", "Command x not found"]],
    ["an error beside a value", { ok: 1, err: "falhou" }, ["err", "falhou"]],
    ["an empty error", { err: "" }, ["err", ""]],
  ])("a reply with %s settles the call", async (_name, fields, expected) => {
    const p = bridge.invoke("x");
    inbound.deliver({ t: "reply", id: 1, ...fields });
    expect(await outcome(p)).toEqual(expected);
  });

  it("replies settle their own call once; unknown ids and other messages are ignored", async () => {
    const a = bridge.invoke("a");
    const b = bridge.invoke("b");
    for (const m of [null, "reply", 7, { t: "reply", id: 99, ok: 1 }, { t: "other", id: 1 }, { t: "reply", id: "2", ok: 1 }])
      inbound.deliver(m);
    expect(await outcome(a)).toBe("pending");
    inbound.deliver({ t: "reply", id: 2, ok: "b" });
    inbound.deliver({ t: "reply", id: 1, ok: "a" });
    inbound.deliver({ t: "reply", id: 1, ok: "again" });
    expect(await outcome(a)).toEqual(["ok", "a"]);
    expect(await outcome(b)).toEqual(["ok", "b"]);
  });

  it.each([
    ["refuses", () => false],
    ["throws", () => { throw new Error("gone"); }],
  ])("a call the wire %s fails with the bridge's text and is forgotten", async (_name, wire) => {
    accept = wire;
    const p = bridge.invoke("x");
    expect(await outcome(p)).toEqual(["err", BRIDGE_UNAVAILABLE]);
    accept = () => true;
    const q = bridge.invoke("y");
    inbound.deliver({ t: "reply", id: 1, ok: "late" });
    expect(await outcome(q)).toBe("pending");
    expect(sent).toEqual([{ t: "invoke", cmd: "y", args: {}, id: 2 }]);
  });

  it("a lost wire fails every waiting call with its text; later replies change nothing", async () => {
    const a = bridge.invoke("a");
    const b = bridge.op("b");
    inbound.failAll("Erro do shell: a conexão com o devhost foi encerrada");
    inbound.deliver({ t: "reply", id: 1, ok: 1 });
    expect(await outcome(a)).toEqual(["err", "Erro do shell: a conexão com o devhost foi encerrada"]);
    expect(await outcome(b)).toEqual(["err", "Erro do shell: a conexão com o devhost foi encerrada"]);
  });
});

describe("channels", () => {
  it("are numbered per page and travel as {__channel: K} inside the arguments", () => {
    const a = bridge.channel(() => {});
    const b = bridge.channel(() => {});
    expect([a.id, b.id]).toEqual([1, 2]);
    void bridge.invoke("ssh_open", { args: {}, onEvent: b });
    expect(sent[0].t === "invoke" && sent[0].args).toEqual({ args: {}, onEvent: { __channel: 2 } });
  });

  it("deliver each message to its channel in order: JSON values, and base64 bytes as a byte array", () => {
    const got: [string, unknown][] = [];
    const a = bridge.channel((m) => got.push(["a", m]));
    const b = bridge.channel((m) => got.push(["b", m]));
    inbound.deliver({ t: "chan", ch: a.id, msg: { type: "data", data: "aGk=" } });
    inbound.deliver({ t: "chan", ch: b.id, bytes: "AQID" });
    inbound.deliver({ t: "chan", ch: 42, msg: "nobody" });
    inbound.toChannel(a.id, new Uint8Array([9]));
    inbound.deliver({ t: "chan", ch: a.id, msg: { type: "closed", reason: null, code: 0 } });
    inbound.deliver({ t: "chan", ch: b.id, bytes: "" });
    expect(got).toEqual([
      ["a", { type: "data", data: "aGk=" }],
      ["b", new Uint8Array([1, 2, 3])],
      ["a", new Uint8Array([9])],
      ["a", { type: "closed", reason: null, code: 0 }],
      ["b", new Uint8Array()],
    ]);
    expect(got[1][1]).toBeInstanceOf(Uint8Array);
  });

  it("a handler that throws does not stop the next message; its error is thrown on a later turn", () => {
    vi.useFakeTimers();
    const got: unknown[] = [];
    const ch = bridge.channel((m) => {
      if (m === 1) throw new Error("boom");
      got.push(m);
    });
    inbound.deliver({ t: "chan", ch: ch.id, msg: 1 });
    inbound.deliver({ t: "chan", ch: ch.id, msg: 2 });
    expect(got).toEqual([2]);
    expect(() => vi.runAllTimers()).toThrow("boom");
  });
});

describe("events", () => {
  it("subscribe once per event name and unsubscribe when the last handler leaves", async () => {
    const seen: string[] = [];
    const offA = await bridge.listen("tunnel://status", (p) => seen.push("a:" + p));
    const offB = await bridge.listen("tunnel://status", (p) => seen.push("b:" + p));
    await bridge.listen("ssh://hostkey", () => {});
    inbound.deliver({ t: "event", event: "tunnel://status", payload: 1 });
    inbound.deliver({ t: "event", event: "app://open-connection", payload: "x" });
    offA();
    offA();
    inbound.deliver({ t: "event", event: "tunnel://status", payload: 2 });
    offB();
    inbound.deliver({ t: "event", event: "tunnel://status", payload: 3 });
    await bridge.listen("tunnel://status", () => {});
    expect(seen).toEqual(["a:1", "b:1", "b:2"]);
    expect(sent).toEqual([
      { t: "listen", event: "tunnel://status" },
      { t: "listen", event: "ssh://hostkey" },
      { t: "unlisten", event: "tunnel://status" },
      { t: "listen", event: "tunnel://status" },
    ]);
  });

  it("every handler of an event runs even when one throws, and one that unsubscribes meanwhile still gets it", async () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    let offB: () => void = () => {};
    await bridge.listen("e", () => {
      seen.push("a");
      offB();
      throw new Error("handler failed");
    });
    offB = await bridge.listen("e", () => seen.push("b"));
    inbound.deliver({ t: "event", event: "e", payload: null });
    inbound.deliver({ t: "event", event: "e", payload: null });
    expect(seen).toEqual(["a", "b", "a"]);
    expect(() => vi.runAllTimers()).toThrow("handler failed");
  });
});
