import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answerCommand, callsOf, resetFakeBridge } from '../testing/fakeBridge'
import { bastionChain, moveInput, useServerStore, type Group, type Server } from './server'
import { group, server } from '../testing/serverFixtures'

vi.mock('../bridge', () => import('../testing/fakeBridge'))

function load(servers: Server[], groups: Group[]) {
  answerCommand('server_list', () => servers)
  answerCommand('group_list', () => groups)
  const store = useServerStore()
  return store.fetchAll().then(() => store)
}

describe('server store', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    resetFakeBridge()
  })

  it('filters by name, host or tag, lower-cased, and ignores a blank query', async () => {
    const store = await load(
      [server('alpha'), server('beta', { host: 'DB.internal' }), server('gamma', { tags: ['Prod'] })],
      [],
    )
    const names = () => store.filteredServers.map((s) => s.id)
    store.searchQuery = '   '
    expect(names()).toEqual(['alpha', 'beta', 'gamma'])
    store.searchQuery = ' ALP '
    expect(names()).toEqual(['alpha'])
    store.searchQuery = 'db.int'
    expect(names()).toEqual(['beta'])
    store.searchQuery = 'PROD'
    expect(names()).toEqual(['gamma'])
  })

  it('builds the group tree at every depth and survives unknown parents and parent loops', async () => {
    const store = await load(
      [server('s1', { groupId: 'top' }), server('s2', { groupId: 'sub' }), server('s3', { groupId: 'deep' })],
      [group('top'), group('sub', 'top'), group('deep', 'sub'), group('orphan', 'gone'), group('a', 'b'), group('b', 'a')],
    )
    const tree = store.groupTree
    expect(tree.map((n) => n.group.id)).toEqual(['top', 'orphan', 'a', 'b'])
    const top = tree[0]!
    expect(top.servers.map((s) => s.id)).toEqual(['s1'])
    const sub = top.children[0]!
    expect(sub.group.id).toBe('sub')
    expect(sub.servers.map((s) => s.id)).toEqual(['s2'])
    expect(sub.children[0]!.servers.map((s) => s.id)).toEqual(['s3'])
    expect(sub.children[0]!.depth).toBe(2)
  })

  it('counts bastion users and follows a looping chain once per server', async () => {
    const store = await load(
      [
        server('jump'),
        server('a', { proxyId: 'jump' }),
        server('b', { proxyId: 'jump' }),
        server('c', { proxyId: 'jump' }),
        server('x', { proxyId: 'y' }),
        server('y', { proxyId: 'x' }),
      ],
      [],
    )
    expect(store.proxyRefCounts.get('jump')).toBe(3)
    expect(store.proxyRefCounts.has('a')).toBe(false)
    expect(bastionChain('y', store.serverById, 'x').map((s) => s.id)).toEqual(['y'])
    expect(bastionChain('missing', store.serverById)).toEqual([])
  })

  it('patches its lists only after a command succeeds', async () => {
    const store = await load([server('a', { groupId: 'g' }), server('b', { proxyId: 'a' })], [group('g'), group('h', 'g')])
    answerCommand('server_create', () => {
      throw 'SQLite error: FOREIGN KEY constraint failed'
    })
    await expect(store.createServer({ name: 'n', host: 'h', username: 'u', authType: 'password' })).rejects.toBe(
      'SQLite error: FOREIGN KEY constraint failed',
    )
    expect(store.servers).toHaveLength(2)

    answerCommand('group_delete', () => null)
    await store.deleteGroup('g')
    expect(store.serverById.get('a')!.groupId).toBeNull()
    expect(store.groups.map((g) => [g.id, g.parentId])).toEqual([['h', 'g']])

    answerCommand('server_delete', () => null)
    await store.deleteServer('a')
    expect(store.servers.map((s) => [s.id, s.proxyId])).toEqual([['b', null]])
  })

  it('renames and moves without secrets, keeping the bastion and the encoding', () => {
    const s = server('a', { proxyId: 'jump', encoding: 'GBK', tags: ['t'], groupId: 'g' })
    const input = moveInput(s, { groupId: null })
    expect(input).toMatchObject({ name: 'a', groupId: null, proxyId: 'jump', encoding: 'GBK', tags: ['t'] })
    expect(input).not.toHaveProperty('password')
    expect(input).not.toHaveProperty('passphrase')
    expect(input.tags).not.toBe(s.tags)
  })

  it('sends both list commands before either answers', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    answerCommand('server_list', async () => {
      await gate
      return []
    })
    answerCommand('group_list', () => [])
    const done = useServerStore().fetchAll()
    await Promise.resolve()
    expect(callsOf('group_list')).toHaveLength(1)
    release()
    await done
  })
})
