// Makes window.__SKARVEL_BRIDGE__ from the transport configuration the shell wrote, once per page.
import type { BridgeHost } from "./host";
import { installLinkOpener } from "./linkOpener";
import { createPageBridge } from "./pageBridge";
import { socketWire } from "./socketWire";
import { webkitWire } from "./webkitWire";

export function installBridge(host: BridgeHost): void {
  const config = host.__SKARVEL_TRANSPORT__;
  // The configuration (with the window's key) stays with the bridge alone.
  delete host.__SKARVEL_TRANSPORT__;
  if (host.__SKARVEL_BRIDGE__ || !config) return;
  const bridge = createPageBridge((inbound) =>
    config.kind === "webkit" ? webkitWire(host, config, inbound) : socketWire(host, inbound),
  );
  Object.defineProperty(host, "__SKARVEL_BRIDGE__", {
    value: bridge,
    writable: false,
    configurable: false,
    enumerable: false,
  });
  installLinkOpener(host, bridge);
}
