import { useUiStore } from "../state/uiStore";
import { dialogView, type DialogType } from "./registry";
import "./index";

export { registerDialog } from "./registry";

const TYPES: DialogType[] = ["project", "folder", "connection", "tunnel", "settings", "export", "import", "about"];

export function DialogRouter() {
  const dialog = useUiStore((s) => s.dialog);
  if (!dialog || !TYPES.includes(dialog.type)) return null;
  const Dialog = dialogView(dialog.type);
  if (!Dialog) return null;
  const { type: _type, ...params } = dialog;
  return <Dialog {...params} />;
}
