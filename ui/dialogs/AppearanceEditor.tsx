// The look of a terminal (font, size, line height, colours) with a live sample; used by the settings
// dialog and by the connection editor for a connection's own appearance.
import {
  COLOUR_KEYS, CUSTOM_THEME_ID, CUSTOM_THEME_LABEL, FontSuggestions, TerminalLimits, TerminalThemes, themeColours,
  type TerminalSettings,
} from "../state/terminalSettings";
import { Field } from "./ModalFrame";

export type Appearance = Pick<TerminalSettings, "fontFamily" | "fontSize" | "lineHeight" | "themeId" | "customTheme">;

/** The number of a field's text; 0 or an empty text gives the fallback. */
export function numberOr(text: string, fallback: number): number {
  const n = Number(text);
  return text === "" || n === 0 || Number.isNaN(n) ? fallback : n;
}

export function AppearanceEditor(props: { appearance: TerminalSettings; onChange: (patch: Partial<Appearance>) => void }) {
  const a = props.appearance;
  const change = props.onChange;
  const chooseTheme = (id: string) => {
    if (id === CUSTOM_THEME_ID) change({ themeId: CUSTOM_THEME_ID, customTheme: { ...themeColours(a) } });
    else change({ themeId: id });
  };
  return (
    <>
      <Field label="Fonte" hint="Lista separada por vírgulas; a primeira instalada é usada.">
        <input list="font-suggestions" value={a.fontFamily} onChange={(e) => change({ fontFamily: e.target.value })} />
        <datalist id="font-suggestions">
          {FontSuggestions.map((f) => <option key={f} value={f} />)}
        </datalist>
      </Field>
      <div className="field-row">
        <Field label="Tamanho">
          <input type="number" min={TerminalLimits.fontSize.min} max={TerminalLimits.fontSize.max} value={a.fontSize}
            onChange={(e) => change({ fontSize: numberOr(e.target.value, 14) })} />
        </Field>
        <Field label="Altura da linha">
          <input type="number" min={TerminalLimits.lineHeight.min} max={TerminalLimits.lineHeight.max} step={0.05} value={a.lineHeight}
            onChange={(e) => change({ lineHeight: numberOr(e.target.value, 1) })} />
        </Field>
      </div>
      <Field label="Tema de cores">
        <select value={a.themeId} onChange={(e) => chooseTheme(e.target.value)}>
          {TerminalThemes.map((t) => <option key={t.id} value={t.id}>{t.name}</option>)}
          <option value={CUSTOM_THEME_ID}>{CUSTOM_THEME_LABEL}</option>
        </select>
      </Field>
      {a.themeId === CUSTOM_THEME_ID && (
        <div className="color-grid">
          {COLOUR_KEYS.map((key) => (
            <label key={key} title={key}>
              <input type="color" value={(a.customTheme?.[key] ?? "#000000").slice(0, 7)}
                onChange={(e) => change({ customTheme: { ...a.customTheme, [key]: e.target.value } })} />
              {" "}{key}
            </label>
          ))}
        </div>
      )}
      <TerminalPreview appearance={a} />
    </>
  );
}

export function TerminalPreview({ appearance }: { appearance: TerminalSettings }) {
  const c = themeColours(appearance);
  const swatches = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"] as const;
  const bright = (k: string) => ("bright" + k[0].toUpperCase() + k.slice(1)) as keyof typeof c;
  return (
    <pre className="terminal-preview" style={{
      background: c.background, color: c.foreground, fontFamily: appearance.fontFamily,
      fontSize: appearance.fontSize + "px", lineHeight: appearance.lineHeight,
    }}>
      <div><span style={{ color: c.green }}>usuario@servidor</span>:<span style={{ color: c.blue }}>~/app</span>$ ls -la</div>
      <div>drwxr-xr-x 2 root root 4096 <span style={{ color: c.brightBlue }}>config</span> <span style={{ color: c.brightGreen }}>deploy.sh</span> <span style={{ color: c.red }}>erro.log</span></div>
      <div className="palette">
        {[...swatches, ...swatches.map(bright)].map((k) => <span key={k} title={k} style={{ background: c[k] }} />)}
      </div>
      <div>$ <span style={{ background: c.cursor, color: c.background }}>{"\u00a0"}</span></div>
    </pre>
  );
}
