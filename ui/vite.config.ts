import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { bridgeAsset } from "./tooling/bridgeAsset.ts";
import { thirdPartyNotices } from "./tooling/notices.ts";

export default defineConfig({
  plugins: [react(), bridgeAsset(), thirdPartyNotices()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    // A page for every test file but those of code that needs none, which say so on their first line
    // ("// @vitest-environment node"): setting up a page takes about a second a file.
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["tests/setup.ts"],
    // A guard against a test that hangs, not a speed limit: on a loaded machine a dialog test took
    // longer than vitest's default 5 s.
    testTimeout: 30000,
  },
});
