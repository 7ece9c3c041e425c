// A stand-in for the page's bridge module, for tests that mock '../bridge'.
// Commands answer through handlers each test installs; an unanswered command
// rejects with the shell's not-found text, as the real one does. Events are
// delivered to whatever subscriptions exist when a test emits them.

type CommandHandler = (args: Record<string, unknown>) => unknown

const handlers = new Map<string, CommandHandler>()
const subscriptions = new Map<string, Set<(payload: unknown) => void>>()

export const commandCalls: { cmd: string; args: Record<string, unknown> }[] = []

export function answerCommand(cmd: string, handler: CommandHandler): void {
  handlers.set(cmd, handler)
}

export function callsOf(cmd: string): Record<string, unknown>[] {
  return commandCalls.filter((call) => call.cmd === cmd).map((call) => call.args)
}

export function resetFakeBridge(): void {
  handlers.clear()
  subscriptions.clear()
  commandCalls.length = 0
}

export function emitEvent(event: string, payload: unknown = null): void {
  for (const handler of subscriptions.get(event) ?? []) handler(payload)
}

export function subscribedEvents(): string[] {
  return [...subscriptions.entries()].filter(([, set]) => set.size > 0).map(([event]) => event)
}

export async function invokeCommand<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  commandCalls.push({ cmd, args })
  const handler = handlers.get(cmd)
  if (!handler) throw `Command ${cmd} not found`
  return (await handler(args)) as T
}

export async function listenEvent<T>(
  event: string,
  handler: (payload: T) => void | Promise<void>,
  _options: { bytes?: boolean } = {},
): Promise<() => Promise<unknown>> {
  const wrapped = (payload: unknown) => void handler(payload as T)
  if (!subscriptions.has(event)) subscriptions.set(event, new Set())
  subscriptions.get(event)!.add(wrapped)
  return async () => subscriptions.get(event)?.delete(wrapped)
}
