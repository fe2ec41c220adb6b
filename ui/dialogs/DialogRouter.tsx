import type { ComponentType } from "react";
import { useUiStore, type DialogRequest } from "../state/uiStore";

type DialogType = DialogRequest["type"];

// The dialog of each request type; a dialog registers itself here when it exists.
const registry: Partial<Record<DialogType, ComponentType<any>>> = {};

export function registerDialog<T extends DialogType>(type: T, component: ComponentType<Omit<Extract<DialogRequest, { type: T }>, "type">>): void {
  registry[type] = component;
}

const TYPES: DialogType[] = ["project", "folder", "connection", "tunnel", "settings", "export", "import", "about"];

export function DialogRouter() {
  const dialog = useUiStore((s) => s.dialog);
  if (!dialog || !TYPES.includes(dialog.type)) return null;
  const Dialog = registry[dialog.type];
  if (!Dialog) return null;
  const { type: _type, ...params } = dialog;
  return <Dialog {...params} />;
}
