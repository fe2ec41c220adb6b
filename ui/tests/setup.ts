import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setTransport } from "../state/core";
import { initialUiState, useUiStore } from "../state/uiStore";
import { resetWorkspaceStore } from "../state/workspaceStore";
import { resetTabsStore } from "../state/tabsStore";
import { resetTunnelsStore } from "../state/tunnelsStore";
import { useVaultStore } from "../state/vaultStore";
import { resetWslListStore } from "../state/wslListStore";

afterEach(() => {
  cleanup();
  setTransport(null);
  useUiStore.setState({ ...initialUiState, hostKeys: [], toasts: [] });
  resetWorkspaceStore();
  resetTabsStore();
  resetTunnelsStore();
  resetWslListStore();
  useVaultStore.setState({ status: null, error: null });
  localStorage.clear();
});
