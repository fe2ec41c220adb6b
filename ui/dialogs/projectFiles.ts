// What the export and import dialogs share: the file filter and the suggested file name.
import type { FileFilter } from "./nativeDialogs";

export const projectFileFilters: FileFilter[] = [{ name: "Skarvel", extensions: ["skarvel", "velmora"] }];

/** A project name as a file name: characters no file name may hold (a "/" would make a folder) become "_". */
export function exportFileName(projectNames: string[]): string {
  const base = projectNames.length === 1 ? projectNames[0] : "skarvel-projetos";
  const clean = base.replace(/[\\/:*?"<>|\u0000-\u001f]/g, "_").trim().replace(/^\.+$/, "_");
  return (clean || "skarvel-projetos") + ".skarvel";
}
