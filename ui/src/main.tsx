import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./core/i18n";
import { queryClient } from "./core/query";
import { applyTheme, storedTheme } from "./core/theme";
import "./styles.css";

applyTheme(storedTheme());
window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener("change", () => applyTheme(storedTheme()));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <App />
    </QueryClientProvider>
  </StrictMode>,
);
