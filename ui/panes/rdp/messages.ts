// The messages of a remote-desktop session's channel, one byte array each: byte 0 is the kind. A
// control event is UTF-8 JSON after the kind byte; a screen rectangle and a pointer image carry four
// little-endian 16-bit numbers in bytes 1-8, then RGBA pixels (4 bytes a pixel, rows top first).
// Anything malformed decodes to null and is dropped by the pane.

/** A control event as the session sends it: tagged by `type`; the pane knows "connected",
 * "resized", "pointerDefault", "pointerHidden" and "closed", and ignores the others. */
export interface RdpControl {
  type: string;
  width?: number;
  height?: number;
  reason?: string | null;
  error?: boolean;
  [key: string]: unknown;
}

export type DecodedRdpMessage =
  | { kind: "control"; event: RdpControl }
  /** A screen rectangle; `pixels` is a view of the message's own bytes (nothing is copied). */
  | { kind: "rect"; x: number; y: number; width: number; height: number; pixels: Uint8ClampedArray<ArrayBuffer> }
  | { kind: "pointer"; width: number; height: number; hotX: number; hotY: number; pixels: Uint8ClampedArray<ArrayBuffer> };

const HEADER = 9;
const utf8 = new TextDecoder("utf-8", { fatal: true });

function bytesOf(msg: unknown): Uint8Array | null {
  if (msg instanceof Uint8Array) return msg;
  if (msg instanceof ArrayBuffer) return new Uint8Array(msg);
  return null;
}

function control(bytes: Uint8Array): DecodedRdpMessage | null {
  let event: unknown;
  try {
    event = JSON.parse(utf8.decode(bytes.subarray(1)));
  } catch {
    return null;
  }
  if (!event || typeof event !== "object" || Array.isArray(event)) return null;
  if (typeof (event as RdpControl).type !== "string") return null;
  return { kind: "control", event: event as RdpControl };
}

export function decodeRdpMessage(msg: unknown): DecodedRdpMessage | null {
  const bytes = bytesOf(msg);
  if (!bytes || bytes.length === 0) return null;
  const kind = bytes[0];
  if (kind === 1) return control(bytes);
  if (bytes.length < HEADER) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, HEADER);
  const a = view.getUint16(1, true), b = view.getUint16(3, true), c = view.getUint16(5, true), d = view.getUint16(7, true);
  const count = bytes.length - HEADER;
  // The channel's bytes live in a plain ArrayBuffer (a WebSocket frame or a decoded base64 text).
  const pixels = () => new Uint8ClampedArray(bytes.buffer as ArrayBuffer, bytes.byteOffset + HEADER, count);
  if (kind === 2) {
    if (count !== c * d * 4) return null;
    return { kind: "rect", x: a, y: b, width: c, height: d, pixels: pixels() };
  }
  if (kind === 3) {
    if (count !== a * b * 4) return null;
    return { kind: "pointer", width: a, height: b, hotX: c, hotY: d, pixels: pixels() };
  }
  return null;
}
