import { describe, expect, it, vi } from 'vitest'
import { terminalKeyFilter } from './terminalKeys'

describe('terminal keys', () => {
  it.each([
    // key, modifiers, whether the widget takes it, whether the selection is copied
    ['c', { ctrlKey: true }, true, false],
    ['C', { ctrlKey: true, shiftKey: true, code: 'KeyC' }, false, true],
    ['V', { ctrlKey: true, shiftKey: true, code: 'KeyV' }, false, false],
    ['Tab', { ctrlKey: true }, false, false],
    ['Unidentified', { ctrlKey: true, shiftKey: true, code: 'Tab' }, false, false],
    ['w', { ctrlKey: true }, false, false],
    ['3', { ctrlKey: true }, false, false],
    ['a', { ctrlKey: true }, true, false],
    ['Tab', {}, true, false],
    ['x', { altKey: true }, true, false],
  ] as const)('%s %j: widget %s, copy %s', (key, mods, widget, copied) => {
    const copy = vi.fn()
    const event = new KeyboardEvent('keydown', { key, cancelable: true, ...mods })
    expect(terminalKeyFilter(copy)(event)).toBe(widget)
    expect(copy).toHaveBeenCalledTimes(copied ? 1 : 0)
  })
})
