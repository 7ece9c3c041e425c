import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { useKeyboardShortcuts, type ShortcutActions } from './useKeyboardShortcuts'

function setUp(sessionIds: string[], active: string | null) {
  const actions = {
    toggleSidebar: vi.fn(),
    openNewConnection: vi.fn(),
    openSettings: vi.fn(),
    tabs: {
      tabs: () => sessionIds.map((sessionId) => ({ sessionId })),
      activeSessionId: () => active,
      setActive: vi.fn(),
      disconnect: vi.fn(),
    },
  } satisfies ShortcutActions
  const wrapper = mount(defineComponent({ setup: () => (useKeyboardShortcuts(actions), () => h('div')) }))
  const press = (key: string, mods: KeyboardEventInit = { ctrlKey: true }) => {
    const event = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true, ...mods })
    window.dispatchEvent(event)
    return event.defaultPrevented
  }
  return { actions, press, wrapper }
}

// What a press did, in one word, so a row of the table reads as the behaviour.
function outcome(actions: ReturnType<typeof setUp>['actions']): string {
  const done = [
    actions.toggleSidebar.mock.calls.length && 'sidebar',
    actions.openNewConnection.mock.calls.length && 'connect',
    actions.openSettings.mock.calls.length && 'settings',
    ...actions.tabs.setActive.mock.calls.map(([id]) => `activate ${id}`),
    ...actions.tabs.disconnect.mock.calls.map(([id]) => `close ${id}`),
  ].filter(Boolean)
  return done.join(', ') || 'nothing'
}

describe('keyboard shortcuts', () => {
  it.each([
    ['Tab', {}, ['a', 'b', 'c'], 'c', 'activate a', true],
    ['Tab', { shiftKey: true }, ['a', 'b', 'c'], 'a', 'activate c', true],
    // Shift+Tab as WebKitGTK reports it.
    ['Unidentified', { shiftKey: true, code: 'Tab' }, ['a', 'b', 'c'], 'a', 'activate c', true],
    ['Tab', {}, ['a'], 'a', 'nothing', true],
    ['2', {}, ['a', 'b', 'c'], 'a', 'activate b', true],
    ['5', {}, ['a', 'b', 'c'], 'a', 'nothing', true],
    ['0', {}, ['a', 'b', 'c'], 'a', 'nothing', false],
    ['w', {}, ['a', 'connecting-1'], 'connecting-1', 'close connecting-1', true],
    ['w', {}, [], null, 'nothing', true],
    ['n', {}, [], null, 'connect', true],
    ['N', { shiftKey: true }, [], null, 'nothing', false],
    ['W', { shiftKey: true }, ['a'], 'a', 'nothing', false],
    [',', {}, [], null, 'settings', true],
    ['\\', {}, [], null, 'sidebar', true],
  ] as const)('Ctrl+%s %j with tabs %j (active %s): %s', (key, mods, tabs, active, expected, cancelled) => {
    const { actions, press, wrapper } = setUp([...tabs], active)
    expect(press(key, { ctrlKey: true, ...mods })).toBe(cancelled)
    expect(outcome(actions)).toBe(expected)
    wrapper.unmount()
  })

  it('opens no dialog over an open one, yet keeps the press from the menu; the other shortcuts still act', () => {
    const overlay = document.body.appendChild(document.createElement('div'))
    overlay.className = 'el-overlay'
    const { actions, press, wrapper } = setUp(['a', 'b'], 'a')
    expect([press('n'), press(','), press('\\'), press('Tab')]).toEqual([true, true, true, true])
    expect(outcome(actions)).toBe('sidebar, activate b')
    // Once it is closed they open again.
    overlay.style.display = 'none'
    press('n')
    press(',')
    expect(outcome(actions)).toBe('sidebar, connect, settings, activate b')
    overlay.remove()
    wrapper.unmount()
  })

  it('takes the Meta key like Ctrl, ignores Alt alone and stops listening on unmount', () => {
    const { actions, press, wrapper } = setUp([], null)
    press('n', { metaKey: true })
    press('n', { altKey: true })
    press('n', {})
    expect(actions.openNewConnection).toHaveBeenCalledTimes(1)
    wrapper.unmount()
    press('n')
    expect(actions.openNewConnection).toHaveBeenCalledTimes(1)
  })
})
