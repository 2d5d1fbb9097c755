import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The shell serves these files from its own origin under a content-security policy that allows no inline
// script, so the build emits only module files and no preload helper.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    modulePreload: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    sourcemap: false,
  },
  test: { environment: "node", include: ["src/**/*.test.ts"] },
});
