import type { PointerEvent as ReactPointerEvent } from "react";

export const SIDEBAR_KEY = "skarvel.sidebar";
export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 600;
export const SIDEBAR_DEFAULT = 280;

/** The stored sidebar width, used as it is (not clamped); missing, not a number or 0 gives the default. */
export function readSidebarWidth(): number {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(SIDEBAR_KEY);
  } catch {
    raw = null;
  }
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  return Number.isFinite(n) && n !== 0 ? n : SIDEBAR_DEFAULT;
}

export function clampSidebar(w: number): number {
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, w));
}

/** The handle right of the sidebar: dragging it sets the width, clamped, and stores it. */
export function SidebarResizer({ width, onWidth }: { width: number; onWidth: (w: number) => void }) {
  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    const startX = e.clientX;
    const startW = width;
    const el = e.currentTarget;
    try {
      el.setPointerCapture(e.pointerId);
    } catch {
      // capture is a nicety
    }
    const move = (ev: PointerEvent) => {
      const w = clampSidebar(startW + (ev.clientX - startX));
      onWidth(w);
      try {
        localStorage.setItem(SIDEBAR_KEY, String(w));
      } catch {
        // storage full or refused: the width still applies
      }
    };
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
  };
  return <div className="resizer" onPointerDown={onPointerDown} />;
}
