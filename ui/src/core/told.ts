// What the core tells of a failure or a warning: a kind of its table (`generated/commands.ts`) and the
// parameters, worded here in the window's language at the moment they are shown. The core's own text is kept
// for the details and never read for its meaning.
import { APP_NAMES, type AppId } from "./apps";
import { toldKinds } from "./generated/commands";
import i18n from "./i18n";

export type ToldKind = keyof typeof toldKinds;

/** A kind and its parameters, as a failure or a warning carries them. */
export interface Told {
  kind: ToldKind;
  params: Record<string, string>;
  /** A warning's: what the failure behind it was, where the core knows more of it than its text. */
  reason?: Told | null;
  /** A warning's: the core's own text of what went wrong, for the details. */
  detail?: string;
}

/** Whether a text from the bridge names a kind of the table. */
export function isToldKind(kind: unknown): kind is ToldKind {
  return typeof kind === "string" && Object.hasOwn(toldKinds, kind);
}

/** The window's sentence for what the core told, in the language in force now; a tool is named by its name. */
export function toldWords(told: Told): string {
  const params: Record<string, string> = { ...told.params };
  if (params.tool) params.tool = APP_NAMES[params.tool as AppId] ?? params.tool;
  // A kind of signed-in account, by its name.
  if (params.service && i18n.exists(`accounts.kind.${params.service}`)) params.service = i18n.t(`accounts.kind.${params.service}`);
  // A list of tools, each by its id.
  if (params.tools) params.tools = params.tools.split(",").map((tool) => APP_NAMES[tool as AppId] ?? tool).join(i18n.t("common.listSeparator"));
  const words = i18n.t(`told.${told.kind}`, params);
  return told.reason && isToldKind(told.reason.kind) ? sentences([words, toldWords(told.reason)]) : words;
}

/** Several warnings, each in the window's words, as one text. */
export function toldList(warnings: readonly Told[]): string {
  return sentences(warnings.map(toldWords));
}

/** Sentences as one text, in the way of the language in force: English puts a space between them, Chinese none,
 * and a sentence that does not end in a stop of its own is given the language's. */
export function sentences(texts: readonly string[]): string {
  const chinese = i18n.language === "zh";
  const said = texts.map((text) => text.trim()).filter(Boolean);
  const stop = chinese ? "。" : ".";
  return said.map((text) => (/[.!?:;。！？：；…]$/u.test(text) ? text : `${text}${stop}`)).join(chinese ? "" : " ");
}
