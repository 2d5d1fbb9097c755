// A small Markdown highlighter for the prompt editors: headings, quotes, lists, fenced code, inline code,
// emphasis and links. Enough to read a prompt's structure at a glance.
import type { StreamParser, StringStream } from "@codemirror/language";

interface State {
  fence: string | null;
}

function inline(stream: StringStream): string | null {
  if (stream.match(/^`[^`]*`/)) return "string";
  if (stream.match(/^\*\*[^*]+\*\*/) || stream.match(/^__[^_]+__/)) return "strong";
  if (stream.match(/^\*[^*\s][^*]*\*/) || stream.match(/^_[^_\s][^_]*_/)) return "emphasis";
  if (stream.match(/^\[[^\]]*\]\([^)]*\)/)) return "link";
  stream.next();
  stream.eatWhile(/[^`*_[]/);
  return null;
}

export const markdown: StreamParser<State> = {
  name: "markdown",
  startState: () => ({ fence: null }),
  token(stream, state) {
    if (stream.sol()) {
      const fence = stream.match(/^\s*(```|~~~)/, false) as RegExpMatchArray | null;
      if (fence) {
        const mark = fence[1];
        state.fence = state.fence === mark ? null : state.fence ?? mark;
        stream.skipToEnd();
        return "meta";
      }
      if (state.fence) {
        stream.skipToEnd();
        return "string";
      }
      if (stream.match(/^#{1,6}\s.*/)) return "heading";
      if (stream.match(/^>\s?/)) return "quote";
      if (stream.match(/^\s*([-*+]|\d+[.)])\s/)) return "list";
    }
    if (state.fence) {
      stream.skipToEnd();
      return "string";
    }
    return inline(stream);
  },
};
