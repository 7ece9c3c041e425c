import { afterEach, describe, expect, it, vi } from 'vitest'
import { terminalKeyFilter } from './terminalKeys'

describe('terminal keys', () => {
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it.each([
    // key, modifiers, whether the widget takes it, whether the press stops there, whether the selection is copied
    ['c', { ctrlKey: true, code: 'KeyC' }, true, true, false],
    // What shells and editors read: delete-word, next line, quit, and one with no code at all.
    ['w', { ctrlKey: true, code: 'KeyW' }, true, true, false],
    ['n', { ctrlKey: true, code: 'KeyN' }, true, true, false],
    ['\\', { ctrlKey: true, code: 'Backslash' }, true, true, false],
    [',', { ctrlKey: true, code: 'Comma' }, true, true, false],
    ['a', { ctrlKey: true, code: 'KeyA' }, true, true, false],
    ['N', { ctrlKey: true, shiftKey: true, code: 'KeyN' }, true, true, false],
    ['x', { ctrlKey: true, altKey: true, code: 'KeyX' }, true, true, false],
    // Kept for the window: copy and paste, moving between tabs, the menu's panels.
    ['C', { ctrlKey: true, shiftKey: true, code: 'KeyC' }, false, true, true],
    ['V', { ctrlKey: true, shiftKey: true, code: 'KeyV' }, false, false, false],
    ['Tab', { ctrlKey: true, code: 'Tab' }, false, false, false],
    ['Unidentified', { ctrlKey: true, shiftKey: true, code: 'Tab' }, false, false, false],
    ['3', { ctrlKey: true, code: 'Digit3' }, false, false, false],
    ['I', { ctrlKey: true, shiftKey: true, code: 'KeyI' }, false, false, false],
    ['S', { ctrlKey: true, shiftKey: true, code: 'KeyS' }, false, false, false],
    // Without Control the widget decides alone, as it does for every key it types.
    ['Tab', { code: 'Tab' }, true, false, false],
    ['x', { altKey: true, code: 'KeyX' }, true, false, false],
    ['Escape', { code: 'Escape' }, true, false, false],
  ] as const)('%s %j: widget %s, stopped %s, copy %s', (key, mods, widget, stopped, copied) => {
    const copy = vi.fn()
    const event = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true, ...mods })
    // The widget's text area inside the page: the filter runs in its key listener.
    const page = document.body.appendChild(document.createElement('div'))
    const textarea = page.appendChild(document.createElement('textarea'))
    const bubbled = vi.fn()
    page.addEventListener('keydown', bubbled)
    let taken: boolean | undefined
    textarea.addEventListener('keydown', (e) => (taken = terminalKeyFilter(copy, () => {})(e)))
    textarea.dispatchEvent(event)
    expect(taken).toBe(widget)
    expect(event.defaultPrevented).toBe(stopped)
    // A press the terminal takes goes no further: the page's shortcuts never see it.
    expect(bubbled).toHaveBeenCalledTimes(widget && stopped ? 0 : 1)
    expect(copy).toHaveBeenCalledTimes(copied ? 1 : 0)
  })

  it.each([
    // key, modifiers, what is sent for it past the widget
    ['/', { ctrlKey: true, code: 'Slash' }, '\x1f'],
    // A layout where Shift+7 types "/": Ctrl with it is Ctrl+/ as well.
    ['/', { ctrlKey: true, shiftKey: true, code: 'Digit7' }, '\x1f'],
    ['?', { ctrlKey: true, shiftKey: true, code: 'Slash' }, null],
    ['/', { ctrlKey: true, altKey: true, code: 'Slash' }, null],
    ['/', { code: 'Slash' }, null],
  ] as const)('%s %j sends %j', (key, mods: KeyboardEventInit, code) => {
    const sent: string[] = []
    const filter = terminalKeyFilter(() => {}, (data) => sent.push(data))
    const page = document.body.appendChild(document.createElement('div'))
    const textarea = page.appendChild(document.createElement('textarea'))
    const bubbled = vi.fn()
    page.addEventListener('keydown', bubbled)
    const taken: boolean[] = []
    for (const type of ['keydown', 'keypress', 'keyup']) {
      const event = new KeyboardEvent(type, { key, cancelable: true, bubbles: true, ...mods })
      textarea.addEventListener(type, (e) => taken.push(filter(e as KeyboardEvent)), { once: true })
      textarea.dispatchEvent(event)
      if (type === 'keydown') expect(event.defaultPrevented).toBe(!!mods.ctrlKey)
    }
    // Sent once for the press, past the widget, and no shortcut of the page sees it.
    expect(sent).toEqual(code ? [code] : [])
    expect(taken).toEqual(code ? [false, false, false] : [true, true, true])
    expect(bubbled).toHaveBeenCalledTimes(mods.ctrlKey ? 0 : 1)
  })

  it('takes no part of a key that went down elsewhere, as Escape does that closes a dialog', () => {
    const filter = terminalKeyFilter(() => {}, () => {})
    const escape = (type: string) => new KeyboardEvent(type, { key: 'Escape', keyCode: 27, charCode: 27, cancelable: true })
    const press = escape('keypress')
    expect(filter(press)).toBe(false)
    expect(press.defaultPrevented).toBe(true)
    expect(filter(escape('keyup'))).toBe(false)
    // Pressed here from the start: all of it is the terminal's.
    for (const type of ['keydown', 'keypress', 'keyup']) expect(filter(escape(type))).toBe(true)
    // Ctrl+2 went down here and moved the keyboard to another tab, where it was released; back
    // here, the Escape that closes a dialog is as foreign as before.
    expect(filter(new KeyboardEvent('keydown', { key: '2', code: 'Digit2', ctrlKey: true }))).toBe(false)
    filter.focused()
    const later = escape('keypress')
    expect(filter(later)).toBe(false)
    expect(later.defaultPrevented).toBe(true)
  })

  it.each([
    ['a dialog of the component kit', '<div class="el-overlay"></div>'],
    ['a dialog of the page', '<div data-testid="privacy-overlay"></div>'],
    ['a context menu', '<div data-testid="context-menu"></div>'],
  ])('takes no key while %s is open', (_, overlay) => {
    document.body.innerHTML = overlay
    const filter = terminalKeyFilter(() => {}, () => {})
    for (const init of [{ key: 'a' }, { key: 'Escape' }, { key: 'w', ctrlKey: true }]) {
      const event = new KeyboardEvent('keydown', { cancelable: true, ...init })
      expect(filter(event)).toBe(false)
      expect(event.defaultPrevented).toBe(false)
    }
    // Closed, or on its way out.
    for (const gone of [
      '<div class="el-overlay" style="display: none;"></div>',
      '<div class="el-overlay dialog-fade-leave-active"></div>',
      '<div class="el-overlay"><div class="el-overlay-dialog is-closing"></div></div>',
    ]) {
      document.body.innerHTML = gone
      expect(filter(new KeyboardEvent('keydown', { key: 'a' }))).toBe(true)
    }
  })
})
