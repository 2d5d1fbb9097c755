// English and Chinese texts; the language follows the `language` setting, else the system.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./locales/en";
import { zh } from "./locales/zh";

export function systemLanguage(): "en" | "zh" {
  return (navigator.languages ?? [navigator.language]).some((tag) => tag.toLowerCase().startsWith("zh")) ? "zh" : "en";
}

/** The language a stored setting names: "zh" and "en" (any region), else the system's. */
export function languageOf(setting: string | undefined | null): "en" | "zh" {
  if (setting?.toLowerCase().startsWith("zh")) return "zh";
  if (setting?.toLowerCase().startsWith("en")) return "en";
  return systemLanguage();
}

void i18next.use(initReactI18next).init({
  resources: { en: { translation: en }, zh: { translation: zh } },
  lng: systemLanguage(),
  fallbackLng: "en",
  interpolation: { escapeValue: false },
});

export function applyLanguage(setting: string | undefined | null) {
  const language = languageOf(setting);
  if (i18next.language !== language) void i18next.changeLanguage(language);
  document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
}

export default i18next;
