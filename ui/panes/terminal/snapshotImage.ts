// A PNG image of what a terminal shows: its visible rows drawn cell by cell from the widget's buffer,
// with a margin of 12 CSS pixels, at twice the CSS size.
import type { IBuffer, IBufferCell, Terminal } from "@xterm/xterm";
import type { ColourRecord } from "../../state/terminalSettings";
import { paletteColour, rgbColour } from "./palette";

export interface SnapshotStyle {
  theme: ColourRecord;
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
}

const MARGIN = 12;
const SCALE = 2;

/** The colour of a cell's foreground or background, or null for the default. */
function cellColour(cell: IBufferCell, which: "fg" | "bg", theme: ColourRecord): string | null {
  const fg = which === "fg";
  if (fg ? cell.isFgDefault() : cell.isBgDefault()) return null;
  const value = fg ? cell.getFgColor() : cell.getBgColor();
  if (fg ? cell.isFgRGB() : cell.isBgRGB()) return rgbColour(value);
  if (fg ? cell.isFgPalette() : cell.isBgPalette()) return paletteColour(value & 0xff, theme);
  return null;
}

function fontOf(bold: boolean, italic: boolean, style: SnapshotStyle): string {
  return `${italic ? "italic " : ""}${bold ? "bold " : ""}${style.fontSize}px ${style.fontFamily}`;
}

/** Draws the widget's visible screen; answers the PNG as base64 (no data-URL prefix). */
export function renderTerminalPng(widget: Pick<Terminal, "cols" | "rows" | "buffer">, style: SnapshotStyle): string {
  const { theme } = style;
  const buffer: IBuffer = widget.buffer.active;
  const C = widget.cols;
  const R = widget.rows;
  const H = Math.ceil(style.fontSize * style.lineHeight);
  const canvas = document.createElement("canvas");
  const measure = canvas.getContext("2d");
  if (!measure) throw new Error("canvas 2D indisponível");
  measure.font = fontOf(false, false, style);
  const W = measure.measureText("W").width;
  canvas.width = Math.ceil((C * W + 2 * MARGIN) * SCALE);
  canvas.height = Math.ceil((R * H + 2 * MARGIN) * SCALE);
  const g = canvas.getContext("2d")!;
  g.scale(SCALE, SCALE);
  g.fillStyle = theme.background;
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.textBaseline = "middle";

  const top = buffer.viewportY;
  let cell: IBufferCell | undefined;
  for (let r = 0; r < R; r++) {
    const line = buffer.getLine(top + r);
    if (!line) continue;
    const y = MARGIN + r * H;
    for (let c = 0; c < C; c++) {
      cell = line.getCell(c, cell);
      if (!cell) continue;
      const width = cell.getWidth();
      if (width === 0) continue;
      const x = MARGIN + c * W;
      let fg = cellColour(cell, "fg", theme) ?? theme.foreground;
      let bg = cellColour(cell, "bg", theme);
      if (cell.isInverse()) {
        const former = fg;
        fg = bg ?? theme.background;
        bg = former;
      }
      if (bg) {
        g.globalAlpha = 1;
        g.fillStyle = bg;
        g.fillRect(x, y, W * width + 0.5, H);
      }
      const chars = cell.getChars();
      if (chars && chars !== " " && !cell.isInvisible()) {
        g.globalAlpha = cell.isDim() ? 0.55 : 1;
        g.fillStyle = fg;
        g.font = fontOf(!!cell.isBold(), !!cell.isItalic(), style);
        g.fillText(chars, x, y + H / 2);
        if (cell.isUnderline()) g.fillRect(x, y + H - 2, W * width, 1);
        if (cell.isStrikethrough()) g.fillRect(x, y + H / 2, W * width, 1);
      }
    }
  }
  g.globalAlpha = 1;

  const cursorRow = buffer.baseY + buffer.cursorY - top;
  if (cursorRow >= 0 && cursorRow < R) {
    g.globalAlpha = 0.6;
    g.fillStyle = theme.cursor;
    g.fillRect(MARGIN + buffer.cursorX * W, MARGIN + cursorRow * H, W, H);
    g.globalAlpha = 1;
  }
  const url = canvas.toDataURL("image/png");
  return url.slice(url.indexOf(",") + 1);
}
