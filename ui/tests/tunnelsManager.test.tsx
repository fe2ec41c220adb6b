import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { TunnelsManager } from "../workbench/tunnels/TunnelsManager";
import { useTunnelsStore } from "../state/tunnelsStore";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { events } from "../state/core";
import { flush } from "./fakeCore";
import { renderOn, treeWorkspace } from "./workbenchFixtures";

const withTunnels = () => {
  const doc = treeWorkspace();
  doc.projects[0].tunnels = [
    { id: "t1", name: "pg", kind: "local", sshConnectionId: "c2", bindHost: "127.0.0.1", bindPort: 15432, destHost: "db", destPort: 5432, startWithConnection: false },
    { id: "t2", name: "socks", kind: "dynamic", sshConnectionId: "c1", bindHost: "127.0.0.1", bindPort: 1080, startWithConnection: true } as never,
    { id: "t3", name: "rev", kind: "remote", sshConnectionId: "c1", bindHost: "0.0.0.0", bindPort: 8022, destHost: "127.0.0.1", destPort: 22, startWithConnection: false },
    { id: "t4", name: "old", kind: "local", sshConnectionId: "gone", bindHost: "127.0.0.1", bindPort: 1, destHost: "x", destPort: 2, startWithConnection: false },
  ];
  return doc;
};

const rowOf = (id: string) => document.querySelector(`tr[data-tunnel-id="${id}"]`) as HTMLElement;
const cells = (id: string) => [...rowOf(id).querySelectorAll("td")].map((td) => td.textContent);
const buttons = (id: string) => [...rowOf(id).querySelectorAll("button")].map((b) => [b.title, b.disabled]);

