// Claude Desktop's state in one sentence: whether it is set up, and what to do when it is not.
export type DesktopState = "notSupported" | "notSetUp" | "needsProxy" | "drifted" | "missingRoutes" | "staleModels" | "ready";

export function desktopState(status: Record<string, unknown>): DesktopState {
  if (status.supported === false) return "notSupported";
  if (!status.configured) return "notSetUp";
  if (status.mode === "proxy" && !status.proxyRunning) return "needsProxy";
  if (typeof status.expectedBaseUrl === "string" && typeof status.actualBaseUrl === "string" && status.expectedBaseUrl !== status.actualBaseUrl) return "drifted";
  if (status.missingRouteMappings) return "missingRoutes";
  if (status.staleRawModels) return "staleModels";
  return "ready";
}
