import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import OverlayDialog from './OverlayDialog.vue'

// Where the close control sits: first in the title row, or last off macOS when asked.
describe('overlay dialog', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })

  it.each([
    ['Win32', false, 'first'],
    ['Win32', true, 'last'],
    ['MacIntel', true, 'first'],
    ['MacIntel', false, 'first'],
  ])('on %s with closeAtRight %s puts the close control %s', (platform, closeAtRight, place) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform)
    const wrapper = mount(OverlayDialog, {
      attachTo: document.body,
      props: { title: 'Title', width: 300, testid: 'x', closeAtRight },
      slots: { default: '<p data-testid="x-body">body</p>' },
    })
    const header = document.querySelector('[data-testid="x-dialog"] header')!
    const close = document.querySelector('[data-testid="x-close"]')
    expect(close).not.toBeNull()
    expect(document.querySelectorAll('[data-testid="x-close"]')).toHaveLength(1)
    expect(place === 'first' ? header.firstElementChild : header.lastElementChild).toBe(close)
    expect(header.querySelector('h2')!.textContent).toBe('Title')
    expect(document.querySelector('[data-testid="x-body"]')).not.toBeNull()
    wrapper.unmount()
  })

  describe('the keyboard', () => {
    // What had it before: the terminal's text area. jsdom lays nothing out, so every element in
    // the document is given a box.
    function terminal(): HTMLTextAreaElement {
      vi.spyOn(HTMLElement.prototype, 'getClientRects').mockImplementation(function (this: HTMLElement) {
        return (this.isConnected ? [new DOMRect(0, 0, 10, 10)] : []) as unknown as DOMRectList
      })
      const area = document.body.appendChild(document.createElement('textarea'))
      area.focus()
      return area
    }
    const open = (body: string) =>
      mount(OverlayDialog, { attachTo: document.body, props: { title: 'T', width: 300, testid: 'x' }, slots: { default: body } })
    const focused = () => (document.activeElement as HTMLElement).dataset.testid

    it.each([
      ['its frame', '<p>text</p>', 'x-dialog'],
      ['the first field of its form', '<button>b</button><input data-testid="first" /><input />', 'first'],
    ])('goes to %s while it is open and back when it closes', async (_, body, taker) => {
      const area = terminal()
      const wrapper = open(body)
      await nextTick()
      expect(focused()).toBe(taker)
      wrapper.unmount()
      expect(document.activeElement).toBe(area)
    })

    it('stays where it moved to while the dialog was open', async () => {
      terminal()
      const other = document.body.appendChild(document.createElement('input'))
      const wrapper = open('<p>text</p>')
      await nextTick()
      other.focus()
      wrapper.unmount()
      expect(document.activeElement).toBe(other)
    })
  })
})
