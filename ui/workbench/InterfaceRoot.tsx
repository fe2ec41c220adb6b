import { useEffect } from "react";
import { createRoot } from "react-dom/client";
import { suppressEngineMenu } from "./engineMenu";
import { VaultGate } from "./VaultGate";
import { Workbench } from "./Workbench";

export function InterfaceRoot() {
  useEffect(() => suppressEngineMenu(window), []);
  return (
    <VaultGate>
      <Workbench />
    </VaultGate>
  );
}

export function mountInterface(): void {
  const el = document.getElementById("root");
  if (el) createRoot(el).render(<InterfaceRoot />);
}
