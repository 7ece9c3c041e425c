import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { invokeCommand, listenEvent } from './bridge'

const LISTENER_ID = 7

// Stands in for the shell's client: a callback registry like the real one,
// and a command call whose answers each test chooses.
function installFakeIpc(answer: (cmd: string, args: object) => Promise<unknown>) {
  const callbacks = new Map<number, (event: PelornIpcEvent) => void>()
  let nextCallbackId = 1
  const calls: string[] = []
  const ipc = {
    invoke: vi.fn((cmd: string, args: object) => {
      calls.push(`invoke ${cmd}`)
      return answer(cmd, args)
    }),
    transformCallback: vi.fn((fn: (event: PelornIpcEvent) => void) => {
      const id = nextCallbackId++
      callbacks.set(id, fn)
      return id
    }),
    unregisterCallback: vi.fn((id: number) => {
      calls.push(`unregister ${id}`)
      callbacks.delete(id)
    }),
  }
  window.__PELORN_IPC__ = ipc
  // Delivers an event the way the shell does: through whatever callbacks are
  // registered at that moment.
  const deliver = (event: string, payload?: unknown) => {
    for (const fn of callbacks.values()) {
      fn(payload === undefined ? { event, id: LISTENER_ID } : { event, id: LISTENER_ID, payload })
    }
  }
  return { ipc, callbacks, calls, deliver }
}

const listenAnswers = (cmd: string) =>
  cmd === 'plugin:event|listen' ? Promise.resolve(LISTENER_ID) : new Promise<never>(() => {})

describe('invokeCommand', () => {
  afterEach(() => vi.restoreAllMocks())

  it('sends an empty object when the arguments are left out', async () => {
    const { ipc } = installFakeIpc(() => Promise.resolve(null))
    await expect(invokeCommand('settings_get_all')).resolves.toBeNull()
    expect(ipc.invoke).toHaveBeenCalledWith('settings_get_all', {})
  })

  it('passes the arguments and resolves to the reply as delivered', async () => {
    const reply = { servers: [{ id: 'a', port: 22 }] }
    const { ipc } = installFakeIpc(() => Promise.resolve(reply))
    const args = { serverId: 'a', bytes: [0, 255] }
    await expect(invokeCommand('server_get', args)).resolves.toBe(reply)
    expect(ipc.invoke).toHaveBeenCalledWith('server_get', args)
  })

  it('rejects with the backend error text unchanged', async () => {
    installFakeIpc(() => Promise.reject('missing field `host`'))
    await expect(invokeCommand('server_create', {})).rejects.toBe('missing field `host`')
  })
})

describe('listenEvent', () => {
  let fake: ReturnType<typeof installFakeIpc>
  beforeEach(() => {
    fake = installFakeIpc(listenAnswers)
  })

  it('subscribes to the exact name for any target with the registered callback', async () => {
    await listenEvent('ssh://data/s-1', () => {})
    const [callbackId] = [...fake.callbacks.keys()]
    expect(fake.ipc.invoke).toHaveBeenCalledWith('plugin:event|listen', {
      event: 'ssh://data/s-1',
      target: { kind: 'Any' },
      handler: callbackId,
    })
  })

  it.each([
    ['a payload', { sessionId: 's-1', data: [104, 105] }, { sessionId: 's-1', data: [104, 105] }],
    ['a false payload', false, false],
    ['no payload', undefined, null],
    ['a null payload', null, null],
  ])('hands the handler the payload alone for %s', async (_name, payload, expected) => {
    const handler = vi.fn()
    await listenEvent('menu://settings', handler)
    fake.deliver('menu://settings', payload)
    expect(handler).toHaveBeenCalledTimes(1)
    expect(handler.mock.calls[0]).toEqual([expected])
  })

  it('stops delivery at once on unsubscribe, before the shell handles unlisten', async () => {
    const handler = vi.fn()
    const unlisten = await listenEvent('menu://settings', handler)
    const [callbackId] = [...fake.callbacks.keys()]

    void unlisten() // the fake never answers unlisten: the shell has not processed it yet
    fake.deliver('menu://settings')

    expect(handler).not.toHaveBeenCalled()
    expect(fake.ipc.invoke).toHaveBeenLastCalledWith('plugin:event|unlisten', {
      event: 'menu://settings',
      eventId: LISTENER_ID,
    })
    expect(fake.calls.slice(-2)).toEqual([`unregister ${callbackId}`, 'invoke plugin:event|unlisten'])
  })

  it('holds the producer back from the first unsettled promise to the last, and no event', async () => {
    fake = installFakeIpc((cmd) => Promise.resolve(cmd === 'plugin:event|listen' ? LISTENER_ID : null))
    let letGo = () => {}
    const behind = new Promise<void>((resolve) => (letGo = resolve))
    const answers = [undefined, behind, behind, undefined]
    const seen: number[] = []
    await listenEvent<number>('ssh://data/s', (n) => {
      seen.push(n)
      return n === 4 ? Promise.reject(new Error('widget gone')) : answers[n]
    })
    const holds = () =>
      fake.ipc.invoke.mock.calls.filter(([cmd]) => cmd === 'plugin:event|hold').map(([, args]) => args)
    const hold = (held: boolean) => ({ event: 'ssh://data/s', eventId: LISTENER_ID, held })

    fake.deliver('ssh://data/s', 0)
    expect(holds()).toEqual([])
    for (const n of [1, 2, 3]) fake.deliver('ssh://data/s', n)
    expect(seen).toEqual([0, 1, 2, 3])
    expect(holds()).toEqual([hold(true)])
    letGo()
    await behind
    await Promise.resolve()
    expect(holds()).toEqual([hold(true), hold(false)])

    fake.deliver('ssh://data/s', 4)
    await Promise.resolve()
    await Promise.resolve()
    expect(holds()).toEqual([hold(true), hold(false), hold(true), hold(false)])
  })

  it('returns the unlisten call so callers may await it', async () => {
    fake = installFakeIpc((cmd) => Promise.resolve(cmd === 'plugin:event|listen' ? LISTENER_ID : null))
    const unlisten = await listenEvent('menu://about', () => {})
    await expect(unlisten()).resolves.toBeNull()
  })

  it('rejects with the refusal and leaves no callback behind when listen is refused', async () => {
    const refusal = 'Command plugin:event|listen not allowed by ACL'
    fake = installFakeIpc(() => Promise.reject(refusal))
    const handler = vi.fn()

    await expect(listenEvent('menu://settings', handler)).rejects.toBe(refusal)
    expect(fake.callbacks.size).toBe(0)
    fake.deliver('menu://settings', 1)
    expect(handler).not.toHaveBeenCalled()
  })
})
