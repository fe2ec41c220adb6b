import { afterEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { setTransport } from "../state/core";
import { initialUiState, useUiStore } from "../state/uiStore";
import { resetWorkspaceStore } from "../state/workspaceStore";
import { resetTabsStore } from "../state/tabsStore";
import { resetTunnelsStore } from "../state/tunnelsStore";
import { useVaultStore } from "../state/vaultStore";
import { resetWslListStore } from "../state/wslListStore";

// The terminal widget's stand-in (see fakeTerminalWidget.ts).
vi.mock("@xterm/xterm", async () => ({ Terminal: (await import("./fakeTerminalWidget")).FakeTerminalWidget }));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));

afterEach(() => {
  cleanup();
  setTransport(null);
  useUiStore.setState({ ...initialUiState, hostKeys: [], toasts: [] });
  resetWorkspaceStore();
  resetTabsStore();
  resetTunnelsStore();
  resetWslListStore();
  useVaultStore.setState({ status: null, error: null });
  // Tests of code that needs no page run without one ("@vitest-environment node"): no storage there.
  globalThis.localStorage?.clear();
});
