import { createRoot } from "react-dom/client";
import { VaultGate } from "./VaultGate";
import { Workbench } from "./Workbench";

export function InterfaceRoot() {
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
