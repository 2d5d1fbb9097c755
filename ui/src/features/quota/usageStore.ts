// What the window has learnt of each provider's usage and reachability this session: the latest usage
// result (from the provider's own query or the core's event) and the history of stream checks.
import { useSyncExternalStore } from "react";
import { listen, type StreamCheckResult, type UsageResult } from "../../core/ipc";

export interface UsageEntry {
  result: UsageResult;
  at: number;
}

const usage = new Map<string, UsageEntry>();
const checks = new Map<string, StreamCheckResult[]>();
const listeners = new Set<() => void>();
let version = 0;
const HISTORY = 20;

const keyOf = (app: string, id: string) => `${app}/${id}`;
function changed() {
  version += 1;
  listeners.forEach((listener) => listener());
}
function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function recordUsage(app: string, providerId: string, result: UsageResult, at = Date.now()) {
  usage.set(keyOf(app, providerId), { result, at });
  changed();
}

export function recordCheck(app: string, providerId: string, result: StreamCheckResult) {
  const key = keyOf(app, providerId);
  checks.set(key, [result, ...(checks.get(key) ?? [])].slice(0, HISTORY));
  changed();
}

export function useUsage(app: string, providerId: string): UsageEntry | undefined {
  useSyncExternalStore(subscribe, () => version);
  return usage.get(keyOf(app, providerId));
}

export function useChecks(app: string, providerId: string): StreamCheckResult[] {
  useSyncExternalStore(subscribe, () => version);
  return checks.get(keyOf(app, providerId)) ?? [];
}

// The core announces every usage query it ran, the tray's included.
listen("usage-cache-updated", (payload) => {
  const event = payload as { kind?: string; appType?: string; providerId?: string; data?: UsageResult };
  if (event?.kind === "script" && event.appType && event.providerId && event.data) recordUsage(event.appType, event.providerId, event.data);
});
