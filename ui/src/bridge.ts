// The only two ways page code talks to the backend: calling a command and
// hearing an event. Both stay thin on purpose; callers decide what a failure
// means.

/**
 * A handler that answers a promise holds its event's producer back until every promise it answered
 * has settled (a terminal far behind leaves its session's output at the server). Events already on
 * their way still arrive, and no other event waits.
 */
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
  let holds = 0
  const hold = (eventId: number, held: boolean) =>
    ipc.invoke('plugin:event|hold', { event, eventId, held }).catch((err) => console.error(`Event hold for ${event} failed:`, err))
  const callbackId = ipc.transformCallback((record) => {
    const held = handler((record.payload ?? null) as T)
    if (!held) return
    // The listener's id comes with each event: one may arrive before listen has answered.
    if (holds++ === 0) void hold(record.id, true)
    const settled = () => {
      if (--holds === 0) void hold(record.id, false)
    }
    held.then(settled, settled)
  }, options)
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
