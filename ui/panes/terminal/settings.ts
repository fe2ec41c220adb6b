// The effective terminal settings of a tab: the workspace's, overlaid by its connection's own.
import { findConnection, type Workspace } from "../../state/model";
import { effectiveTerminalSettings, type TerminalSettings } from "../../state/terminalSettings";

export function tabTerminalSettings(workspace: Workspace | null, connectionId: string): TerminalSettings {
  const override = findConnection(workspace, connectionId)?.connection.terminal;
  return effectiveTerminalSettings(workspace?.settings?.terminal, override);
}
