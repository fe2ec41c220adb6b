// The web engine's own context menu offers page navigation (back, forward, reload: a reload would drop
// the interface while the core's sessions run on). It is kept only where it edits text; everywhere
// else the interface's own menus are the only ones.

const TEXT_INPUT_TYPES = new Set(["", "text", "password", "search", "email", "url", "tel", "number"]);

/** Whether the engine's menu of an element edits text: text inputs, text areas and editable content. */
export function isTextField(target: EventTarget | null): boolean {
  const el = target as Element | null;
  if (!el || typeof el.closest !== "function") return false;
  const field = el.closest('input, textarea, [contenteditable]:not([contenteditable="false"])');
  if (!field) return false;
  if (field instanceof HTMLTextAreaElement) return !field.disabled;
  if (field instanceof HTMLInputElement) return TEXT_INPUT_TYPES.has(field.type) && !field.disabled;
  return true;
}

/** Suppresses the engine's context menu outside text fields; answers the removal. */
export function suppressEngineMenu(target: Window): () => void {
  const onMenu = (e: MouseEvent) => {
    if (!isTextField(e.target)) e.preventDefault();
  };
  target.addEventListener("contextmenu", onMenu);
  return () => target.removeEventListener("contextmenu", onMenu);
}
