import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { useServerStore } from '../../stores/server'
import { group, server } from '../../testing/serverFixtures'
import Sidebar from './Sidebar.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

function drop(target: Element, text: string) {
  const data = { types: ['text/plain'], getData: () => text, dropEffect: 'none' }
  const event = new Event('drop', { bubbles: true }) as Event & { dataTransfer: unknown }
  event.dataTransfer = data
  target.dispatchEvent(event)
}

async function mountTree() {
  answerCommand('server_list', () => [
    server('web', { groupId: 'prod' }),
    server('db', { groupId: 'eu' }),
    server('jump'),
    server('lone', { proxyId: 'jump' }),
  ])
  answerCommand('group_list', () => [group('prod'), group('eu', 'prod')])
  answerCommand('server_update', (args) => ({ ...server(args.id as string), ...(args.input as object) }))
  const wrapper = mountPage(Sidebar)
  await useServerStore().fetchAll()
  await flushPromises()
  return wrapper
}

describe('server tree', () => {
  beforeEach(() => resetFakeBridge())

  it('shows sub-groups with their servers and marks bastions with their users', async () => {
    const wrapper = await mountTree()
    const eu = wrapper.find('[data-group-id="eu"]')
    expect(wrapper.find('[data-group-id="prod"]').element.contains(eu.element)).toBe(true)
    expect(eu.find('[data-server-id="db"]').exists()).toBe(true)
    expect(wrapper.find('[data-server-id="jump"] [data-testid="bastion-badge"]').text()).toContain('1')
    expect(wrapper.find('[data-server-id="lone"]').text()).toContain('[⋙]')
    wrapper.unmount()
  })

  it('narrows only the ungrouped servers while searching', async () => {
    const wrapper = await mountTree()
    useServerStore().searchQuery = 'lone'
    await flushPromises()
    const ids = wrapper.findAll('[data-server-id]').map((w) => w.attributes('data-server-id'))
    expect(ids).toEqual(['db', 'web', 'lone'])
    wrapper.unmount()
  })

  it('moves a dropped server into a group or out of one, and ignores other payloads', async () => {
    const wrapper = await mountTree()
    drop(wrapper.find('[data-group-id="eu"]').element, 'pelorn-server:web')
    await flushPromises()
    expect(callsOf('server_update')).toEqual([
      { id: 'web', input: expect.objectContaining({ groupId: 'eu', name: 'web' }) },
    ])
    drop(wrapper.find('[data-group-id="eu"]').element, 'pelorn-server:web')
    drop(wrapper.find('[data-group-id="eu"]').element, '/home/user/file.txt')
    drop(wrapper.find('[data-server-id="lone"]').element, 'pelorn-server:lone')
    await flushPromises()
    expect(callsOf('server_update')).toHaveLength(1)
    drop(wrapper.find('[data-server-id="lone"]').element, 'pelorn-server:db')
    await flushPromises()
    expect(callsOf('server_update')[1]).toEqual({ id: 'db', input: expect.objectContaining({ groupId: null }) })
    wrapper.unmount()
  })

  it('sets the drag payload only after the press is held', async () => {
    vi.useFakeTimers()
    try {
      const wrapper = await mountTree()
      const row = wrapper.find('[data-server-id="jump"]')
      await row.trigger('mousedown')
      expect(row.attributes('draggable')).toBe('false')
      vi.advanceTimersByTime(150)
      await flushPromises()
      expect(row.attributes('draggable')).toBe('true')
      let payload = ''
      await row.trigger('dragstart', { dataTransfer: { setData: (_: string, v: string) => (payload = v) } })
      expect(payload).toBe('pelorn-server:jump')
      wrapper.unmount()
    } finally {
      vi.useRealTimers()
    }
  })
})
