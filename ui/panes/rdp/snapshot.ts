// The PNG screenshot of a remote desktop: its file name, where it goes, and saving it.
import { chooseSavePath } from "../../dialogs/nativeDialogs";
import { commands, errorText } from "../../state/core";
import type { SnapshotSettings } from "../../state/terminalSettings";
import { useUiStore } from "../../state/uiStore";

const pad = (n: number) => String(n).padStart(2, "0");

/** The UTC time as 2026-12-14_16-30-05. */
export function snapshotStamp(now: Date): string {
  return `${now.getUTCFullYear()}-${pad(now.getUTCMonth() + 1)}-${pad(now.getUTCDate())}_` +
    `${pad(now.getUTCHours())}-${pad(now.getUTCMinutes())}-${pad(now.getUTCSeconds())}`;
}

// Characters no file name may hold on Windows, and control characters (which no file name should).
const UNSAFE = /[\\/:*?"<>|\u0000-\u001f\u007f-\u009f]+/g;

/** The tab title with every run of unsafe characters made one "_", the time stamp and ".png". */
export function snapshotFileName(title: string, now: Date): string {
  return title.replace(UNSAFE, "_") + "_" + snapshotStamp(now) + ".png";
}

/** The folder separator of the system the interface runs on. */
export function pathSeparator(userAgent: string): string {
  return userAgent.includes("Windows") ? "\\" : "/";
}

/** Saves the canvas as a PNG: into the default folder without asking when the settings say so,
 * else where the save dialog says; the outcome is a toast. */
export async function saveDesktopSnapshot(canvas: HTMLCanvasElement, title: string, settings: SnapshotSettings | undefined, now = new Date()): Promise<void> {
  const toast = useUiStore.getState().toast;
  const name = snapshotFileName(title, now);
  const sep = pathSeparator(navigator.userAgent);
  const dir = settings?.defaultDir || null;
  let path: string | null;
  if (settings?.alwaysUseDefault && dir) {
    path = dir + sep + name;
  } else {
    try {
      path = await chooseSavePath({
        title: "Salvar imagem da área de trabalho",
        defaultPath: dir ? dir + sep + name : name,
        filters: [{ name: "PNG", extensions: ["png"] }],
      });
    } catch (e) {
      toast("error", "Não foi possível salvar: " + errorText(e));
      return;
    }
    if (!path) return;
  }
  try {
    const data = canvas.toDataURL("image/png");
    await commands.saveBinaryFile(path, data.slice(data.indexOf(",") + 1));
    toast("success", "Imagem salva: " + path);
  } catch (e) {
    toast("error", "Não foi possível salvar: " + errorText(e));
  }
}
