import { describe, expect, it, vi } from "vitest";
import { act, screen } from "@testing-library/react";
import { exportFileName } from "../dialogs/projectFiles";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { flush, installFakeCore } from "./fakeCore";
import { loadSampleWorkspace } from "./sampleWorkspace";
import { check, dialogShown, errorLine, field, openDialog, press, type } from "./dialogHelpers";

vi.setConfig({ testTimeout: 20000 });

async function setup() {
  const core = installFakeCore();
  await loadSampleWorkspace(core);
  const store = useWorkspaceStore.getState();
  store.addProject({ name: "Rede/Fábrica" });
  store.addProject({ name: "Q" });
  return core;
}

const ids = () => useWorkspaceStore.getState().workspace!.projects.map((p) => p.id);
const toasts = () => useUiStore.getState().toasts.map((t) => [t.kind, t.text]);
const ticked = () => [...document.querySelectorAll<HTMLInputElement>(".check-list input")].map((b) => b.checked);
const primary = () => document.querySelector<HTMLButtonElement>(".modal-footer .btn.primary")!;

describe("ExportDialog", () => {
  it("preselects the given projects, else all", async () => {
    await setup();
    await openDialog({ type: "export", projectIds: [ids()[1]] });
    expect(ticked()).toEqual([false, true, false]);
    await act(async () => useUiStore.getState().openDialog({ type: "export" }));
    expect(ticked()).toEqual([true, true, true]);
  });

  it("checks the selection and the passwords before opening the save dialog", async () => {
    const core = await setup();
    await openDialog({ type: "export" });
    for (const name of ["P", "Rede/Fábrica", "Q"]) check(name, false);
    await press("Exportar…");
    expect(errorLine()).toBe("Selecione ao menos um projeto.");
    check("Q");
    expect(field("Confirmar").disabled).toBe(true);
    type("Senha do arquivo (opcional)", "segredo1");
    await press("Exportar…");
    expect(errorLine()).toBe("As senhas não conferem.");
    expect(core.ops).toEqual([]);
  });

  it.each([
    ["three projects with a password", undefined, "s3nha", "/tmp/x.skarvel", "skarvel-projetos.skarvel", "3 projeto(s) exportado(s) com senha.", "s3nha"],
    ["one project without a password, its name made a file name", 1, "", "/tmp/y.skarvel", "Rede_Fábrica.skarvel", "1 projeto(s) exportado(s).", null],
  ])("exports %s", async (_n, only, password, chosen, suggested, toast, sent) => {
    const core = await setup();
    core.on("op:dialog.save", () => chosen);
    core.on("export_projects", () => null);
    await openDialog({ type: "export", projectIds: only === undefined ? undefined : [ids()[only]] });
    if (password) {
      type("Senha do arquivo (opcional)", password);
      type("Confirmar", password);
    }
    await press("Exportar…");
    expect(core.ops[0]).toMatchObject({ name: "dialog.save", args: { defaultPath: suggested, filters: [{ name: "Skarvel", extensions: ["skarvel", "velmora"] }] } });
    const [call] = core.named("export_projects");
    expect(call.args.path).toBe(chosen);
    expect(call.args.password).toBe(sent);
    expect(call.args.projects.map((p: { id: string }) => p.id)).toEqual(only === undefined ? ids() : [ids()[only]]);
    expect(toasts()).toEqual([["success", toast]]);
    expect(dialogShown()).toBe(false);
  });

  it("is busy while writing, keeps the dialog open with the core's text on failure, and a cancelled save does nothing", async () => {
    const core = await setup();
    const answers: (string | null)[] = [null, "/tmp/z.skarvel"];
    core.on("op:dialog.save", () => answers.shift());
    const held = core.hold("export_projects");
    await openDialog({ type: "export" });
    await press("Exportar…");
    expect(core.named("export_projects")).toEqual([]);
    await press("Exportar…");
    expect(primary().textContent).toBe("Exportando…");
    expect(primary().disabled).toBe(true);
    await act(async () => { held.fail("Permissão negada"); await flush(); });
    expect(errorLine()).toBe("Permissão negada");
    expect(primary().textContent).toBe("Exportar…");
    expect(dialogShown()).toBe(true);
  });

  it.each([
    [["a/b"], "a_b.skarvel"],
    [['x:y*?"<>|\\z'], "x_y_______z.skarvel"],
    [[".."], "_.skarvel"],
    [["  "], "skarvel-projetos.skarvel"],
    [["P", "Q"], "skarvel-projetos.skarvel"],
  ])("the file name for %j is %s", (names, expected) => {
    expect(exportFileName(names)).toBe(expected);
  });
});

