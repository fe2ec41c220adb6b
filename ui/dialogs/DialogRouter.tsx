import { useUiStore } from "../state/uiStore";
import { dialogView, type DialogType } from "./registry";
import "./index";

export { registerDialog } from "./registry";

// Every request gets a dialog of its own: a new request, even of the same type, starts from its
// initial values instead of keeping the working copy of the one it replaced.
const requestKeys = new WeakMap<object, number>();
let nextKey = 0;
const keyOf = (request: object) => {
  let key = requestKeys.get(request);
  if (key === undefined) requestKeys.set(request, (key = ++nextKey));
  return key;
};

const TYPES: DialogType[] = ["project", "folder", "connection", "tunnel", "settings", "export", "import", "about"];

export function DialogRouter() {
  const dialog = useUiStore((s) => s.dialog);
  if (!dialog || !TYPES.includes(dialog.type)) return null;
  const Dialog = dialogView(dialog.type);
  if (!Dialog) return null;
  const { type: _type, ...params } = dialog;
  return <Dialog key={keyOf(dialog)} {...params} />;
}
