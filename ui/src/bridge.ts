// The only two ways page code talks to the backend: calling a command and
// hearing an event. Both stay thin on purpose; callers decide what a failure
// means.

/** A handler that answers a promise holds the next events back until it settles. */
export type EventHandler<T> = (payload: T) => void | Promise<void>
export interface ListenOptions {
  /** A byte-array payload arrives as a Uint8Array instead of an array of numbers. */
  bytes?: boolean
}
export interface InvokeOptions {
  /** A reply of bytes arrives as a Uint8Array instead of an array of numbers. */
  bytes?: boolean
}
export type UnlistenFn = () => Promise<unknown>

export function invokeCommand<T>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> {
  const ipc = window.__PELORN_IPC__
  return (options ? ipc.invoke(cmd, args, options) : ipc.invoke(cmd, args)) as Promise<T>
}

export async function listenEvent<T>(
  event: string,
  handler: EventHandler<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const ipc = window.__PELORN_IPC__
  const callbackId = ipc.transformCallback((record) => handler((record.payload ?? null) as T), options)
  let listenerId: number
  try {
    listenerId = (await ipc.invoke('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: callbackId,
    })) as number
  } catch (err) {
    ipc.unregisterCallback(callbackId)
    throw err
  }
  return () => {
    // Drop the page side first: an event already on its way while the shell
    // processes the unlisten must not reach the handler any more.
    ipc.unregisterCallback(callbackId)
    return ipc.invoke('plugin:event|unlisten', { event, eventId: listenerId })
  }
}
