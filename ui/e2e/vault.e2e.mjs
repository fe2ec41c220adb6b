// The first screens against the real core: create the vault, lock, unlock with a wrong then the right password.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const PASSWORD = "correct horse battery";

async function createVault(page) {
  await page.getByRole("heading", { name: "Criar senha mestre" }).waitFor();
  await page.getByPlaceholder("Senha mestre").fill(PASSWORD);
  await page.getByPlaceholder("Confirmar senha").fill(PASSWORD);
  await page.getByRole("button", { name: "Criar cofre" }).click();
}

export const tests = [
  {
    name: "create the vault, lock, unlock wrong then right, the workbench runs",
    // asked with no arguments, each of these refuses them and changes nothing
    needs: ["vault_create", "vault_unlock", "workspace_save"],
    async run(page) {
      await page.getByRole("heading", { name: "Criar senha mestre" }).waitFor();
      await page.getByPlaceholder("Senha mestre").fill("short");
      await page.getByPlaceholder("Confirmar senha").fill("short");
      await page.getByRole("button", { name: "Criar cofre" }).click();
      await page.getByText("Use pelo menos 8 caracteres.").waitFor();

      await page.getByPlaceholder("Senha mestre").fill(PASSWORD);
      await page.getByPlaceholder("Confirmar senha").fill(PASSWORD);
      await page.getByRole("button", { name: "Criar cofre" }).click();
      await page.getByTestId("workbench").waitFor();
      await page.locator(".lock-screen").waitFor({ state: "detached" });

      await page.getByTitle("Bloquear cofre").click();
      await page.getByRole("heading", { name: "Cofre bloqueado" }).waitFor();
      // the workbench keeps running under the lock screen
      await page.getByTestId("workbench").waitFor({ state: "attached" });

      const unlock = page.getByRole("button", { name: "Desbloquear" });
      if (!(await unlock.isDisabled())) throw new Error("unlock must be disabled while the password is empty");
      await page.getByPlaceholder("Senha mestre").fill("not the password");
      await unlock.click();
      await page.getByText("Senha incorreta ou arquivo corrompido").waitFor();
      const kept = await page.getByPlaceholder("Senha mestre").inputValue();
      if (kept !== "not the password") throw new Error("the typed text must stay after a refusal");

      await page.getByPlaceholder("Senha mestre").fill(PASSWORD);
      await unlock.click();
      await page.locator(".lock-screen").waitFor({ state: "detached" });
      await page.getByTestId("workbench").waitFor();
    },
  },
  {
    name: "a workspace file that cannot be read shows the load-error screen with the core's text",
    needs: ["vault_create", "workspace_save"],
    prepare(appData) {
      mkdirSync(appData, { recursive: true, mode: 0o700 });
      writeFileSync(join(appData, "workspace.json"), "{ not json", { mode: 0o600 });
    },
    async run(page) {
      await createVault(page);
      await page.getByRole("heading", { name: "Não foi possível carregar o workspace" }).waitFor();
      const text = await page.locator(".fatal pre").innerText();
      if (!text.includes("JSON inválido")) throw new Error("the core's text is missing: " + text);
      await page.getByText("workspace.json.bak").waitFor();
      if (await page.getByTestId("workbench").count()) throw new Error("no frame may show over a load error");
    },
  },
];
