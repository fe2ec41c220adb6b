import { describe, expect, it, vi } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { useWorkspaceStore } from "../state/workspaceStore";
import { installFakeCore } from "./fakeCore";
import { loadSampleWorkspace } from "./sampleWorkspace";
import { dialogShown, errorLine, field, openDialog, press, type } from "./dialogHelpers";

vi.setConfig({ testTimeout: 20000 });

async function setup() {
  const core = installFakeCore();
  await loadSampleWorkspace(core);
  useWorkspaceStore.getState().addProject({ name: "Vazio" });
  return core;
}

const projects = () => useWorkspaceStore.getState().workspace!.projects;
const warning = () => document.querySelector(".form-warning")?.textContent ?? null;

describe("TunnelDialog", () => {
  it("checks the name first, then the carrier; changing the project empties the carrier", async () => {
    await setup();
    await openDialog({ type: "tunnel" });
    expect(screen.getByRole("dialog", { name: "Novo túnel" })).toBeTruthy();
    await press("Salvar");
    expect(errorLine()).toBe("Informe um nome para o túnel.");
    type("Nome", "pg");
    fireEvent.change(field("Via conexão SSH"), { target: { value: "c1" } });
    const projectChoice = field<HTMLSelectElement>("Projeto");
    fireEvent.change(projectChoice, { target: { value: projects()[1].id } });
    expect(warning()).toBe("Este projeto não tem conexões SSH. Crie uma conexão antes de criar o túnel.");
    fireEvent.change(projectChoice, { target: { value: "p" } });
    await press("Salvar");
    expect(errorLine()).toBe("Escolha a conexão SSH que vai transportar o túnel.");
    fireEvent.change(field("Via conexão SSH"), { target: { value: "c2" } });
    await press("Salvar");
    expect(projects()[0].tunnels.at(-1)).toMatchObject({ name: "pg", sshConnectionId: "c2", kind: "local", bindPort: 8080 });
    expect(dialogShown()).toBe(false);
  });

  it("an existing tunnel whose project has no SSH connection left shows the warning and refuses the carrier", async () => {
    await setup();
    useWorkspaceStore.getState().mutate((ws) => ({
      ...ws, projects: ws.projects.map((p) => (p.id === "p" ? { ...p, nodes: p.nodes.filter((n) => n.id === "w") } : p)),
    }));
    await openDialog({ type: "tunnel", projectId: "p", tunnelId: "t1" });
    expect(screen.getByRole("dialog", { name: "Editar túnel" })).toBeTruthy();
    expect(document.querySelector("select")).toBeNull();
    expect(warning()).toContain("Este projeto não tem conexões SSH.");
    await press("Salvar");
    expect(errorLine()).toBe("A conexão SSH deve pertencer ao projeto escolhido.");
  });

  it.each([
    ["0.0.0.0", "Escutar em 0.0.0.0 expõe o túnel para outras máquinas da rede."],
    ["", "Escutar em (vazio) expõe o túnel para outras máquinas da rede."],
    [" 127.0.0.1", "Escutar em  127.0.0.1 expõe o túnel para outras máquinas da rede."],
    ["localhost", null],
    ["::1", null],
  ])("a listening address of %j warns: %s", async (host, text) => {
    await setup();
    await openDialog({ type: "tunnel", projectId: "p", tunnelId: "t1" });
    type("Escutar em (host local)", host);
    expect(warning()).toBe(text);
  });

  it("a cleared local port is removed and refused; a dynamic tunnel keeps its destination", async () => {
    await setup();
    await openDialog({ type: "tunnel", projectId: "p", tunnelId: "t1" });
    type("Porta local", "");
    await press("Salvar");
    expect(errorLine()).toBe("Porta de escuta inválida (1–65535).");
    type("Porta local", "1080");
    fireEvent.change(field("Tipo"), { target: { value: "dynamic" } });
    expect(() => field("Porta de destino")).toThrow();
    expect([...field<HTMLSelectElement>("Tipo").options].map((o) => [o.textContent, o.disabled])).toEqual([
      ["-L Local (encaminhar porta local)", false], ["-D Dinâmico (proxy SOCKS5)", false], ["-R Remoto (em breve)", true],
    ]);
    await press("Salvar");
    expect(projects()[0].tunnels[0]).toMatchObject({ id: "t1", kind: "dynamic", bindPort: 1080, destHost: "x", destPort: 2 });
  });
});
