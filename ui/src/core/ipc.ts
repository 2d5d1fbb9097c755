// The one way the page reaches the core: the bridge the shell puts into the page (`window.quilvane`: invoke,
// listen), typed by the core's own command table.
//
// The commands, their arguments and their answers come from the table (`generated/commands.ts`, written by the
// build). `commands.ts` narrows some arguments (a tool's id where the core reads a text), and the answers where
// the core answers JSON it does not type; the build fails where it names a command the core does not register,
// sends an argument the core does not read, types an argument record again as the core does, or narrows an
// answer the core types or to what the core cannot send.
import { notifyLeftUndone } from "../components/notice";
import type { CoreCommands } from "./generated/commands";
import type { Answers, Arguments, Events } from "./commands";
import { isToldKind, type Told, type ToldKind } from "./told";

export type * from "./commands";

type Json = unknown;
type Obj = Record<string, Json>;

/** Every command of the core: its arguments as the screens send them, its answer as the core types it. */
export type Commands = {
  [K in keyof CoreCommands]: [
    K extends keyof Arguments ? Arguments[K] : CoreCommands[K][0],
    K extends keyof Answers ? Answers[K] : CoreCommands[K][1],
  ];
};

// What the build refuses, each naming the commands at fault in the error: a command the core does not register,
// an argument the core does not read, an argument in another shape than the core reads, an argument record that
// narrows nothing of the core's, an answer narrowed where the core types it whole, and a narrowed answer the
// core's could not be.
type Unregistered = Exclude<keyof Arguments | keyof Answers, keyof CoreCommands>;
type Both = keyof Arguments & keyof CoreCommands;
type Sent<K extends Both> = Arguments[K];
type Read<K extends Both> = CoreCommands[K][0];
type Unread<K extends Both> = string extends keyof Sent<K> ? never : Exclude<keyof Sent<K>, keyof Read<K>> & string;
type UnreadArgument = { [K in Both]: Unread<K> extends never ? never : `${K}.${Unread<K>}` }[Both];
type WrongShape = { [K in Both]: Sent<K> extends Read<K> ? never : K }[Both];
/** An argument record that narrows nothing: the core's own, typed again by hand. */
type Copied = { [K in Both]: Sent<K> extends Read<K> ? (Read<K> extends Sent<K> ? K : never) : never }[Both];
/** True where the type holds `unknown` anywhere: JSON the core carries without knowing its shape. */
type Untyped<T> = unknown extends T
  ? true
  : T extends readonly (infer Item)[]
    ? Untyped<Item>
    : T extends object
      ? true extends { [M in keyof T]-?: Untyped<T[M]> }[keyof T]
        ? true
        : false
      : false;
type AnswerOf<Core, K extends keyof Core> = Core[K] extends [unknown, infer Answer] ? Answer : never;
/** Of the answers `Narrowed` narrows, those the core types whole, and those the core's answer could not be. */
export type AnswerFaults<Core, Narrowed> = {
  typedByTheCore: { [K in keyof Narrowed & keyof Core]: true extends Untyped<AnswerOf<Core, K>> ? never : K }[keyof Narrowed & keyof Core];
  notANarrowing: { [K in keyof Narrowed & keyof Core]: [Narrowed[K]] extends [AnswerOf<Core, K>] ? never : K }[keyof Narrowed & keyof Core];
};
type Faults = AnswerFaults<CoreCommands, Answers>;
type None<T> = [T] extends [never] ? true : T;
const checked: {
  unregistered: None<Unregistered>;
  unreadArgument: None<UnreadArgument>;
  wrongShape: None<WrongShape>;
  argumentNotANarrowing: None<Copied>;
  answerTypedByTheCore: None<Faults["typedByTheCore"]>;
  answerNotANarrowing: None<Faults["notANarrowing"]>;
} = {
  unregistered: true,
  unreadArgument: true,
  wrongShape: true,
  argumentNotANarrowing: true,
  answerTypedByTheCore: true,
  answerNotANarrowing: true,
};
void checked;

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K][0];
export type ResultOf<K extends CommandName> = Commands[K][1];

interface Bridge {
  /** Answers the command's value; what a command that went through went on without, where its value does not say
   * it, is handed to `warned`. */
  invoke(command: string, args?: Obj, warned?: (warnings: Told[]) => void): Promise<Json>;
  listen(event: string, handler: (event: { event: string; payload: Json }) => void): () => void;
}

declare global {
  interface Window {
    quilvane?: Bridge;
  }
}

/** A command's failure: the kind the core told and its parameters, with the core's own text as the message. */
export class CommandError extends Error implements Told {
  constructor(
    readonly command: string,
    text: string,
    readonly kind: ToldKind = "failed",
    readonly params: Record<string, string> = {},
  ) {
    super(text);
  }
  /** True when this build of the core has no such command yet. */
  get missing(): boolean {
    return this.kind === "command_not_found";
  }
}

/** What the bridge threw: a failure the core told as a kind, or a bare text. */
function commandError(command: string, thrown: unknown): CommandError {
  if (thrown instanceof CommandError) return thrown;
  if (typeof thrown === "object" && thrown !== null && "message" in thrown) {
    const { message, kind, params } = thrown as { message: unknown; kind?: unknown; params?: unknown };
    const named = typeof params === "object" && params !== null ? Object.fromEntries(Object.entries(params).filter(([, value]) => typeof value === "string")) : {};
    return new CommandError(command, String(message), isToldKind(kind) ? kind : "failed", named as Record<string, string>);
  }
  return new CommandError(command, typeof thrown === "string" ? thrown : JSON.stringify(thrown));
}

function bridge(): Bridge {
  const found = window.quilvane;
  if (!found) throw new CommandError("", "The window's link to the core is missing");
  return found;
}

export async function call<K extends CommandName>(command: K, ...args: ArgsOf<K> extends Obj ? (object extends ArgsOf<K> ? [ArgsOf<K>?] : [ArgsOf<K>]) : never): Promise<ResultOf<K>> {
  try {
    // Shown as a switch's warnings are, whichever command it was.
    return (await bridge().invoke(command, (args[0] ?? {}) as Obj, notifyLeftUndone)) as ResultOf<K>;
  } catch (error) {
    throw commandError(command, error);
  }
}

/** The same, for a screen that says in place what the command went on without: its value, and the warnings of the
 * call's envelope, which no notice then repeats. */
export async function callTold<K extends CommandName>(command: K, ...args: ArgsOf<K> extends Obj ? (object extends ArgsOf<K> ? [ArgsOf<K>?] : [ArgsOf<K>]) : never): Promise<{ value: ResultOf<K>; warnings: Told[] }> {
  const warnings: Told[] = [];
  try {
    const value = (await bridge().invoke(command, (args[0] ?? {}) as Obj, (said) => warnings.push(...said))) as ResultOf<K>;
    return { value, warnings };
  } catch (error) {
    throw commandError(command, error);
  }
}

/**
 * The page's listeners are in place: the shell sends what the core said before them (at start, or while the
 * window was gone), then every event as it comes.
 */
export function listening(): void {
  void window.quilvane?.invoke("events.listening").catch(() => undefined);
}

export function listen<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): () => void {
  const found = window.quilvane;
  if (!found) return () => {};
  return found.listen(event, (message) => handler(message.payload as Events[E]));
}
