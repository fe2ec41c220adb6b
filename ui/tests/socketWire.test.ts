// @vitest-environment node
import { describe, expect, it } from "vitest";
import { SOCKET_CLOSED, socketWire } from "../bridge/socketWire";
import { BRIDGE_UNAVAILABLE, createPageBridge } from "../bridge/pageBridge";
import { flush } from "./fakeCore";
import { fakeHost, socketOf } from "./fakeBridgeHost";

function setup(opts: Parameters<typeof fakeHost>[0] = {}) {
  const host = fakeHost(opts);
  const bridge = createPageBridge((inbound) => socketWire(host, inbound));
  return { host, bridge, socket: socketOf() };
}

describe("the development host's wire", () => {
  it.each([
    ["the page's token", "http://127.0.0.1:4000/?token=a/b", undefined, "ws://127.0.0.1:4000/bridge?token=a%2Fb"],
    ["the kept token when the address has none", "http://127.0.0.1:4000/", "kept", "ws://127.0.0.1:4000/bridge?token=kept"],
    ["no token at all", "http://127.0.0.1:4000/", undefined, "ws://127.0.0.1:4000/bridge?token="],
    ["a secure page", "https://127.0.0.1:4443/?token=t", undefined, "wss://127.0.0.1:4443/bridge?token=t"],
  ])("connects to /bridge with %s", (_name, url, kept, expected) => {
    const host = fakeHost({ url });
    if (kept) host.storage.set("skarvel.devhost.token", kept);
    createPageBridge((inbound) => socketWire(host, inbound));
    expect(socketOf().url).toBe(expected);
    expect(socketOf().binaryType).toBe("arraybuffer");
    if (url.includes("token=")) expect(host.storage.get("skarvel.devhost.token")).toBe(new URL(url).searchParams.get("token"));
  });

  it("connects without a kept token when the storage is refused", () => {
    setup({ url: "http://127.0.0.1:4000/?token=t", storageFails: true });
    expect(socketOf().url).toBe("ws://127.0.0.1:4000/bridge?token=t");
  });

  it("holds messages until the socket opens, then sends them in order", async () => {
    const { bridge, socket } = setup();
    void bridge.invoke("a");
    await bridge.listen("e", () => {});
    expect(socket.sent).toEqual([]);
    socket.open();
    void bridge.op("b");
    expect(socket.sent).toEqual([
      '{"t":"invoke","cmd":"a","args":{},"id":1}',
      '{"t":"listen","event":"e"}',
      '{"t":"op","op":"b","args":{},"id":2}',
    ]);
  });

  it("text frames are messages (unreadable ones dropped); binary frames are channel bytes", async () => {
    const { bridge, socket } = setup();
    socket.open();
    const got: unknown[] = [];
    const one = bridge.channel((m) => got.push(["one", m]));
    const p = bridge.invoke("x");
    socket.text("not json");
    socket.text(JSON.stringify({ t: "chan", ch: one.id, msg: { done: 1, total: 2 } }));
    socket.frame(one.id, [1, 2, 3]);
    socket.frame(one.id, []);
    socket.frame(0x01000001, [7]); // little-endian: not channel 1
    socket.onmessage?.({ data: new ArrayBuffer(3) });
    socket.text(JSON.stringify({ t: "reply", id: 1, ok: "done" }));
    await expect(p).resolves.toBe("done");
    expect(got).toEqual([["one", { done: 1, total: 2 }], ["one", new Uint8Array([1, 2, 3])], ["one", new Uint8Array()]]);
  });

  it("a closed socket fails the waiting calls and every later one; held messages are dropped", async () => {
    const { bridge, socket } = setup();
    const waiting = bridge.invoke("held").catch((e) => e);
    socket.close();
    expect(await waiting).toBe(SOCKET_CLOSED);
    expect(await bridge.invoke("later").catch((e) => e)).toBe(BRIDGE_UNAVAILABLE);
    await flush();
    expect(socket.sent).toEqual([]);
  });
});
