// @vitest-environment node
import { describe, expect, it } from "vitest";
import { webkitWire } from "../bridge/webkitWire";
import { BRIDGE_UNAVAILABLE, createPageBridge } from "../bridge/pageBridge";
import type { WebkitTransportConfig } from "../bridge/host";
import { flush } from "./fakeCore";
import { fakeHost } from "./fakeBridgeHost";

const config: WebkitTransportConfig = { kind: "webkit", handler: "skarvel", receive: "__SKARVEL_RECV__", key: "k3y" };

function setup(handler: string | null = "skarvel") {
  const host = fakeHost({ handler });
  const bridge = createPageBridge((inbound) => webkitWire(host, config, inbound));
  const receive = host.__SKARVEL_RECV__ as (m: unknown) => void;
  return { host, bridge, receive };
}

describe("the desktop window's wire", () => {
  it("posts each message as JSON text with the window's key after the message's own keys", async () => {
    const { host, bridge } = setup();
    void bridge.invoke("ssh_open", { args: { a: 1 }, onEvent: bridge.channel(() => {}) });
    void bridge.op("window.isFullscreen");
    const off = await bridge.listen("ssh://hostkey", () => {});
    off();
    expect(host.posted).toEqual([
      '{"t":"invoke","cmd":"ssh_open","args":{"args":{"a":1},"onEvent":{"__channel":1}},"id":1,"k":"k3y"}',
      '{"t":"op","op":"window.isFullscreen","args":{},"id":2,"k":"k3y"}',
      '{"t":"listen","event":"ssh://hostkey","k":"k3y"}',
      '{"t":"unlisten","event":"ssh://hostkey","k":"k3y"}',
    ]);
  });

  it("the shell answers through the receive function, which the page cannot replace", async () => {
    const { host, bridge, receive } = setup();
    const got: unknown[] = [];
    const ch = bridge.channel((m) => got.push(m));
    const p = bridge.invoke("app_info");
    receive({ t: "chan", ch: ch.id, bytes: "/wA=" });
    receive({ t: "reply", id: 1, ok: { os: "linux" } });
    await expect(p).resolves.toEqual({ os: "linux" });
    expect(got).toEqual([new Uint8Array([255, 0])]);
    const d = Object.getOwnPropertyDescriptor(host, "__SKARVEL_RECV__")!;
    expect([d.writable, d.configurable, d.enumerable]).toEqual([false, false, false]);
  });

  it("without the message handler every call fails with the bridge's text", async () => {
    const { host, bridge } = setup(null);
    const failed = await bridge.invoke("app_info").catch((e) => e);
    await bridge.listen("e", () => {});
    await flush();
    expect(failed).toBe(BRIDGE_UNAVAILABLE);
    expect(host.posted).toEqual([]);
  });
});
