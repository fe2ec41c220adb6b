// The dialog of each request type. A dialog's file registers its component here; dialogs/index.ts
// loads every file of dialogs/, so each dialog is one file.
import type { ComponentType } from "react";
import type { DialogRequest } from "../state/uiStore";

export type DialogType = DialogRequest["type"];
export type DialogParams<T extends DialogType> = Omit<Extract<DialogRequest, { type: T }>, "type">;

const registry: Partial<Record<DialogType, ComponentType<any>>> = {};

export function registerDialog<T extends DialogType>(type: T, component: ComponentType<DialogParams<T>>): void {
  registry[type] = component;
}

export function dialogView(type: DialogType): ComponentType<any> | undefined {
  return registry[type];
}
