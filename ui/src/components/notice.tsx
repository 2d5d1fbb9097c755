// Short notes that say an action worked ("Saved.", "Claude Code now uses Relay A"), read out by screen readers
// and gone after a while. Any screen calls `notify`; the window shows them in one place.
import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";

export interface Notice {
  id: number;
  text: string;
  tone: "good" | "warn";
}

let notices: Notice[] = [];
let next = 1;
const watchers = new Set<() => void>();
const changed = () => watchers.forEach((watch) => watch());

/** How long a notice stays, in milliseconds: a warning longer, to be read, but never for good (it sits over the
 * screen's lower corner, and a screen whose warning matters says it in place as well). */
export const NOTICE_MS = { good: 6000, warn: 15000 } as const;

/** Shows `text` for a few seconds, a warning for longer. */
/** What a command that went through left undone, as a warning beside its own notice; nothing when it left nothing. */
export function notifyLeftUndone(warnings: string[] | undefined, text: (joined: string) => string) {
  if (warnings?.length) notify(text(warnings.join("; ")), "warn");
}

export function notify(text: string, tone: Notice["tone"] = "good") {
  const id = next++;
  notices = [...notices.filter((notice) => notice.text !== text), { id, text, tone }].slice(-3);
  changed();
  setTimeout(() => dismiss(id), NOTICE_MS[tone]);
}

export function dismiss(id: number) {
  notices = notices.filter((notice) => notice.id !== id);
  changed();
}

function subscribe(watch: () => void) {
  watchers.add(watch);
  return () => watchers.delete(watch);
}

/** The window's one place for notices; always in the page so that a screen reader hears each one. */
export function Notices() {
  const { t } = useTranslation();
  const shown = useSyncExternalStore(subscribe, () => notices);
  return (
    <div className="notices" role="status" aria-live="polite">
      {shown.map((notice) => (
        <div key={notice.id} className={`notice ${notice.tone}`}>
          <span>{notice.text}</span>
          <button type="button" className="ghost small" aria-label={t("common.dismiss")} onClick={() => dismiss(notice.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
