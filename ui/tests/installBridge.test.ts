// @vitest-environment node
import { describe, expect, it } from "vitest";
import { installBridge } from "../bridge/install";
import { fakeHost, FakeWebSocket } from "./fakeBridgeHost";

describe("installing the bridge", () => {
  it("makes nothing without the shell's configuration", () => {
    const host = fakeHost();
    installBridge(host);
    expect(host.__SKARVEL_BRIDGE__).toBeUndefined();
    expect(FakeWebSocket.made).toEqual([]);
    expect(host.clicks).toEqual([]);
  });

  it("takes the configuration away from the page and installs one fixed bridge, once", () => {
    const host = fakeHost({ config: { kind: "websocket" } });
    installBridge(host);
    const bridge = host.__SKARVEL_BRIDGE__;
    expect(Object.keys(bridge!).sort()).toEqual(["channel", "invoke", "listen", "op"]);
    expect("__SKARVEL_TRANSPORT__" in host).toBe(false);
    const d = Object.getOwnPropertyDescriptor(host, "__SKARVEL_BRIDGE__")!;
    expect([d.writable, d.configurable, d.enumerable]).toEqual([false, false, false]);
    expect(Object.isFrozen(bridge)).toBe(true);

    host.__SKARVEL_TRANSPORT__ = { kind: "websocket" };
    installBridge(host);
    expect(host.__SKARVEL_BRIDGE__).toBe(bridge);
    expect("__SKARVEL_TRANSPORT__" in host).toBe(false);
    expect(FakeWebSocket.made).toHaveLength(1);
    expect(host.clicks).toHaveLength(1);
  });

  it("the desktop window's configuration gives the WebKit wire with its key", () => {
    const host = fakeHost({ config: { kind: "webkit", handler: "skarvel", receive: "__SKARVEL_RECV__", key: "k" } });
    installBridge(host);
    void host.__SKARVEL_BRIDGE__!.invoke("app_info");
    expect(host.posted).toEqual(['{"t":"invoke","cmd":"app_info","args":{},"id":1,"k":"k"}']);
    expect(typeof host.__SKARVEL_RECV__).toBe("function");
    expect(FakeWebSocket.made).toEqual([]);
  });
});
