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

/** Several files (not folders); null when the user cancels. */
export async function chooseFiles(options: { title?: string; filters?: FileFilter[] }): Promise<string[] | null> {
  const answer = await shellOp<unknown>("dialog.open", { ...options, multiple: true, directory: false });
  if (typeof answer === "string") return answer ? [answer] : null;
  return Array.isArray(answer) ? answer.filter((p): p is string => typeof p === "string" && p !== "") : null;
}

/** One folder; null when the user cancels or the answer is not a single path. */
export async function chooseFolder(options: { title?: string }): Promise<string | null> {
  const answer = await shellOp<unknown>("dialog.open", { ...options, multiple: false, directory: true });
  return typeof answer === "string" && answer ? answer : null;
}
