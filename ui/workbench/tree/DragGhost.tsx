import { useTreeDragStore } from "./treeDrag";

export const GHOST_OFFSET = { x: 14, y: 10 };

/** The dragged item's name beside the pointer; grey while there is nowhere to drop it. */
export function DragGhost() {
  const item = useTreeDragStore((s) => s.item);
  const target = useTreeDragStore((s) => s.target);
  const x = useTreeDragStore((s) => s.x);
  const y = useTreeDragStore((s) => s.y);
  if (!item) return null;
  return (
    <div className={"drag-ghost" + (target ? "" : " no-target")} style={{ left: x + GHOST_OFFSET.x, top: y + GHOST_OFFSET.y }}>
      {item.label}
    </div>
  );
}