describe("the tunnels manager", () => {
  it("without tunnels: the empty text, and no new tunnel without a project", async () => {
    await renderOn(<TunnelsManager />, { version: 1, projects: [], settings: {} });
    expect(screen.getByText("Nenhum túnel cadastrado.")).toBeTruthy();
    expect(screen.getByText(/Crie túneis aqui ou na aba "Túneis" de uma conexão\. Marque "iniciar com a conexão" para que subam automaticamente quando o terminal daquela conexão for aberto\./)).toBeTruthy();
    expect((screen.getByText(/Novo túnel/) as HTMLButtonElement).disabled).toBe(true);
  });

  it("one table per project with tunnels, each row as stored", async () => {
    await renderOn(<TunnelsManager />, withTunnels());
    expect([...document.querySelectorAll(".tunnel-group h3")].map((h) => h.textContent)).toEqual(["Infra"]);
    expect([...document.querySelectorAll("th")].map((th) => th.textContent)).toEqual(["", "Nome", "Tipo", "Encaminhamento", "Via SSH", "Auto", ""]);
    expect(cells("t1")).toEqual(["", "pg", "Local", "-L 127.0.0.1:15432 → db:5432", "db-01", "—", ""]);
    expect(cells("t2")).toEqual(["", "socks", "SOCKS5", "-D 127.0.0.1:1080 (SOCKS5)", "web-01", "Sim", ""]);
    expect(cells("t3")).toEqual(["", "rev", "Remoto", "-R 0.0.0.0:8022 → 127.0.0.1:22", "web-01", "—", ""]);
    expect(cells("t4")[4]).toBe("(conexão removida)");
    expect(buttons("t3")).toEqual([["Túnel remoto ainda não suportado", true], ["Editar", false], ["Excluir", false]]);
    expect(buttons("t1")).toEqual([["Iniciar", false], ["Editar", false], ["Excluir", false]]);
    fireEvent.click(within(rowOf("t3")).getByTitle("Editar"));
    expect(useUiStore.getState().dialog).toEqual({ type: "tunnel", projectId: "p", tunnelId: "t3" });
    fireEvent.click(screen.getByText(/Novo túnel/));
    expect(useUiStore.getState().dialog).toEqual({ type: "tunnel" });
  });

  it("follows the status events: a tunnel started with a terminal shows Parar and the badge; stopping it from here stops it", async () => {
    const { core } = await renderOn(<TunnelsManager />, withTunnels());
    await events.onTunnelStatus((p) => useTunnelsStore.getState().applyTunnelStatus(p));
    const dot = () => rowOf("t2").querySelector(".status-dot") as HTMLElement;
    expect([dot().className, dot().title]).toEqual(["status-dot stopped", "stopped"]);
    act(() => core.emit("tunnel://status", { tunnelId: "t2", status: "active", error: null, sessionId: "sess-1" }));
    expect([dot().className, cells("t2")[1], buttons("t2")[0][0]]).toEqual(["status-dot active", "socksvia sessão", "Parar"]);
    await act(async () => fireEvent.click(within(rowOf("t2")).getByTitle("Parar")));
    await act(() => flush());
    expect(core.named("tunnel_stop").map((c) => c.args)).toEqual([{ tunnelId: "t2" }]);
    expect([dot().className, buttons("t2")[0][0]]).toEqual(["status-dot stopped", "Iniciar"]);
    act(() => core.emit("tunnel://status", { tunnelId: "t1", status: "error", error: "bind: endereço em uso", sessionId: null }));
    expect([rowOf("t1").querySelector(".status-dot")!.getAttribute("title"), buttons("t1")[0][0]]).toEqual(["bind: endereço em uso", "Iniciar"]);
    expect(useUiStore.getState().toasts.map((t) => t.text)).toEqual(["Túnel: bind: endereço em uso"]);
  });

  it("starting: the state shows starting, and a failure the error and its toast; a gone connection says so", async () => {
    const { core } = await renderOn(<TunnelsManager />, withTunnels());
    const start = core.hold("tunnel_start");
    fireEvent.click(within(rowOf("t1")).getByTitle("Iniciar"));
    await act(() => flush());
    expect([rowOf("t1").querySelector(".status-dot")!.className, buttons("t1")[0][0]]).toEqual(["status-dot starting", "Parar"]);
    await act(async () => start.fail("Command tunnel_start not found"));
    await act(() => flush());
    expect(rowOf("t1").querySelector(".status-dot")!.getAttribute("title")).toBe("Command tunnel_start not found");
    fireEvent.click(within(rowOf("t4")).getByTitle("Iniciar"));
    expect(useUiStore.getState().toasts.map((t) => t.text)).toEqual([
      'Túnel "pg": Command tunnel_start not found',
      "A conexão SSH deste túnel não existe mais.",
    ]);
  });

  it("deleting asks; a running tunnel is stopped first; one still starting is not waited for", async () => {
    const { core } = await renderOn(<TunnelsManager />, withTunnels());
    act(() => useTunnelsStore.setState({ tunnels: { t1: { status: "active", error: null, sessionId: null }, t2: { status: "starting", error: null, sessionId: null } } }));
    fireEvent.click(within(rowOf("t1")).getByTitle("Excluir"));
    const req = useUiStore.getState().confirmReq!;
    expect(req).toMatchObject({ title: "Excluir túnel", message: 'Excluir o túnel "pg"?', confirmLabel: "Excluir", danger: true });
    const stop = core.hold("tunnel_stop");
    await act(async () => req.resolve(true));
    expect(rowOf("t1")).not.toBeNull();
    await act(async () => stop.release());
    await act(() => flush());
    expect(rowOf("t1")).toBeNull();
    fireEvent.click(within(rowOf("t2")).getByTitle("Excluir"));
    await act(async () => useUiStore.getState().confirmReq!.resolve(true));
    expect(rowOf("t2")).toBeNull();
    expect(stop.calls).toBe(1);
    expect(useWorkspaceStore.getState().workspace!.projects[0].tunnels.map((t) => t.id)).toEqual(["t3", "t4"]);
  });
});
