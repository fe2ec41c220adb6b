// What the remote-desktop pane sends to its session: the input events, their 8 ms batches, the
// pointer's place on the remote desktop, wheel steps, the desktop size a pane asks for and the
// resize requests that follow the pane's size.
import { scancodeOf } from "./scancodes";

export type RdpInput =
  | { type: "move"; x: number; y: number }
  | { type: "button"; x: number; y: number; button: number; down: boolean }
  | { type: "wheel"; x: number; y: number; delta: number; horizontal: boolean }
  | { type: "key"; code: number; ext: boolean; down: boolean }
  | { type: "unicode"; ch: number; down: boolean }
  | { type: "sync"; caps: boolean; num: boolean; scroll: boolean }
  | { type: "releaseAll" }
  | { type: "resize"; width: number; height: number };

export interface Size { width: number; height: number }
export interface Box { left: number; top: number; width: number; height: number }

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export const BATCH_MS = 8;
export const RESIZE_SETTLE_MS = 600;

/** The desktop size a pane of that on-screen box asks for: each side rounded down to an even
 * number, then held within 200 and 4096. */
export function desktopSizeOf(element: Element): Size {
  const r = element.getBoundingClientRect();
  const side = (v: number) => clamp(Math.floor((Number.isFinite(v) ? v : 0) / 2) * 2, 200, 4096);
  return { width: side(r.width), height: side(r.height) };
}

export const sizeKey = (s: Size) => `${s.width}x${s.height}`;

/** The wheel step the session receives: 120 a notch, negative for a wheel turned down (positive
 * deltaY), held within -1200 and 1200. */
export function wheelDelta(delta: number, deltaMode: number): number {
  const n = deltaMode === 1 ? delta / 3 : deltaMode === 2 ? delta * 4 : delta / 100;
  // Math.round rounds halves toward positive infinity.
  const v = Math.round(-n * 120);
  return clamp(v === 0 ? 0 : v, -1200, 1200);
}

/** The desktop pixel under a pointer at (clientX, clientY) over a canvas of `desktop` size shown in
 * `box`, letterboxed (the same mapping serves the fitted and the actual-size views). */
export function desktopPoint(clientX: number, clientY: number, box: Box, desktop: Size): { x: number; y: number } {
  const W = desktop.width, H = desktop.height;
  let scale = Math.min(box.width / W, box.height / H);
  if (!(scale > 0) || !Number.isFinite(scale)) scale = 1;
  const left = box.left + (box.width - W * scale) / 2;
  const top = box.top + (box.height - H * scale) / 2;
  return {
    x: clamp(Math.round((clientX - left) / scale), 0, Math.max(0, W - 1)),
    y: clamp(Math.round((clientY - top) / scale), 0, Math.max(0, H - 1)),
  };
}

/** The events of one key press or release: its scan code, or else the one UTF-16 unit it types. */
export function keyInput(code: string, key: string, down: boolean): RdpInput | null {
  const sc = scancodeOf(code);
  if (sc) return { type: "key", code: sc[0], ext: sc[1], down };
  if (key.length === 1) return { type: "unicode", ch: key.charCodeAt(0), down };
  return null;
}

const press = (code: number, ext: boolean, down: boolean): RdpInput => ({ type: "key", code, ext, down });

/** Ctrl+Alt+Del: the three keys down, then up in the opposite order. */
export const CTRL_ALT_DEL: RdpInput[] = [
  press(29, false, true), press(56, false, true), press(83, true, true),
  press(83, true, false), press(56, false, false), press(29, false, false),
];

/** A text typed out: a line break (CR LF or LF) as Enter, every other UTF-16 unit pressed and
 * released as itself. */
export function typedText(text: string): RdpInput[] {
  const out: RdpInput[] = [];
  for (const ch of text.replace(/\r\n/g, "\n")) {
    if (ch === "\n") {
      out.push(press(28, false, true), press(28, false, false));
      continue;
    }
    for (let i = 0; i < ch.length; i++) {
      const unit = ch.charCodeAt(i);
      out.push({ type: "unicode", ch: unit, down: true }, { type: "unicode", ch: unit, down: false });
    }
  }
  return out;
}

export interface InputQueue {
  push(event: RdpInput): void;
  /** Drops what is queued and the pending send. */
  dispose(): void;
}

/** Queues input for the live session and sends it in one batch 8 ms after the first event of a
 * window; a move replaces a move queued just before it. Without a live session events are dropped;
 * a batch whose session ended meanwhile is dropped too. */
export function createInputQueue(liveSession: () => string | null, send: (sessionId: string, events: RdpInput[]) => void): InputQueue {
  let queue: RdpInput[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    timer = null;
    const events = queue;
    queue = [];
    const id = liveSession();
    if (events.length > 0 && id) send(id, events);
  };
  return {
    push(event) {
      if (!liveSession()) return;
      const last = queue[queue.length - 1];
      if (event.type === "move" && last?.type === "move") queue[queue.length - 1] = event;
      else queue.push(event);
      if (timer === null) timer = setTimeout(flush, BATCH_MS);
    },
    dispose() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      queue = [];
    },
  };
}

/** Runs `check` once the observed size has stayed put for 600 ms: every change restarts the wait. */
export function createSettleTimer(check: () => void, delay = RESIZE_SETTLE_MS) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    changed() {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        check();
      }, delay);
    },
    dispose() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

/** The resize to ask for, when the wanted size differs both from the remote desktop and from the
 * last size asked for (a size asked for once is never asked again in a row). */
export function resizeRequest(wanted: Size, remote: Size | null, lastKey: string): RdpInput | null {
  if (remote && wanted.width === remote.width && wanted.height === remote.height) return null;
  if (sizeKey(wanted) === lastKey) return null;
  return { type: "resize", width: wanted.width, height: wanted.height };
}
