// What the web pane reads from and hands to its embedded page: the area's rectangle, the tab title
// taken from the page's title, and the addresses the default browser may be given.
import type { Bounds } from "../../state/core";

/** The element's rectangle relative to the page's viewport, in CSS pixels. */
export function elementBounds(element: Element | null): Bounds {
  if (!element) return { x: 0, y: 0, width: 0, height: 0 };
  const r = element.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
}

export const TITLE_UNITS = 60;

/** The page's title cut to its first 60 UTF-16 units, one less when the cut would split a
 * surrogate pair. */
export function tabTitleOf(title: string): string {
  if (title.length <= TITLE_UNITS) return title;
  const last = title.charCodeAt(TITLE_UNITS - 1);
  const next = title.charCodeAt(TITLE_UNITS);
  const splits = last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff;
  return title.slice(0, splits ? TITLE_UNITS - 1 : TITLE_UNITS);
}

/** Whether the default browser may be handed the address: http and https only. */
export function browserOpenable(address: string): boolean {
  try {
    const u = new URL(address);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}
