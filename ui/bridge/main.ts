// The bridge's own script (/assets/bridge.js, tooling/bridgeAsset.ts): pages load it before their
// other scripts.
import { installBridge } from "./install";

installBridge(window);
