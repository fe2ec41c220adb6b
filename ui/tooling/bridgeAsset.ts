// Builds the page half of the bridge (bridge/main.ts) into its own classic script,
// dist/assets/bridge.js, and loads it first in the page's head. The desktop window's test page loads
// the same file. (Not at /bridge.js: the development host's WebSocket address /bridge takes every
// address that begins with it.)
import { fileURLToPath } from "node:url";
import { build, type Plugin } from "vite";

const ENTRY = fileURLToPath(new URL("../bridge/main.ts", import.meta.url));
export const BRIDGE_FILE = "assets/bridge.js";

async function bundleBridge(): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: "warn",
    build: {
      write: false,
      minify: true,
      modulePreload: false,
      rollupOptions: {
        input: ENTRY,
        output: { format: "iife", entryFileNames: BRIDGE_FILE },
      },
    },
  });
  const outputs = Array.isArray(result) ? result : [result];
  for (const out of outputs) {
    if (!("output" in out)) continue;
    const chunk = out.output.find((o) => o.type === "chunk" && o.fileName === BRIDGE_FILE);
    if (chunk && chunk.type === "chunk") return chunk.code;
  }
  throw new Error("the bridge build produced no " + BRIDGE_FILE);
}

export function bridgeAsset(): Plugin {
  return {
    name: "skarvel-bridge-asset",
    apply: "build",
    transformIndexHtml: () => [{ tag: "script", attrs: { src: "/" + BRIDGE_FILE }, injectTo: "head-prepend" }],
    async generateBundle() {
      this.emitFile({ type: "asset", fileName: BRIDGE_FILE, source: await bundleBridge() });
    },
  };
}
