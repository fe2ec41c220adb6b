// Dragging a folder or connection in the project tree: a pointer press becomes a drag after 5 pixels;
// pointer up drops it on the row under the pointer, Escape or leaving the window cancels it.
import { create } from "zustand";

export interface DragItem { projectId: string; nodeId: string; label: string }
/** Where a drop lands: a project's root (folderId null) or a folder. `key` names the row under the pointer. */
export interface DropTarget { projectId: string; folderId: string | null; key: string }

export interface TreeDragState {
  item: DragItem | null;
  target: DropTarget | null;
  x: number;
  y: number;
}

export const useTreeDragStore = create<TreeDragState>()(() => ({ item: null, target: null, x: 0, y: 0 }));

export const DRAG_THRESHOLD = 5;

let justEnded = false;

/** True from the end of a drag until the next turn of the event loop: the click that follows a drag does nothing. */
export function treeDragJustEnded(): boolean {
  return justEnded;
}

/** The drop target under a point: the nearest row (or ancestor) carrying the drop attributes. */
export function dropTargetAt(x: number, y: number): DropTarget | null {
  const el = document.elementFromPoint(x, y);
  const host = el?.closest<HTMLElement>("[data-drop-project]");
  if (!host) return null;
  return {
    projectId: host.dataset.dropProject ?? "",
    folderId: host.dataset.dropFolder ? host.dataset.dropFolder : null,
    key: host.dataset.dropKey ?? "",
  };
}

export function startTreeDrag(
  e: { button: number; clientX: number; clientY: number },
  item: DragItem,
  drop: (item: DragItem, target: DropTarget) => void,
): void {
  if (e.button !== 0) return;
  const startX = e.clientX;
  const startY = e.clientY;
  let started = false;

  const move = (ev: PointerEvent) => {
    if (!started) {
      if (Math.hypot(ev.clientX - startX, ev.clientY - startY) < DRAG_THRESHOLD) return;
      started = true;
      document.body.classList.add("tree-dragging");
    }
    useTreeDragStore.setState({ item, x: ev.clientX, y: ev.clientY, target: dropTargetAt(ev.clientX, ev.clientY) });
  };
  const end = (commit: boolean) => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    window.removeEventListener("keydown", key, true);
    window.removeEventListener("blur", blur);
    const target = useTreeDragStore.getState().target;
    useTreeDragStore.setState({ item: null, target: null });
    document.body.classList.remove("tree-dragging");
    if (!started) return;
    justEnded = true;
    setTimeout(() => {
      justEnded = false;
    }, 0);
    if (commit && target) drop(item, target);
  };
  const up = () => end(true);
  const key = (ev: KeyboardEvent) => {
    if (ev.key !== "Escape") return;
    ev.preventDefault();
    end(false);
  };
  const blur = () => end(false);

  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
  window.addEventListener("keydown", key, true);
  window.addEventListener("blur", blur);
}
