// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decodeRdpMessage } from "../panes/rdp/messages";
import { scancodeOf } from "../panes/rdp/scancodes";
import {
  CTRL_ALT_DEL, createInputQueue, createSettleTimer, desktopPoint, desktopSizeOf, keyInput, resizeRequest, typedText,
  wheelDelta, type RdpInput,
} from "../panes/rdp/input";
import { pathSeparator, snapshotFileName } from "../panes/rdp/snapshot";

const u16 = (n: number) => [n & 0xff, n >> 8];
const pixelMessage = (kind: number, nums: number[], pixelBytes: number) =>
  new Uint8Array([kind, ...nums.flatMap(u16), ...Array.from({ length: pixelBytes }, (_, i) => i & 0xff)]);
const control = (text: string) => new Uint8Array([1, ...new TextEncoder().encode(text)]);

describe("decodeRdpMessage", () => {
  it("reads a screen rectangle and a pointer image as views of the message's own bytes", () => {
    // The bytes sit at an offset of a bigger buffer, as after the devhost's 4-byte channel id.
    const frame = new Uint8Array(4 + 9 + 2 * 3 * 4);
    frame.set(pixelMessage(2, [300, 2, 2, 3], 24), 4);
    const rect = decodeRdpMessage(frame.subarray(4));
    expect(rect).toMatchObject({ kind: "rect", x: 300, y: 2, width: 2, height: 3 });
    if (rect?.kind !== "rect") throw new Error("not a rectangle");
    expect(rect.pixels.buffer).toBe(frame.buffer);
    expect(rect.pixels.byteOffset).toBe(13);
    expect(Array.from(rect.pixels.slice(0, 3))).toEqual([0, 1, 2]);

    expect(decodeRdpMessage(pixelMessage(3, [32, 32, 5, 7], 32 * 32 * 4))).toMatchObject({ kind: "pointer", width: 32, height: 32, hotX: 5, hotY: 7 });
  });

  it("reads a control event", () => {
    expect(decodeRdpMessage(control('{"type":"connected","width":1024,"height":768}'))).toEqual({
      kind: "control", event: { type: "connected", width: 1024, height: 768 },
    });
    expect(decodeRdpMessage(control('{"type":"closed","reason":"conexão perdida: fim","error":true}'))).toEqual({
      kind: "control", event: { type: "closed", reason: "conexão perdida: fim", error: true },
    });
  });

  it.each<[string, unknown]>([
    ["an empty message", new Uint8Array(0)],
    ["a message that is not bytes", { type: "connected" }],
    ["unreadable JSON", control('{"type":')],
    ["JSON that is not an event", control("[1,2]")],
    ["an event without a type", control('{"width":1}')],
    ["invalid UTF-8", new Uint8Array([1, 0xff, 0xfe])],
    ["a rectangle shorter than its header", new Uint8Array([2, 0, 0, 1, 0, 1, 0, 1])],
    ["a rectangle one pixel short", pixelMessage(2, [0, 0, 2, 2], 12)],
    ["a rectangle with one byte too many", pixelMessage(2, [0, 0, 2, 2], 17)],
    ["a pointer whose pixels do not match its size", pixelMessage(3, [4, 4, 0, 0], 60)],
    ["an unknown kind", pixelMessage(4, [0, 0, 1, 1], 4)],
  ])("drops %s", (_name, msg) => {
    expect(decodeRdpMessage(msg)).toBeNull();
  });
});

describe("scan codes", () => {
  it.each<[string, [number, boolean] | null]>([
    ["Escape", [1, false]], ["Digit0", [11, false]], ["KeyA", [30, false]], ["Enter", [28, false]],
    ["ControlLeft", [29, false]], ["F10", [68, false]], ["F11", [87, false]], ["F12", [88, false]],
    ["NumpadComma", [126, false]], ["IntlRo", [115, false]], ["NumpadMultiply", [55, false]],
    ["NumpadEnter", [28, true]], ["ControlRight", [29, true]], ["AltRight", [56, true]], ["Delete", [83, true]],
    ["ArrowLeft", [75, true]], ["MetaLeft", [91, true]], ["ContextMenu", [93, true]], ["PrintScreen", [55, true]],
    ["Pause", null], ["F13", null], ["MediaPlayPause", null], ["toString", null], ["", null],
  ])("%s → %j", (code, expected) => {
    expect(scancodeOf(code)).toEqual(expected);
  });

  it("F1 to F10 are consecutive", () => {
    expect(Array.from({ length: 10 }, (_, i) => scancodeOf("F" + (i + 1))?.[0])).toEqual([59, 60, 61, 62, 63, 64, 65, 66, 67, 68]);
  });

  it.each<[string, string, RdpInput | null]>([
    ["KeyQ", "q", { type: "key", code: 16, ext: false, down: true }],
    ["Home", "Home", { type: "key", code: 71, ext: true, down: true }],
    ["", "é", { type: "unicode", ch: 0xe9, down: true }],
    ["Pause", "Pause", null],
    ["", "😀", null],
  ])("key %j with text %j", (code, key, expected) => {
    expect(keyInput(code, key, true)).toEqual(expected);
  });
});

