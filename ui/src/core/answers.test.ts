// The build's check of the answers the window narrows, on a small table: the JSON the core does not type may
// be narrowed, an answer the core types whole may not, nor narrowed to what the core's could not be. The
// refusals are checked by the type checker that the build runs (each `@ts-expect-error` fails the build when
// its line is accepted).
import { describe, expect, it } from "vitest";
import type { AnswerFaults } from "./ipc";

type Core = {
  typed: [{}, { id: string; count: number }];
  loose: [{}, { id: string; settings: unknown }[]];
  free: [{}, unknown];
};
type Accepted<T> = [T] extends [never] ? true : T;

const narrowsTheUntyped: Accepted<AnswerFaults<Core, { loose: { id: string; settings: Record<string, string> }[]; free: string[] }>["typedByTheCore" | "notANarrowing"]> = true;
// @ts-expect-error an answer the core types whole is its own
const narrowsTheTyped: Accepted<AnswerFaults<Core, { typed: { id: string; count: 1 } }>["typedByTheCore"]> = true;
// @ts-expect-error a member in another type than the core sends
const readsAnotherType: Accepted<AnswerFaults<Core, { loose: { id: number; settings: Record<string, string> }[] }>["notANarrowing"]> = true;
// @ts-expect-error an answer the core sends in another shape
const readsAnotherShape: Accepted<AnswerFaults<Core, { loose: { id: string; settings: Record<string, string> } }>["notANarrowing"]> = true;

describe("the answers the window narrows", () => {
  it("are accepted only over the JSON the core does not type", () => {
    expect([narrowsTheUntyped, narrowsTheTyped, readsAnotherType, readsAnotherShape]).toEqual([true, true, true, true]);
  });
});
