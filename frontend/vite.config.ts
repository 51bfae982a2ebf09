/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";

// The back end serves a fixed, tiny file set (index.html plus one script, one
// style sheet and one font), so the build must never split into more files.
export default defineConfig({
  base: "/",
  plugins: [vue()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    // Keep the font a real file: inlining it would bloat the style sheet and
    // the back end caches assets by name anyway.
    assetsInlineLimit: 0,
    // One chunk means nothing to preload; the polyfill would be dead weight.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    restoreMocks: true,
  },
});
