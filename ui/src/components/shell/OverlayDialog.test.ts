import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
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
})
