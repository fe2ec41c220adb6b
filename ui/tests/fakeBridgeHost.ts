// A window for the bridge's tests: a fake WebSocket class, a recording WebKit message handler and a
// session storage in memory.
import type { BridgeHost, TransportConfig } from "../bridge/host";

export class FakeWebSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 3;
  static made: FakeWebSocket[] = [];

  readyState = FakeWebSocket.CONNECTING;
  binaryType = "blob";
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;

  constructor(readonly url: string) {
    FakeWebSocket.made.push(this);
  }

  send(text: string): void {
    if (this.readyState !== FakeWebSocket.OPEN) throw new Error("not open");
    this.sent.push(text);
  }

  open(): void {
    this.readyState = FakeWebSocket.OPEN;
    this.onopen?.();
  }

  close(): void {
    this.readyState = FakeWebSocket.CLOSED;
    this.onclose?.();
  }

  text(data: string): void {
    this.onmessage?.({ data });
  }

  /** A binary frame: the channel id as 4 little-endian bytes, then the bytes. */
  frame(channel: number, bytes: number[]): void {
    const buf = new ArrayBuffer(4 + bytes.length);
    new DataView(buf).setUint32(0, channel, true);
    new Uint8Array(buf, 4).set(bytes);
    this.onmessage?.({ data: buf });
  }
}

export interface FakeHost extends BridgeHost {
  posted: string[];
  storage: Map<string, string>;
  clicks: ((e: MouseEvent) => void)[];
  [name: string]: unknown;
}

export function fakeHost(opts: { url?: string; config?: TransportConfig; handler?: string | null; storageFails?: boolean } = {}): FakeHost {
  FakeWebSocket.made = [];
  const url = new URL(opts.url ?? "http://127.0.0.1:4000/?token=abc");
  const posted: string[] = [];
  const storage = new Map<string, string>();
  const clicks: ((e: MouseEvent) => void)[] = [];
  const handlerName = opts.handler === undefined ? "skarvel" : opts.handler;
  const host: FakeHost = {
    posted,
    storage,
    clicks,
    location: { protocol: url.protocol, host: url.host, search: url.search, href: url.href },
    get sessionStorage() {
      if (opts.storageFails) throw new Error("SecurityError");
      return {
        getItem: (k: string) => storage.get(k) ?? null,
        setItem: (k: string, v: string) => void storage.set(k, v),
      };
    },
    WebSocket: FakeWebSocket as unknown as BridgeHost["WebSocket"],
    webkit: handlerName ? { messageHandlers: { [handlerName]: { postMessage: (m: string) => posted.push(m) } } } : undefined,
    addEventListener: (_type: "click", listener: (e: MouseEvent) => void) => void clicks.push(listener),
  };
  if (opts.config) host.__SKARVEL_TRANSPORT__ = opts.config;
  return host;
}

export const socketOf = (i = 0) => FakeWebSocket.made[i];
