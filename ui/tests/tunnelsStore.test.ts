// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import { useTunnelsStore } from "../state/tunnelsStore";
import { useUiStore } from "../state/uiStore";
import { installFakeCore, type FakeCore } from "./fakeCore";
import { loadSampleWorkspace } from "./sampleWorkspace";

let core: FakeCore;
const ts = () => useTunnelsStore.getState();
const toasts = () => useUiStore.getState().toasts.map((t) => [t.kind, t.text]);

beforeEach(async () => {
  core = installFakeCore();
  await loadSampleWorkspace(core);
});

describe("tunnels", () => {
  it("starts with the tunnel and its SSH connection; the event sets it active", async () => {
    await ts().startTunnel("p", "t1");
    const call = core.named("tunnel_start")[0].args;
    expect(call.tunnel.id).toBe("t1");
    expect(call.connection.id).toBe("c1");
    expect(ts().tunnels.t1).toEqual({ status: "starting", error: null, sessionId: null });
    ts().applyTunnelStatus({ tunnelId: "t1", status: "active", error: null, sessionId: null });
    expect(ts().tunnels.t1.status).toBe("active");
  });

  it("failures: missing connection, refused start, error events", async () => {
    await ts().startTunnel("p", "t2");
    expect(ts().tunnels.t2).toBeUndefined();
    core.on("tunnel_start", () => { throw "o túnel \"db\" já está ativo"; });
    await ts().startTunnel("p", "t1");
    expect(ts().tunnels.t1).toEqual({ status: "error", error: "o túnel \"db\" já está ativo", sessionId: null });
    ts().applyTunnelStatus({ tunnelId: "t1", status: "error", error: "conexão SSH encerrada", sessionId: null });
    ts().applyTunnelStatus({ tunnelId: "t1", status: "error", error: "", sessionId: null });
    await ts().startTunnel("p", "missing");
    expect(toasts()).toEqual([
      ["error", "A conexão SSH deste túnel não existe mais."],
      ["error", "Túnel \"db\": o túnel \"db\" já está ativo"],
      ["error", "Túnel: conexão SSH encerrada"],
    ]);
  });

  it("stop ignores failures; sync rebuilds from the core", async () => {
    core.on("tunnel_stop", () => { throw "x"; });
    await ts().stopTunnel("t1");
    expect(ts().tunnels.t1).toEqual({ status: "stopped", error: null, sessionId: null });
    core.on("tunnel_list_active", () => [{ tunnelId: "t9", sessionId: "s" }]);
    await ts().syncActiveTunnels();
    expect(ts().tunnels).toEqual({ t9: { status: "active", error: null, sessionId: "s" } });
    core.on("tunnel_list_active", () => { throw "x"; });
    await ts().syncActiveTunnels();
    expect(ts().tunnels).toEqual({});
  });
});
