// TanStack Query over the typed commands: a read is a query keyed by its command and arguments, a change is a
// mutation that refreshes the reads it names.
import { QueryClient, useMutation, useQuery, useQueryClient, type UseQueryOptions } from "@tanstack/react-query";
import { call, CommandError, type ArgsOf, type CommandName, type ResultOf } from "./ipc";

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { retry: false, refetchOnWindowFocus: false, staleTime: 2000 },
    mutations: { retry: false },
  },
});

type Invoke = (command: CommandName, args?: object) => Promise<unknown>;
const invoke = call as unknown as Invoke;

// The tray lists the providers and what is current: after any change made here it is built again, so that it never
// offers what is gone or names what is no longer current. Changes close together ask once.
let trayAsked: ReturnType<typeof setTimeout> | null = null;
function refreshTray() {
  if (trayAsked) return;
  trayAsked = setTimeout(() => {
    trayAsked = null;
    void invoke("update_tray_menu").catch(() => undefined);
  }, 100);
}

export function useCommand<K extends CommandName>(
  command: K,
  args?: ArgsOf<K>,
  options: Omit<UseQueryOptions<ResultOf<K>, CommandError>, "queryKey" | "queryFn"> = {},
) {
  return useQuery<ResultOf<K>, CommandError>({
    queryKey: [command, args ?? {}],
    queryFn: () => invoke(command, args) as Promise<ResultOf<K>>,
    ...options,
  });
}

/** A change; on success the reads of the commands in `refresh` are fetched again. */
export function useAction<K extends CommandName>(command: K, refresh: CommandName[] = []) {
  const client = useQueryClient();
  return useMutation<ResultOf<K>, CommandError, ArgsOf<K>>({
    mutationFn: (args) => invoke(command, args) as Promise<ResultOf<K>>,
    onSuccess: () => {
      refreshTray();
      return Promise.all(refresh.map((name) => client.invalidateQueries({ queryKey: [name] })));
    },
  });
}

export function refreshAll(client = queryClient, commands: CommandName[]) {
  return Promise.all(commands.map((name) => client.invalidateQueries({ queryKey: [name] })));
}

/**
 * A form's Save: the record is read afresh from the core and only the fields the form shows are laid over it,
 * so that a value another form or the core changed since the screen opened (a takeover, a failover switch, a
 * tray switch) is never sent back stale.
 */
export function useSaveShown<R extends CommandName, W extends CommandName>(
  read: R,
  readArgs: ArgsOf<R> | undefined,
  write: W,
  wrap: (record: ResultOf<R>) => ArgsOf<W>,
  refresh: CommandName[] = [],
) {
  const client = useQueryClient();
  return useMutation<ResultOf<W>, CommandError, Partial<ResultOf<R>>>({
    mutationFn: async (shown) => {
      const fresh = (await invoke(read, readArgs)) as ResultOf<R>;
      return invoke(write, wrap({ ...(fresh as object), ...shown } as ResultOf<R>)) as Promise<ResultOf<W>>;
    },
    onSuccess: () => {
      refreshTray();
      return Promise.all([read, ...refresh].map((name) => client.invalidateQueries({ queryKey: [name] })));
    },
  });
}

/** The fields `keys` of a record, for a form that shows only those. */
export function pick<T extends object, K extends keyof T>(record: T, keys: readonly K[]): Pick<T, K> {
  return Object.fromEntries(keys.map((key) => [key, record[key]])) as Pick<T, K>;
}