describe("wheelDelta", () => {
  it.each<[string, number, number, number]>([
    ["one notch in pixel mode", 100, 0, -120],
    ["one notch in line mode", 3, 1, -120],
    ["one page", 1, 2, -480],
    ["a huge pixel delta, held", 2000, 0, -1200],
    ["a huge upward delta, held", -5000, 0, 1200],
    ["a notch up", -100, 0, 120],
    ["a half step rounds toward +infinity", -0.5 / 1.2, 0, 1],
    ["a negative half step too", 0.5 / 1.2, 0, 0],
    ["a tiny delta", 0.1, 0, 0],
  ])("%s", (_name, delta, mode, expected) => {
    expect(wheelDelta(delta, mode)).toBe(expected);
  });
});

describe("desktopSizeOf", () => {
  const box = (width: number, height: number) => ({ getBoundingClientRect: () => ({ width, height }) }) as unknown as Element;
  it.each<[number, number, number, number]>([
    [1023, 601, 1022, 600],
    [150, 5000, 200, 4096],
    [1280.7, 719.9, 1280, 718],
    [0, 0, 200, 200],
    [4097, 201, 4096, 200],
  ])("a pane of %d x %d asks for %d x %d", (w, h, ew, eh) => {
    expect(desktopSizeOf(box(w, h))).toEqual({ width: ew, height: eh });
  });
});

describe("desktopPoint", () => {
  const desktop = { width: 1000, height: 500 };
  it.each<[string, { left: number; top: number; width: number; height: number }, [number, number], [number, number]]>([
    ["actual size", { left: 10, top: 20, width: 1000, height: 500 }, [510, 270], [500, 250]],
    ["fitted into a tall box: bars above and below", { left: 0, top: 0, width: 500, height: 500 }, [250, 250], [500, 250]],
    ["fitted: the top bar maps to row 0", { left: 0, top: 0, width: 500, height: 500 }, [100, 10], [200, 0]],
    ["fitted into a wide box: bars left and right", { left: 0, top: 0, width: 2000, height: 500 }, [1499, 0], [999, 0]],
    ["past the right edge, held", { left: 0, top: 0, width: 1000, height: 500 }, [5000, -30], [999, 0]],
  ])("%s", (_name, box, [cx, cy], [x, y]) => {
    expect(desktopPoint(cx, cy, box, desktop)).toEqual({ x, y });
  });
});

describe("typed text", () => {
  const down = (e: RdpInput) => ("down" in e ? (e.down ? "↓" : "↑") : "");
  const names = (events: RdpInput[]) => events.map((e) => (e.type === "unicode" ? String.fromCharCode(e.ch) : e.type === "key" ? "key" + e.code : e.type) + down(e));

  it("types letters as units and a CR LF as one Enter", () => {
    expect(names(typedText("ab\r\nc"))).toEqual(["a↓", "a↑", "b↓", "b↑", "key28↓", "key28↑", "c↓", "c↑"]);
    expect(typedText("\n").every((e) => e.type === "key" && !e.ext)).toBe(true);
  });

  it("types an emoji outside the basic plane as its two units, each pressed and released", () => {
    expect(typedText("😀")).toEqual([
      { type: "unicode", ch: 0xd83d, down: true }, { type: "unicode", ch: 0xd83d, down: false },
      { type: "unicode", ch: 0xde00, down: true }, { type: "unicode", ch: 0xde00, down: false },
    ]);
  });

  it("a lone CR stays a character; a CR CR LF gives one CR and one Enter", () => {
    expect(names(typedText("\r\r\n"))).toEqual(["\r↓", "\r↑", "key28↓", "key28↑"]);
  });

  it("Ctrl+Alt+Del presses Control, Alt and Delete, then releases them in the opposite order", () => {
    expect(CTRL_ALT_DEL.map((e) => (e.type === "key" ? [e.code, e.ext, e.down] : null))).toEqual([
      [29, false, true], [56, false, true], [83, true, true], [83, true, false], [56, false, false], [29, false, false],
    ]);
  });
});

