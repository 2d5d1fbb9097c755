// Dates and times as the window shows them everywhere: one format, the locale's, in the window's language.
import i18n from "./i18n";

/** The system's locale where it is in the window's language ("en-GB" in the English window), else the language's own. */
export function windowLocale(language = i18n.language, system: readonly string[] = navigator.languages ?? [navigator.language]): string {
  const own = language === "zh" ? "zh" : "en";
  return system.find((tag) => tag.toLowerCase().split("-")[0] === own) ?? (own === "zh" ? "zh-CN" : "en-US");
}

const DATE_TIME: Intl.DateTimeFormatOptions = { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit" };
const TIME: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit", second: "2-digit" };

/** A moment (milliseconds, or a text the core gave) as date and time; a text that is no date is shown as it is. */
export function dateTime(moment: number | string, locale = windowLocale()): string {
  const time = typeof moment === "number" ? moment : Date.parse(moment);
  if (Number.isNaN(time)) return String(moment);
  return new Intl.DateTimeFormat(locale, DATE_TIME).format(time);
}

/** A moment of today as its time alone. */
export function timeOfDay(moment: number, locale = windowLocale()): string {
  return new Intl.DateTimeFormat(locale, TIME).format(moment);
}
