import { afterEach, describe, expect, it, vi } from 'vitest'
import { mountPage } from '../../testing/mountPage'
import { i18n } from '../../i18n'
import { terminalKeyFilter } from '../../composables/terminalKeys'
import KeybindingsTab from './KeybindingsTab.vue'

// The presses each row stands for, as the web view reports them.
const ROW_PRESSES: Record<string, KeyboardEventInit[]> = {
  'Ctrl+N': [{ key: 'n', code: 'KeyN' }],
  'Ctrl+,': [{ key: ',', code: 'Comma' }],
  'Ctrl+\\': [{ key: '\\', code: 'Backslash' }],
  'Ctrl+Shift+I': [{ key: 'I', code: 'KeyI', shiftKey: true }],
  'Ctrl+W': [{ key: 'w', code: 'KeyW' }],
  'Ctrl+Tab': [{ key: 'Tab', code: 'Tab' }],
  'Ctrl+Shift+Tab': [{ key: 'Unidentified', code: 'Tab', shiftKey: true }],
  'Ctrl+1~9': [...'123456789'].map((d) => ({ key: d, code: `Digit${d}` })),
}

describe('keybindings tab', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    i18n.global.locale.value = 'en-US'
  })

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
    // macOS's ⌘ keys never reach a terminal: there the line would not be true.
    expect(wrapper.find('[data-testid="keybindings-terminal-note"]').exists()).toBe(modifier === 'Ctrl')
    wrapper.unmount()
  })

  it.each(['en-US', 'zh-CN'] as const)('says in %s which of its keys a terminal leaves to the window, as the terminal does', (locale) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('Linux x86_64')
    i18n.global.locale.value = locale
    const wrapper = mountPage(KeybindingsTab)
    const note = wrapper.find('[data-testid="keybindings-terminal-note"]').text()
    const keys = wrapper.findAll('[data-testid="keybinding-row"] kbd').map((kbd) => kbd.text())
    expect(Object.keys(ROW_PRESSES)).toEqual(keys)
    // A row is the window's when the terminal's key filter leaves every press of it alone.
    const filter = terminalKeyFilter(() => {}, () => {})
    const kept = keys.filter((k) =>
      ROW_PRESSES[k].every((init) => !filter(new KeyboardEvent('keydown', { ctrlKey: true, cancelable: true, ...init }))),
    )
    expect(kept).toEqual(['Ctrl+Shift+I', 'Ctrl+Tab', 'Ctrl+Shift+Tab', 'Ctrl+1~9'])
    expect(note.match(/Ctrl\+[^\s,、；]+/g)).toEqual(kept)
    wrapper.unmount()
  })
})
