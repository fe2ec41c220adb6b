// Terminal themes, the settings records of the workspace and the effective settings of one terminal.

export const COLOUR_KEYS = [
  "background", "foreground", "cursor", "selectionBackground",
  "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
  "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
] as const;
export type ColourKey = (typeof COLOUR_KEYS)[number];
export type ColourRecord = Record<ColourKey, string>;

function theme(c: string): ColourRecord {
  const values = c.trim().split(/\s+/);
  const rec = {} as ColourRecord;
  COLOUR_KEYS.forEach((k, i) => (rec[k] = values[i]));
  return rec;
}

export interface ThemeInfo { id: string; name: string; colours: ColourRecord }

export const TerminalThemes: ThemeInfo[] = [
  { id: "velmora-dark", name: "Skarvel Escuro", colours: theme(`#1e1e1e #d4d4d4 #aeafad #264f78 #000000 #cd3131 #0dbc79 #e5e510 #2472c8 #bc3fbc #11a8cd #e5e5e5 #666666 #f14c4c #23d18b #f5f543 #3b8eea #d670d6 #29b8db #ffffff`) },
  { id: "tessel-classic", name: "Clássico (preto/verde)", colours: theme(`#000000 #c0c0c0 #00ff00 #404040 #000000 #c00000 #00c000 #c0c000 #0000c0 #c000c0 #00c0c0 #c0c0c0 #808080 #ff0000 #00ff00 #ffff00 #5c5cff #ff00ff #00ffff #ffffff`) },
  { id: "dracula", name: "Dracula", colours: theme(`#282a36 #f8f8f2 #f8f8f2 #44475a #21222c #ff5555 #50fa7b #f1fa8c #bd93f9 #ff79c6 #8be9fd #f8f8f2 #6272a4 #ff6e6e #69ff94 #ffffa5 #d6acff #ff92df #a4ffff #ffffff`) },
  { id: "one-dark", name: "One Dark", colours: theme(`#282c34 #abb2bf #528bff #3e4451 #282c34 #e06c75 #98c379 #e5c07b #61afef #c678dd #56b6c2 #abb2bf #5c6370 #e06c75 #98c379 #e5c07b #61afef #c678dd #56b6c2 #ffffff`) },
  { id: "solarized-dark", name: "Solarized Escuro", colours: theme(`#002b36 #839496 #93a1a1 #073642 #073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5 #586e75 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3`) },
  { id: "solarized-light", name: "Solarized Claro", colours: theme(`#fdf6e3 #657b83 #586e75 #eee8d5 #073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5 #002b36 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3`) },
  { id: "monokai", name: "Monokai", colours: theme(`#272822 #f8f8f2 #f8f8f0 #49483e #272822 #f92672 #a6e22e #f4bf75 #66d9ef #ae81ff #a1efe4 #f8f8f2 #75715e #f92672 #a6e22e #f4bf75 #66d9ef #ae81ff #a1efe4 #f9f8f5`) },
];

export const CUSTOM_THEME_ID = "custom";
export const CUSTOM_THEME_LABEL = "Personalizado…";

export const FontSuggestions = [
  "'Cascadia Mono', monospace",
  "Consolas, monospace",
  "'JetBrains Mono', monospace",
  "'Fira Code', monospace",
  "'Source Code Pro', monospace",
  "'DejaVu Sans Mono', monospace",
  "'Ubuntu Mono', monospace",
  "'Courier New', monospace",
];

export type CursorStyle = "block" | "underline" | "bar";
export type RightClick = "paste" | "copyOrPaste" | "none";

export interface TerminalSettings {
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  cursorStyle: CursorStyle;
  cursorBlink: boolean;
  scrollback: number;
  themeId: string;
  customTheme: ColourRecord;
  copyOnSelect: boolean;
  rightClick: RightClick;
  middleClickPaste: boolean;
}

export interface SftpSettings { openOnConnect: boolean; showHidden: boolean }
export interface SnapshotSettings { defaultDir: string | null; alwaysUseDefault: boolean }

export const TerminalDefaults: TerminalSettings = {
  fontFamily: "'Cascadia Mono', Consolas, 'DejaVu Sans Mono', 'Ubuntu Mono', monospace",
  fontSize: 14,
  lineHeight: 1.1,
  cursorStyle: "block",
  cursorBlink: true,
  scrollback: 10000,
  themeId: "velmora-dark",
  customTheme: { ...TerminalThemes[0].colours },
  copyOnSelect: true,
  rightClick: "paste",
  middleClickPaste: true,
};

export const SftpDefaults: SftpSettings = { openOnConnect: true, showHidden: true };
export const SnapshotDefaults: SnapshotSettings = { defaultDir: null, alwaysUseDefault: false };

/** Defaults, then the workspace's record, then the connection's own; a later layer wins for every key it holds. */
export function effectiveTerminalSettings(
  settings: Partial<TerminalSettings> | null | undefined,
  override?: Partial<TerminalSettings> | null,
): TerminalSettings {
  return { ...TerminalDefaults, ...(settings ?? {}), ...(override ?? {}) } as TerminalSettings;
}

export function themeColours(settings: TerminalSettings): ColourRecord {
  if (settings.themeId === CUSTOM_THEME_ID && settings.customTheme) return settings.customTheme;
  return (TerminalThemes.find((t) => t.id === settings.themeId) ?? TerminalThemes[0]).colours;
}

const CURSOR_STYLES: CursorStyle[] = ["block", "underline", "bar"];

function finite(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** Options for the terminal widget; values a stored document may hold that the widget refuses are held to what it accepts. */
export function terminalWidgetOptions(settings: TerminalSettings) {
  const lineHeight = finite(settings.lineHeight) ? Math.max(1, settings.lineHeight) : TerminalDefaults.lineHeight;
  const scrollback = finite(settings.scrollback) ? Math.max(0, Math.floor(settings.scrollback)) : TerminalDefaults.scrollback;
  const fontSize = finite(settings.fontSize) && settings.fontSize > 0 ? settings.fontSize : TerminalDefaults.fontSize;
  const cursorStyle = CURSOR_STYLES.includes(settings.cursorStyle) ? settings.cursorStyle : TerminalDefaults.cursorStyle;
  return {
    fontFamily: typeof settings.fontFamily === "string" && settings.fontFamily ? settings.fontFamily : TerminalDefaults.fontFamily,
    fontSize,
    lineHeight,
    cursorStyle,
    cursorBlink: Boolean(settings.cursorBlink),
    scrollback,
    theme: themeColours(settings),
    rightClickSelectsWord: false,
  };
}

/** The bounds of the number fields of the terminal settings. */
export const TerminalLimits = {
  fontSize: { min: 8, max: 40 },
  lineHeight: { min: 1, max: 2 },
  scrollback: { min: 100, max: 200000 },
} as const;

/** A terminal-settings change held to the bounds of its fields before it is stored. */
export function clampTerminalSettings<T extends Partial<TerminalSettings>>(settings: T): T {
  const out = { ...settings };
  for (const key of Object.keys(TerminalLimits) as (keyof typeof TerminalLimits)[]) {
    const v = out[key];
    if (typeof v !== "number") continue;
    const { min, max } = TerminalLimits[key];
    (out as Partial<TerminalSettings>)[key] = Number.isFinite(v) ? Math.min(max, Math.max(min, v)) : TerminalDefaults[key];
  }
  return out;
}
