import { afterEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AboutDialog, formatBuildDate, resetStoredAppInfo } from "../dialogs/AboutDialog";
import { DialogRouter } from "../dialogs/DialogRouter";
import { openWithSystem } from "../state/core";
import { bugReportMailLink } from "../state/product";
import { useUiStore } from "../state/uiStore";
import { flush, installFakeCore } from "./fakeCore";

afterEach(() => resetStoredAppInfo());

const version = () => document.querySelector(".about-version")!.textContent;
const bugLink = () => screen.getByText(/Enviar relato por e-mail/).closest("a")!;

describe("the bug report", () => {
  it("encodes the subject's blanks and the body's line feeds", () => {
    const link = bugReportMailLink("0.5.1", "linux x86_64");
    expect(link).toBe(
      "mailto:contato@skarvel.app?subject=Bug%20no%20Skarvel%200.5.1&body=" +
        "Vers%C3%A3o%3A%200.5.1%0ASistema%3A%20linux%20x86_64%0A%0AO%20que%20aconteceu%3A%0A%0AO%20que%20era%20esperado%3A%0A%0APassos%20para%20reproduzir%3A%0A1.%0A2.%0A",
    );
  });

  it.each([["2025-03-14", "14/03/2025"], ["", ""], [undefined, ""]])("build date %s is shown as %s", (text, shown) => {
    expect(formatBuildDate(text)).toBe(shown);
  });
});

describe("opening with the system", () => {
  it.each(["https://skarvel.app", "http://x/", "mailto:ana@x", "tel:+5511"])("%s goes to the shell", async (url) => {
    const core = installFakeCore();
    await openWithSystem(url);
    expect(core.ops).toEqual([{ name: "opener.openUrl", args: { url } }]);
  });

  it.each(["telnet://x", "javascript:alert(1)", "file:///etc/passwd", "not a url"])("%s is refused before the shell", async (url) => {
    const core = installFakeCore();
    await expect(openWithSystem(url)).rejects.toBeInstanceOf(Error);
    expect(core.ops).toEqual([]);
  });
});

describe("the About dialog", () => {
  it("is shown by the router; before app_info answers the version stands alone and the report has an empty system", async () => {
    const core = installFakeCore();
    const info = core.hold("app_info");
    act(() => useUiStore.getState().openDialog({ type: "about" }));
    render(<DialogRouter />);
    expect(screen.getByRole("dialog", { name: "Sobre o Skarvel" })).toBeTruthy();
    expect(version()).toBe("Versão 0.5.1");
    expect(decodeURIComponent(bugLink().getAttribute("href") ?? "")).toBe("#");
    fireEvent.click(bugLink());
    await flush();
    expect(decodeURIComponent(core.ops[0].args!.url as string)).toContain("Sistema: \n\n");
    await act(async () => info.release({ version: "0.5.1", buildDate: "2025-03-14", os: "linux", arch: "x86_64" }));
    expect(version()).toBe("Versão 0.5.1 · 14/03/2025 · linux x86_64");
    expect([...document.querySelectorAll(".about-list dt")].map((d) => d.textContent)).toEqual(["Site", "Contato", "Encontrou um bug?", "Feito por"]);
    expect([...document.querySelectorAll(".about-list dd")].map((d) => d.textContent)).toEqual([" skarvel.app", " contato@skarvel.app", " Enviar relato por e-mail", "Equipe Skarvel"]);
    fireEvent.click(screen.getByText("Fechar", { selector: ".modal-footer button" }));
    expect(useUiStore.getState().dialog).toBeNull();
  });

  it("a later opening shows the last answer at once; a failed app_info keeps it", async () => {
    const core = installFakeCore();
    core.on("app_info", () => ({ version: "0.5.1", buildDate: "2025-03-14", os: "linux", arch: "x86_64" }));
    const first = render(<AboutDialog />);
    await act(() => flush());
    first.unmount();
    core.on("app_info", () => { throw "falhou"; });
    render(<AboutDialog />);
    expect(version()).toBe("Versão 0.5.1 · 14/03/2025 · linux x86_64");
    await act(() => flush());
    expect(version()).toBe("Versão 0.5.1 · 14/03/2025 · linux x86_64");
  });

  it("a link the system cannot open puts its label on the clipboard", async () => {
    const core = installFakeCore();
    core.on("app_info", () => { throw "falhou"; });
    core.on("op:opener.openUrl", () => Promise.reject("recusado"));
    render(<AboutDialog />);
    for (const label of ["skarvel.app", "contato@skarvel.app", "Enviar relato por e-mail"]) {
      const ev = fireEvent.click(screen.getByText(label).closest("a")!);
      expect(ev).toBe(false);
    }
    await act(() => flush());
    expect(core.ops.map((o) => [o.name, o.name === "opener.openUrl" ? String(o.args!.url).slice(0, 22) : o.args!.text])).toEqual([
      ["opener.openUrl", "https://skarvel.app"],
      ["opener.openUrl", "mailto:contato@skarvel"],
      ["opener.openUrl", "mailto:contato@skarvel"],
      ["clipboard.writeText", "skarvel.app"],
      ["clipboard.writeText", "contato@skarvel.app"],
      ["clipboard.writeText", "Enviar relato por e-mail"],
    ]);
  });
});
