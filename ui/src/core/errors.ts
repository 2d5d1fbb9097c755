// The core's error texts as a person reads them. A bilingual text ("中文 (English)") is shown in the window's
// language; the common failures that the core words in Chinese only are told in the window's language, with
// what to do, and the core's own text kept beneath.

/** Whether a text reads in the window's language as it stands: Chinese reads only in the Chinese window. */
export function readsIn(text: string, language: "en" | "zh"): boolean {
  return language === "zh" || !CJK.test(text);
}

/** A known kind of failure, named by the key of its explanation under `errors.`. */
export type ErrorKind = "portInUse" | "noUpdateChannel" | "fileParse";

const CJK = /[\u3400-\u9fff\uff00-\uffef]/;

/** The half of a bilingual text that fits the language, or the text as it is. */
export function inLanguage(text: string, language: "en" | "zh"): string {
  const match = /^([^]*?)\s*[(（]([^()（）]*)[)）]\s*$/.exec(text.trim());
  if (!match) return text;
  const [, first, second] = match;
  // Both halves must be there, one Chinese and one not, for the text to be a pair.
  if (!CJK.test(first) || CJK.test(second) || !/[A-Za-z]{2}/.test(second)) return text;
  return language === "en" ? second.trim() : first.trim();
}

const KINDS: [ErrorKind, RegExp][] = [
  ["portInUse", /Address already in use|EADDRINUSE|端口.*(占用|被使用)|地址绑定失败/i],
  ["noUpdateChannel", /初始化更新器失败|更新.*(端点|通道|渠道|公钥).*(未配置|缺失|为空)|no update (channel|endpoint)|update endpoints? (are|is) not (set|configured)/i],
  ["fileParse", /解析.*失败|解析错误|格式错误|Invalid .*(JSON|TOML|YAML|json5?|config)|(JSON|TOML|YAML) parse|parse error|expected .* at line|line \d+,? col(umn)? \d+/i],
];

/** Which of the common failures a text is, if any. */
export function errorKind(text: string): ErrorKind | null {
  for (const [kind, pattern] of KINDS) if (pattern.test(text)) return kind;
  return null;
}

/** Where in a file a parse error points, when the text says: line and column, from 1. */
export function errorPosition(text: string): { line: number; column?: number } | null {
  const match = /line[:\s]+(\d+)(?:[,\s]+col(?:umn)?[:\s]+(\d+))?/i.exec(text) ?? /第\s*(\d+)\s*行(?:[，,\s]*第?\s*(\d+)\s*列)?/.exec(text);
  if (!match) return null;
  return { line: Number(match[1]), ...(match[2] ? { column: Number(match[2]) } : {}) };
}
