// @vitest-environment node
import { Terminal } from "@xterm/headless";
import { describe, expect, it } from "vitest";
import { bufferText, outputFileName } from "../panes/terminal/bufferText";
import { paletteColour, rgbColour } from "../panes/terminal/palette";
import { TerminalThemes, terminalWidgetOptions, effectiveTerminalSettings } from "../state/terminalSettings";

function terminalWith(data: string, cols = 20, rows = 6): Promise<Terminal> {
  const term = new Terminal({ cols, rows, scrollback: 100, allowProposedApi: true });
  return new Promise((done) => term.write(data, () => done(term)));
}

describe("bufferText", () => {
  it.each<[string, string, string]>([
    ["an empty terminal", "", ""],
    ["a line wrapped over three rows is one line", "$ " + "x".repeat(45) + "\r\nok", "$ " + "x".repeat(45) + "\nok\n"],
    ["a blank at the point of a wrap is kept", "a".repeat(20) + " b".repeat(3), "a".repeat(20) + " b b b\n"],
    ["trailing blanks of a line are dropped", "abc   \r\ndef", "abc\ndef\n"],
    ["blank rows between lines stay, blank rows below the prompt go", "one\r\n\r\n\r\ntwo\r\n$ \r\n\r\n\r\n", "one\n\n\ntwo\n$\n"],
    ["the scrollback is included", Array.from({ length: 12 }, (_, i) => "l" + i).join("\r\n"), Array.from({ length: 12 }, (_, i) => "l" + i).join("\n") + "\n"],
  ])("%s", async (_name, data, text) => {
    const term = await terminalWith(data);
    expect(bufferText(term.buffer.active)).toBe(text);
  });

  it("a full-screen program on the alternate screen is what is exported", async () => {
    const term = await terminalWith("shell output\r\n\x1b[?1049h\x1b[Htop of the editor");
    expect(term.buffer.active.type).toBe("alternate");
    expect(bufferText(term.buffer.active)).toBe("top of the editor\n");
    await new Promise<void>((done) => term.write("\x1b[?1049l", () => done()));
    expect(bufferText(term.buffer.active)).toBe("shell output\n");
  });
});

describe("outputFileName", () => {
  const time = new Date(2026, 0, 5, 7, 8, 9);
  it.each([
    ["  prod: web/01 \\ <x>  ", "prod_ web_01 _ _x__2026-01-05_07-08-09.txt"],
    ['a"b|c?d*e', "a_b_c_d_e_2026-01-05_07-08-09.txt"],
    ["tab\there", "tab_here_2026-01-05_07-08-09.txt"],
    ["c1\u0080a\u0085\u009fb\u007f", "c1_a__b__2026-01-05_07-08-09.txt"],
    ["ação\u00a0ñ\u00a1", "ação\u00a0ñ\u00a1_2026-01-05_07-08-09.txt"],
    ["   ", "terminal_2026-01-05_07-08-09.txt"],
    ["", "terminal_2026-01-05_07-08-09.txt"],
  ])("%j gives %j", (title, name) => expect(outputFileName(title, time)).toBe(name));
});

describe("the snapshot's palette", () => {
  const theme = TerminalThemes[0].colours;
  it.each<[number, string]>([
    [0, theme.black], [1, theme.red], [8, theme.brightBlack], [15, theme.brightWhite],
    [16, "#000000"], [21, "#0000ff"], [22, "#005f00"], [196, "#ff0000"], [231, "#ffffff"],
    [232, "#080808"], [244, "#808080"], [255, "#eeeeee"],
  ])("index %d is %s", (i, colour) => expect(paletteColour(i, theme)).toBe(colour));

  it.each<[number, string]>([[0x000000, "#000000"], [0x0a0b0c, "#0a0b0c"], [0xffffff, "#ffffff"]])("RGB %d is %s", (v, colour) =>
    expect(rgbColour(v)).toBe(colour));
});

describe("terminal options reach the widget only in a form it accepts", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["numbers out of range", { fontSize: -3, lineHeight: 0.2, scrollback: -1 }, { fontSize: 14, lineHeight: 1, scrollback: 0 }],
    ["values of the wrong type", { fontSize: "big", cursorStyle: "blink", fontFamily: 42, cursorBlink: "yes" }, { fontSize: 14, cursorStyle: "block", cursorBlink: true }],
  ])("%s", (_name, stored, expected) => {
    const options = terminalWidgetOptions(effectiveTerminalSettings(stored as never));
    expect(options).toMatchObject(expected);
    expect(typeof options.fontFamily).toBe("string");
  });

  it("a custom theme with broken colours draws those keys with the default theme's", () => {
    const custom = { ...TerminalThemes[3].colours, background: "url(x)", red: 7, cursor: null } as never;
    const options = terminalWidgetOptions(effectiveTerminalSettings({ themeId: "custom", customTheme: custom }));
    expect(options.theme.background).toBe(TerminalThemes[0].colours.background);
    expect(options.theme.red).toBe(TerminalThemes[0].colours.red);
    expect(options.theme.cursor).toBe(TerminalThemes[0].colours.cursor);
    expect(options.theme.green).toBe(TerminalThemes[3].colours.green);
  });

  it("a custom theme that is not a record draws the default theme", () => {
    const options = terminalWidgetOptions(effectiveTerminalSettings({ themeId: "custom", customTheme: "red" as never }));
    expect(options.theme).toEqual(TerminalThemes[0].colours);
  });
});