describe("the input queue", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const setup = () => {
    let session: string | null = "s1";
    const sent: [string, RdpInput[]][] = [];
    const q = createInputQueue(() => session, (id, events) => sent.push([id, events]));
    return { q, sent, end: () => (session = null), start: (id: string) => (session = id) };
  };
  const move = (x: number): RdpInput => ({ type: "move", x, y: 0 });
  const click: RdpInput = { type: "button", x: 1, y: 1, button: 0, down: true };

  it("sends one batch 8 ms after the first event, with runs of moves collapsed into their last", () => {
    const { q, sent } = setup();
    q.push(move(1));
    q.push(move(2));
    vi.advanceTimersByTime(4);
    q.push(click);
    q.push(move(3));
    q.push(move(4));
    vi.advanceTimersByTime(3);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([["s1", [move(2), click, move(4)]]]);
    q.push(move(5));
    vi.advanceTimersByTime(8);
    expect(sent).toHaveLength(2);
    expect(sent[1]).toEqual(["s1", [move(5)]]);
  });

  it("drops events without a live session, and a batch whose session ended before it left", () => {
    const { q, sent, end, start } = setup();
    end();
    q.push(click);
    vi.advanceTimersByTime(20);
    start("s2");
    q.push(click);
    end();
    vi.advanceTimersByTime(20);
    expect(sent).toEqual([]);
    start("s3");
    q.push(click);
    vi.advanceTimersByTime(8);
    expect(sent).toEqual([["s3", [click]]]);
  });

  it("sends nothing after it is disposed", () => {
    const { q, sent } = setup();
    q.push(click);
    q.dispose();
    vi.advanceTimersByTime(20);
    expect(sent).toEqual([]);
  });
});

describe("following the pane's size", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checks once the size has been still for 600 ms", () => {
    const check = vi.fn();
    const t = createSettleTimer(check);
    t.changed();
    vi.advanceTimersByTime(599);
    t.changed();
    vi.advanceTimersByTime(599);
    expect(check).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(check).toHaveBeenCalledTimes(1);
    t.changed();
    t.dispose();
    vi.advanceTimersByTime(1000);
    expect(check).toHaveBeenCalledTimes(1);
  });

  it.each<[string, { width: number; height: number } | null, string, boolean]>([
    ["a size the desktop does not have", { width: 1024, height: 768 }, "", true],
    ["the desktop's own size", { width: 800, height: 600 }, "", false],
    ["the size asked for last time", { width: 1024, height: 768 }, "800x600", false],
    ["before the desktop size is known", null, "", true],
  ])("asks for 800 x 600 with %s: %s", (_name, remote, last, asks) => {
    expect(resizeRequest({ width: 800, height: 600 }, remote, last)).toEqual(asks ? { type: "resize", width: 800, height: 600 } : null);
  });
});

describe("snapshot file names", () => {
  const at = new Date(Date.UTC(2026, 11, 4, 6, 3, 5));
  it.each<[string, string]>([
    ["desk", "desk_2026-12-04_06-03-05.png"],
    ['a\\b/c:d*?"<>|e', "a_b_c_d_e_2026-12-04_06-03-05.png"],
    ["srv (2)", "srv (2)_2026-12-04_06-03-05.png"],
    ["tab\u0000\u001b[31m\ttitle\u007f", "tab_[31m_title__2026-12-04_06-03-05.png"],
    ["line\r\nbreak/:x", "line_break_x_2026-12-04_06-03-05.png"],
    ["c1\u0080a\u0085\u009fb\u009b", "c1_a_b__2026-12-04_06-03-05.png"],
    ["ação\u00a0ñ\u00a1", "ação\u00a0ñ\u00a1_2026-12-04_06-03-05.png"],
  ])("%j → %j", (title, name) => {
    expect(snapshotFileName(title, at)).toBe(name);
  });

  it("uses a backslash only on Windows", () => {
    expect(pathSeparator("Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120")).toBe("\\");
    expect(pathSeparator("Mozilla/5.0 (X11; Linux x86_64)")).toBe("/");
  });
});
