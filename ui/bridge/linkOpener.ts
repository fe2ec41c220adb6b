// Links: a plain primary click (no meta/alt) on an anchor whose target is _blank, or made with ctrl or
// shift held, opens an http, https, mailto or tel address with the system.
import type { Transport } from "../state/core";
import type { BridgeHost } from "./host";

/** The schemes a link may have to be opened with the system. The bridge is a script of its own and
 * shares only types with the page, so it keeps its own copy of the page's SYSTEM_OPENABLE (a test
 * holds the two equal). */
export const LINK_SCHEMES = ["http:", "https:", "mailto:", "tel:"];

function anchorOf(e: MouseEvent): HTMLAnchorElement | null {
  const path = typeof e.composedPath === "function" ? e.composedPath() : [e.target];
  for (const el of path) {
    const a = el as HTMLAnchorElement | null;
    if (a && a.tagName && a.tagName.toUpperCase() === "A" && a.href) return a;
  }
  return null;
}

export function installLinkOpener(host: BridgeHost, bridge: Transport): void {
  host.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const anchor = anchorOf(e);
    if (!anchor) return;
    if (!(anchor.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url: URL;
    try {
      url = new URL(anchor.href, host.location.href);
    } catch {
      return;
    }
    if (!LINK_SCHEMES.includes(url.protocol)) return;
    e.preventDefault();
    bridge.op("opener.openUrl", { url: url.href }).catch(() => {});
  });
}
