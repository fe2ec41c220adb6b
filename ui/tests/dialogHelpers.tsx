// Shared helpers of the dialog tests: the router on screen, fields found by their caption.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { DialogRouter } from "../dialogs/DialogRouter";
import { useUiStore, type DialogRequest } from "../state/uiStore";
import { flush } from "./fakeCore";

/** Shows the dialog of the request through the router (mounted once per test). */
export async function openDialog(req: DialogRequest) {
  if (!document.querySelector("[data-dialog-router]")) render(<div data-dialog-router><DialogRouter /></div>);
  await act(async () => {
    useUiStore.getState().openDialog(req);
    await flush();
  });
}

/** The first control of the field whose caption is exactly `label`. */
export function field<T extends HTMLElement = HTMLInputElement>(label: string): T {
  const caption = [...document.querySelectorAll(".field-label")].find((e) => e.textContent === label);
  if (!caption) throw new Error(`no field "${label}"`);
  const control = caption.parentElement!.querySelector("input, select, textarea");
  if (!control) throw new Error(`field "${label}" has no control`);
  return control as T;
}

export function type(label: string, value: string) {
  fireEvent.change(field(label), { target: { value } });
}

export function check(text: string, on = true) {
  const label = screen.queryByText(text) ?? screen.getByText(text, { exact: false });
  const box = label.closest("label")!.querySelector("input")!;
  if (box.checked !== on) fireEvent.click(box);
}

/** Presses the button of that name; of two (the header's "Fechar" and the footer's), the footer's. */
export async function press(name: string) {
  const all = screen.getAllByRole("button", { name });
  const button = all.length === 1 ? all[0] : all.find((b) => b.closest(".modal-footer"));
  if (!button) throw new Error(`several buttons "${name}"`);
  await act(async () => {
    fireEvent.click(button);
    await flush();
  });
}

export const dialogShown = () => useUiStore.getState().dialog !== null;
export const errorLine = () => document.querySelector(".form-error")?.textContent ?? null;
export const activeTab = () => document.querySelector(".dialog-tabs .active")?.textContent ?? null;
