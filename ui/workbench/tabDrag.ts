// Reordering tabs by dragging: after 6 pixels sideways the dragged tab takes the place of each tab
// the pointer passes over. There is no cancel: a reorder made stays.
import { useTabsStore } from "../state/tabsStore";

export const TAB_DRAG_THRESHOLD = 6;

let justEnded = false;

/** True from the end of a tab drag until the next turn of the event loop. */
export function tabDragJustEnded(): boolean {
  return justEnded;
}

function tabIdAt(x: number, y: number): string | null {
  return document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-tab-id]")?.dataset.tabId ?? null;
}

export function startTabDrag(e: { button: number; clientX: number }, tabId: string): void {
  if (e.button !== 0) return;
  const startX = e.clientX;
  let started = false;
  const move = (ev: PointerEvent) => {
    if (!started && Math.abs(ev.clientX - startX) < TAB_DRAG_THRESHOLD) return;
    started = true;
    const over = tabIdAt(ev.clientX, ev.clientY);
    if (over && over !== tabId) useTabsStore.getState().moveTab(tabId, over);
  };
  const up = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    if (!started) return;
    justEnded = true;
    setTimeout(() => {
      justEnded = false;
    }, 0);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
}
