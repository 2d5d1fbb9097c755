// Claude Desktop's state in one sentence: whether it is set up, and what to do when it is not.
import type { ClaudeDesktopStatus } from "../../core/ipc";

export type DesktopState = "notSupported" | "notSetUp" | "needsProxy" | "drifted" | "missingRoutes" | "staleModels" | "ready";

export function desktopState(status: Pick<ClaudeDesktopStatus, "supported" | "configured" | "mode" | "proxyRunning" | "expectedBaseUrl" | "actualBaseUrl" | "missingRouteMappings" | "staleRawModels">): DesktopState {
  if (!status.supported) return "notSupported";
  if (!status.configured) return "notSetUp";
  if (status.mode === "proxy" && !status.proxyRunning) return "needsProxy";
  if (typeof status.expectedBaseUrl === "string" && typeof status.actualBaseUrl === "string" && status.expectedBaseUrl !== status.actualBaseUrl) return "drifted";
  if (status.missingRouteMappings) return "missingRoutes";
  if (status.staleRawModels) return "staleModels";
  return "ready";
}
