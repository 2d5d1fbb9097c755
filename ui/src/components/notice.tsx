// Short notes that say an action worked ("Saved.", "Claude Code now uses Relay A"), read out by screen readers
// and gone after a while. Any screen calls `notify`; the window shows them in one place.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import i18n from "../core/i18n";
import { toldList, type Told } from "../core/told";

export interface Notice {
  id: number;
  /** The sentence, composed each time it is shown, so that it is in the language in force then. */
  say: () => string;
  tone: "good" | "warn";
  /** For a notice that may come again and again: what makes two of them the same, and how often it came. */
  key?: string;
  times?: number;
}

let notices: Notice[] = [];
let next = 1;
const watchers = new Set<() => void>();
const changed = () => watchers.forEach((watch) => watch());

/** How long a notice stays, in milliseconds: a warning longer, to be read, but never for good (it sits over the
 * screen's lower corner, and a screen whose warning matters says it in place as well). */
export const NOTICE_MS = { good: 6000, warn: 15000 } as const;

/** What a command that went through left undone, each in the window's words, as a warning beside its own notice;
 * nothing when it left nothing. */
export function notifyLeftUndone(warnings: readonly Told[] | undefined) {
  if (warnings?.length) notify(() => i18n.t("common.doneWithWarnings", { warnings: toldList(warnings) }), "warn");
}

/** Shows a sentence for a few seconds, a warning for longer: a text, or how to compose it in the language in force
 * when it is shown. */
export function notify(text: string | (() => string), tone: Notice["tone"] = "good") {
  show({ say: typeof text === "string" ? () => text : text, tone });
}

/** Shows a sentence that may come again and again: while one of `key` is shown, the next takes its place, counting
 * the times, rather than crowd out the others; once it is gone, the count starts again. */
export function notifyRepeating(key: string, say: (times: number) => string, tone: Notice["tone"] = "warn") {
  const times = (notices.find((notice) => notice.key === key)?.times ?? 0) + 1;
  show({ say: () => say(times), tone, key, times });
}

function show(notice: Omit<Notice, "id">) {
  const id = next++;
  const said = notice.say();
  const same = (shown: Notice) => shown.say() === said || (notice.key !== undefined && shown.key === notice.key);
  notices = [...notices.filter((shown) => !same(shown)), { ...notice, id }].slice(-3);
  changed();
  setTimeout(() => dismiss(id), NOTICE_MS[notice.tone]);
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
  // Drawn again when the language changes, each sentence composed anew.
  const { t } = useTranslation();
  const shown = useSyncExternalStore(subscribe, () => notices);
  // The screen leaves room beneath its end for the notices shown, so that the last card's buttons can be scrolled
  // out from under them.
  const corner = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = corner.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    const room = new ResizeObserver(() => document.documentElement.style.setProperty("--notices-room", `${Math.ceil(box.getBoundingClientRect().height) + 24}px`));
    room.observe(box);
    return () => room.disconnect();
  }, []);
  return (
    <div className="notices" role="status" aria-live="polite" ref={corner}>
      {shown.map((notice) => (
        <div key={notice.id} className={`notice ${notice.tone}`}>
          <span>{notice.say()}</span>
          <button type="button" className="ghost small" aria-label={t("common.dismiss")} onClick={() => dismiss(notice.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
