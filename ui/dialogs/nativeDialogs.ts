// The shell's native file dialogs. Each answers the chosen path, or null when the user cancels.
import { shellOp } from "../state/core";

export interface FileFilter { name: string; extensions: string[] }

export async function chooseFile(options: { title?: string; filters?: FileFilter[]; directory?: boolean }): Promise<string | null> {
  const answer = await shellOp<unknown>("dialog.open", { multiple: false, directory: options.directory ?? false, ...options });
  return typeof answer === "string" && answer ? answer : null;
}

export async function chooseSavePath(options: { title?: string; defaultPath?: string; filters?: FileFilter[] }): Promise<string | null> {
  const answer = await shellOp<unknown>("dialog.save", options);
  return typeof answer === "string" && answer ? answer : null;
}