describe("ImportDialog", () => {
  it("a sealed file asks for its password; Importar waits for it and the import is toasted with the secrets", async () => {
    const core = await setup();
    core.on("op:dialog.open", () => "/tmp/in.skarvel");
    core.on("import_peek", () => ({ encrypted: true, projectCount: null, appVersion: "0.5.1" }));
    core.on("import_file", () => ({ projects: [{ id: "n1", name: "Q", nodes: [], tunnels: [] }, { id: "n2", name: "Novo", nodes: [], tunnels: [] }], secretsImported: 1 }));
    await openDialog({ type: "import" });
    expect(primary().disabled).toBe(true);
    await press("Escolher arquivo .skarvel…");
    expect(core.ops[0].args).toMatchObject({ multiple: false, directory: false, filters: [{ name: "Skarvel", extensions: ["skarvel", "velmora"] }] });
    expect(document.querySelector(".info-box")!.textContent).toBe("/tmp/in.skarvelArquivo criptografado — informe a senha usada na exportação.");
    expect(primary().disabled).toBe(true);
    type("Senha do arquivo", "pw");
    expect(primary().disabled).toBe(false);
    await press("Importar");
    expect(core.named("import_file")[0].args).toEqual({ path: "/tmp/in.skarvel", password: "pw" });
    expect(useWorkspaceStore.getState().workspace!.projects.slice(-2).map((p) => p.name)).toEqual(["Q (importado)", "Novo"]);
    expect(toasts()).toEqual([["success", "2 projeto(s) importado(s), 1 senha(s) no cofre."]]);
    expect(dialogShown()).toBe(false);
  });

  it("a clear file shows its count and imports without a password", async () => {
    const core = await setup();
    core.on("op:dialog.open", () => "/tmp/c.skarvel");
    core.on("import_peek", () => ({ encrypted: false, projectCount: null, appVersion: "0.5.1" }));
    core.on("import_file", () => ({ projects: [{ id: "n1", name: "Z", nodes: [], tunnels: [] }], secretsImported: 0 }));
    await openDialog({ type: "import" });
    await press("Escolher arquivo .skarvel…");
    expect(document.querySelector(".info-box")!.textContent).toContain("0 projeto(s). Arquivo sem senha: nenhuma senha de conexão será importada.");
    expect(screen.queryByText("Senha do arquivo")).toBeNull();
    await press("Importar");
    expect(core.named("import_file")[0].args).toEqual({ path: "/tmp/c.skarvel", password: null });
    expect(toasts()).toEqual([["success", "1 projeto(s) importado(s)."]]);
  });

  it("a file the core refuses hides the earlier notice; a wrong password keeps the file and the password", async () => {
    const core = await setup();
    const files = ["/tmp/good.skarvel", "/tmp/bad.json", null];
    core.on("op:dialog.open", () => files.shift());
    core.on("import_peek", ({ path }) => {
      if (path === "/tmp/bad.json") throw "não é um arquivo de exportação do Skarvel";
      return { encrypted: true, projectCount: null, appVersion: "0.5.1" };
    });
    core.on("import_file", () => {
      throw "Senha incorreta ou arquivo corrompido";
    });
    await openDialog({ type: "import" });
    await press("Escolher arquivo .skarvel…");
    type("Senha do arquivo", "errada");
    await press("Importar");
    expect(errorLine()).toBe("Senha incorreta ou arquivo corrompido");
    expect(field("Senha do arquivo").value).toBe("errada");
    expect(document.querySelector(".info-box")).not.toBeNull();
    await press("Escolher arquivo .skarvel…");
    expect(errorLine()).toBe("não é um arquivo de exportação do Skarvel");
    expect(document.querySelector(".info-box")).toBeNull();
    expect(primary().disabled).toBe(true);
    await press("Escolher arquivo .skarvel…");
    expect(errorLine()).toBeNull();
    expect(document.querySelector(".info-box")).toBeNull();
  });
});
