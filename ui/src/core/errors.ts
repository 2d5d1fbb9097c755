// The core's error texts as a person reads them. A bilingual text ("中文 (English)") is shown in the window's
// language; the common failures that the core words in Chinese only are told in the window's language, with
// what to do, and the core's own text kept beneath.

/** Whether a text reads in the window's language as it stands: Chinese reads only in the Chinese window. */
export function readsIn(text: string, language: "en" | "zh"): boolean {
  return language === "zh" || !CJK.test(text);
}

/** A known kind of failure, named by the key of its explanation under `errors.`. */
export type ErrorKind = "portInUse" | "noUpdateChannel" | "fileParse" | "noNetwork" | "folderMissing" | "upstreamTimeout" | "upstreamRefusedKey" | "upstreamStatus";

const CJK = /[\u3400-\u9fff\uff00-\uffef]/;

// The core's Chinese label of a kind of failure, put before a message that is English already.
const LABELS = /^(无效输入)[:：]\s*/;

/** The half of a bilingual text that fits the language, or the text as it is. */
export function inLanguage(text: string, language: "en" | "zh"): string {
  const labelled = LABELS.exec(text.trim());
  if (labelled && language === "en" && !CJK.test(text.trim().slice(labelled[0].length))) return text.trim().slice(labelled[0].length);
  const match = /^([^]*?)\s*[(（]([^()（）]*)[)）]\s*$/.exec(text.trim());
  if (!match) return text;
  // A bracket glued to a word is a value's notation (`Some("…")`), not the second half of a pair.
  if (/[A-Za-z0-9_]\([^()（）]*\)\s*$/.test(text.trim())) return text;
  const [, first, second] = match;
  // Both halves must be there, one Chinese and one not, for the text to be a pair; an English clause before
  // the brackets ("…: Endpoint is required (either in URL or config file)") is no Chinese half.
  if (!CJK.test(first) || CJK.test(second) || !/[A-Za-z]{2}/.test(second)) return text;
  if (/[A-Za-z]+\s+[A-Za-z]+\W*$/.test(first.replace(/^[^]*[\u3400-\u9fff\uff00-\uffef]/, ""))) return text;
  return language === "en" ? second.trim() : first.trim();
}

const KINDS: [ErrorKind, RegExp][] = [
  ["portInUse", /Address already in use|EADDRINUSE|端口.*(占用|被使用)|地址绑定失败/i],
  ["noUpdateChannel", /初始化更新器失败|更新.*(端点|通道|渠道|公钥).*(未配置|缺失|为空)|no update (channel|endpoint)|update endpoints? (are|is) not (set|configured)/i],
  ["fileParse", /解析.*失败|解析错误|格式错误|Invalid .*(JSON|TOML|YAML|json5?|config)|(JSON|TOML|YAML) parse|parse error|expected .* at line|line \d+,? col(umn)? \d+/i],
  ["noNetwork", /Could(n't| not) resolve (host|proxy)|Failed to connect|Connection refused|Network is unreachable|No route to host|Couldn't connect to server|SSL connect error|无法解析主机|网络不可达|连接被拒绝/i],
  ["folderMissing", /Working folder not found|工作目录不存在/i],
  ["upstreamTimeout", /请求超时|首包超时|响应体读取超时|空闲超时|^超时[:：]|Operation timed out|Connection timed out|timed out after/i],
  ["upstreamRefusedKey", /认证失败|HTTP 40[13]\b|状态码 40[13]\b|\b40[13] (Unauthorized|Forbidden)|invalid[_ ]api[_ ]key/i],
  ["upstreamStatus", /上游 HTTP [45]\d\d\b|上游错误 \(状态码 [45]\d\d\)|upstream (HTTP|status) [45]\d\d\b/i],
];

/** The values a kind's sentence names: the upstream's status code. */
export function errorValues(text: string): Record<string, string> {
  const status = /HTTP (\d{3})\b|状态码 (\d{3})\b|\b(\d{3}) (Unauthorized|Forbidden)/i.exec(text);
  return status ? { status: status[1] ?? status[2] ?? status[3] } : {};
}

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
