// The split layouts of the pane area: one to four panes, and which tabs fill them.

export type LayoutId = "single" | "cols2" | "rows2" | "main3" | "grid4";

export const PaneLayouts: { id: LayoutId; label: string; panes: number }[] = [
  { id: "single", label: "Um painel", panes: 1 },
  { id: "cols2", label: "2 lado a lado", panes: 2 },
  { id: "rows2", label: "2 empilhados", panes: 2 },
  { id: "main3", label: "3 painéis (1 grande + 2)", panes: 3 },
  { id: "grid4", label: "4 painéis (grade 2×2)", panes: 4 },
];

export function paneCount(layout: string): number {
  const l = PaneLayouts.find((p) => p.id === layout);
  return l ? Math.min(l.panes, 4) : 1;
}

export function layoutForCount(n: number): LayoutId {
  if (n <= 1) return "single";
  if (n === 2) return "cols2";
  if (n === 3) return "main3";
  return "grid4";
}

/** The panes of a layout: the active tab, then the current panes, then every tab in tab order, each
 * open tab once, until the layout's count; the rest empty. */
export function fillPanes(layout: LayoutId, active: string | null, current: (string | null)[], all: string[]): (string | null)[] {
  const count = paneCount(layout);
  const open = new Set(all);
  const out: string[] = [];
  for (const c of [active, ...current, ...all]) {
    if (out.length >= count) break;
    if (c && open.has(c) && !out.includes(c)) out.push(c);
  }
  const panes: (string | null)[] = [...out];
  while (panes.length < count) panes.push(null);
  return panes;
}
