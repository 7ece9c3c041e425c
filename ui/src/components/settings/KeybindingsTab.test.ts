import { afterEach, describe, expect, it, vi } from 'vitest'
import { mountPage } from '../../testing/mountPage'
import KeybindingsTab from './KeybindingsTab.vue'

describe('keybindings tab', () => {
  afterEach(() => vi.restoreAllMocks())

  it.each([
    ['MacIntel', '⌘'],
    ['Linux x86_64', 'Ctrl'],
    ['Win32', 'Ctrl'],
  ])('on %s lists the shortcuts with %s', (platform, modifier) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform)
    const wrapper = mountPage(KeybindingsTab)
    const rows = wrapper.findAll('[data-testid="keybinding-row"]').map((row) => [row.find('span').text(), row.find('kbd').text()])
    expect(rows).toEqual([
      ['New Connection', `${modifier}+N`],
      ['Open Settings', `${modifier}+,`],
      ['Toggle Sidebar', `${modifier}+\\`],
      ['Toggle AI Panel', `${modifier}+Shift+I`],
      ['Close Current Tab', `${modifier}+W`],
      ['Next Tab', `${modifier}+Tab`],
      ['Previous Tab', `${modifier}+Shift+Tab`],
      ['Go to Tab N', `${modifier}+1~9`],
    ])
    wrapper.unmount()
  })
})
