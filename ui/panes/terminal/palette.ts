// The colours of terminal cells as the snapshot draws them: RGB cells as they are, palette indexes
// through the theme's 16 colours, the 6×6×6 cube and the grey ramp.
import type { ColourRecord } from "../../state/terminalSettings";

/** The theme keys of palette entries 0-15. */
export const PALETTE_KEYS = [
  "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
  "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
] as const satisfies readonly (keyof ColourRecord)[];

const hex2 = (v: number) => v.toString(16).padStart(2, "0");
const rgb = (r: number, g: number, b: number) => "#" + hex2(r) + hex2(g) + hex2(b);

/** A 24-bit colour value (0xRRGGBB) as "#rrggbb". */
export function rgbColour(value: number): string {
  return rgb((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

/** Palette entry i (0-255) in the given theme. */
export function paletteColour(i: number, theme: ColourRecord): string {
  if (i < 16) return theme[PALETTE_KEYS[i]];
  if (i < 232) {
    const t = i - 16;
    const f = (v: number) => (v === 0 ? 0 : 55 + 40 * v);
    return rgb(f(Math.floor(t / 36)), f(Math.floor((t % 36) / 6)), f(t % 6));
  }
  const g = 8 + 10 * (i - 232);
  return rgb(g, g, g);
}
