// A provider's address, key and model as the form shows them. Where each tool keeps them in its settings is
// the core's to know (`read_provider_fields`, `write_provider_fields`): the window reads and writes them
// only through those.
import type { AppId } from "../../core/apps";
import { call, type Obj } from "../../core/ipc";
import { useCommand } from "../../core/query";

export interface SimpleFields {
  url: string;
  key: string;
  model: string;
}

/**
 * The record of each provider's settings, in order; null where the settings have no place for the fields.
 * With the providers' `meta` beside them, each also says the format the provider declares, as the core reads it.
 */
export function useProviderFields(app: AppId, settings: Obj[], metas?: (Obj | null)[]) {
  return useCommand("read_provider_fields", { app, settings, ...(metas ? { metas } : {}) }, { staleTime: Infinity });
}

export async function readFields(app: AppId, settings: Obj): Promise<SimpleFields | null> {
  const [found] = await call("read_provider_fields", { app, settings: [settings] });
  return found ? { url: found.url, key: found.key, model: found.model } : null;
}

/** The fields that differ from those read: the only ones a write names. */
export function changedFields(read: SimpleFields, now: SimpleFields): Partial<SimpleFields> {
  const changed: Partial<SimpleFields> = {};
  for (const name of ["url", "key", "model"] as const) if (now[name] !== read[name]) changed[name] = now[name];
  return changed;
}

/** The settings with the fields named written in; a field left out, and everything else in them, is kept. */
export function writeFields(app: AppId, settings: Obj, fields: Partial<SimpleFields>, identity: { id: string; name: string }): Promise<Obj> {
  return call("write_provider_fields", { app, settings, fields, id: identity.id, name: identity.name });
}

/** A new provider's id: its name made safe, with a short suffix. */
export function newProviderId(name: string): string {
  const base = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 32) || "provider";
  return `${base}-${Math.random().toString(36).slice(2, 8)}`;
}
