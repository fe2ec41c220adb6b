import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setTransport } from "../state/core";
import { initialUiState, useUiStore } from "../state/uiStore";
import { resetWorkspaceStore } from "../state/workspaceStore";
import { resetSessionStore } from "../state/sessionStore";
import { useVaultStore } from "../state/vaultStore";

afterEach(() => {
  cleanup();
  setTransport(null);
  useUiStore.setState({ ...initialUiState, hostKeys: [], toasts: [] });
  resetWorkspaceStore();
  resetSessionStore();
  useVaultStore.setState({ status: null, error: null });
  localStorage.clear();
});
