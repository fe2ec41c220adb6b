// The window as the bridge sees it, and the transport configuration the shell writes into it before
// the page's own scripts run (src/shell/bridge_script.cpp).
import type { Transport } from "../state/core";

/** Desktop window: script messages to the handler `handler`, each carrying `key`; the shell answers
 * by calling the page's function `receive`. */
export interface WebkitTransportConfig {
  kind: "webkit";
  handler: string;
  receive: string;
  key: string;
}

/** Development host: a WebSocket to /bridge on the page's own host, with the token of the page's address. */
export interface SocketTransportConfig {
  kind: "websocket";
}

export type TransportConfig = WebkitTransportConfig | SocketTransportConfig;

export interface ScriptMessageHandler {
  postMessage(message: string): unknown;
}

export interface WebSocketClass {
  new (url: string): WebSocket;
  readonly CONNECTING: number;
  readonly OPEN: number;
}

export interface BridgeHost {
  location: { protocol: string; host: string; search: string; href: string };
  readonly sessionStorage: Pick<Storage, "getItem" | "setItem">;
  WebSocket: WebSocketClass;
  webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  addEventListener(type: "click", listener: (e: MouseEvent) => void): void;
  __SKARVEL_TRANSPORT__?: TransportConfig;
  __SKARVEL_BRIDGE__?: Transport;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
    __SKARVEL_TRANSPORT__?: TransportConfig;
  }
}
