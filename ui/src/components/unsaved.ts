// What is typed and not yet saved, by the screen that holds it, so that leaving the screen can ask first.
import { useEffect, useId } from "react";

const pending = new Map<string, string>();

/** While `dirty`, the screen holds unsaved `what` (a short name: "the WebDAV settings"). */
export function useUnsaved(dirty: boolean, what: string) {
  const id = useId();
  useEffect(() => {
    if (!dirty) return;
    pending.set(id, what);
    return () => {
      pending.delete(id);
    };
  }, [id, dirty, what]);
}

/** The names of what every screen holds unsaved now, each once. */
export function unsavedEdits(): string[] {
  return [...new Set(pending.values())];
}
