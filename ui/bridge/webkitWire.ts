// The wire of the desktop window: WebKit script messages out, the shell's calls of the receive
// function in; channel bytes arrive as base64 inside the messages.
import type { BridgeHost, WebkitTransportConfig } from "./host";
import type { Inbound, Wire } from "./pageBridge";

export function webkitWire(host: BridgeHost, config: WebkitTransportConfig, inbound: Inbound): Wire {
  const handler = host.webkit?.messageHandlers?.[config.handler];
  Object.defineProperty(host, config.receive, {
    value: inbound.deliver,
    writable: false,
    configurable: false,
    enumerable: false,
  });
  return {
    send(message) {
      if (!handler) return false;
      handler.postMessage(JSON.stringify({ ...message, k: config.key }));
      return true;
    },
  };
}
