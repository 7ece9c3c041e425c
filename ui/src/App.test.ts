import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { ElMessage } from 'element-plus'
import { answerCommand, callsOf, emitEvent, resetFakeBridge, subscribedEvents } from './testing/fakeBridge'
import { mountPage } from './testing/mountPage'
import { i18n } from './i18n'
import App from './App.vue'

vi.mock('./bridge', () => import('./testing/fakeBridge'))

const EVENTS = [
  'menu://settings',
  'menu://new-connection',
  'menu://new-group',
  'menu://toggle-sidebar',
  'menu://toggle-ai',
  'menu://toggle-sftp',
  'menu://check-update',
  'menu://privacy-policy',
  'keychain://verification_required',
]

let mounted: { unmount(): void }[] = []
async function startApp() {
  const wrapper = mountPage(App)
  mounted.push(wrapper)
  await flushPromises()
  return wrapper
}
const region = (name: string) => document.querySelector<HTMLElement>(`[data-region="${name}"]`)
const byTestId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)

describe('root window', () => {
  beforeEach(() => {
    resetFakeBridge()
    localStorage.clear()
    document.documentElement.className = 'dark'
    answerCommand('settings_set', () => null)
    answerCommand('fonts_list_custom', () => [])
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-CN')
    window.matchMedia = vi.fn().mockReturnValue({ matches: true }) as unknown as typeof window.matchMedia
  })
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
    i18n.global.locale.value = 'en-US'
  })

  it('applies the stored theme and language, then hears the menu and credential events', async () => {
    answerCommand('settings_get_all', () => [
      { key: 'theme', value: 'light' },
      { key: 'language', value: 'en-US' },
    ])
    await startApp()
    expect([...document.documentElement.classList]).toEqual(['light'])
    expect(byTestId('welcome')!.textContent).toContain('Open-source AI-powered local SSH client')
    expect(subscribedEvents().sort()).toEqual([...EVENTS].sort())
  })

  it('still hears its events when the settings and fonts cannot be read', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    answerCommand('settings_get_all', () => Promise.reject('SQLite error: disk I/O error'))
    answerCommand('fonts_list_custom', () => Promise.reject('Failed to create fonts directory: denied'))
    await startApp()
    expect(subscribedEvents().sort()).toEqual([...EVENTS].sort())
    expect(byTestId('welcome')!.textContent).toContain('一款开源 AI 驱动的本地 SSH 客户端')
  })

  it('shows and hides its panels and dialogs on the menu events', async () => {
    answerCommand('settings_get_all', () => [])
    await startApp()
    emitEvent('menu://toggle-sidebar')
    await flushPromises()
    expect(region('sidebar')!.style.display).toBe('none')
    expect(byTestId('sidebar-resize-handle')!.style.display).toBe('none')
    emitEvent('menu://toggle-ai')
    emitEvent('menu://privacy-policy')
    emitEvent('menu://settings')
    await flushPromises()
    expect(region('ai-panel')).not.toBeNull()
    expect(document.body.textContent).toContain('Privacy Policy')
    expect(document.querySelector('.pn-settings-dialog')).not.toBeNull()
    byTestId('privacy-overlay')!.firstElementChild!.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await flushPromises()
    expect(byTestId('privacy-overlay')).not.toBeNull() // a click on the panel keeps it
    byTestId('privacy-overlay')!.click()
    await flushPromises()
    expect(byTestId('privacy-overlay')).toBeNull()
  })

  it('keeps the credential dialog open until the store verifies', async () => {
    answerCommand('settings_get_all', () => [])
    const toast = vi.spyOn(ElMessage, 'error').mockImplementation(() => ({ close() {} }))
    const verdicts: (() => unknown)[] = [
      () => Promise.reject('Keychain verification failed: keychain not available: Keychain not available'),
      () => false,
      () => null,
    ]
    answerCommand('keychain_verify', () => verdicts.shift()!())
    await startApp()
    emitEvent('keychain://verification_required', 'Keychain access failed: Keychain verification failed')
    await flushPromises()
    expect(byTestId('keychain-message')!.textContent).toBe('Keychain access failed: Keychain verification failed')
    for (const stillOpen of [true, true, false]) {
      byTestId('keychain-verify')!.click()
      await flushPromises()
      expect(byTestId('keychain-message') !== null && byTestId('keychain-message')!.textContent !== '').toBe(stillOpen)
    }
    expect(toast).toHaveBeenCalledTimes(2)
    expect(callsOf('keychain_verify')).toHaveLength(3)
  })

  it('drags the sidebar within its range and remembers the width', async () => {
    vi.useFakeTimers()
    try {
      localStorage.setItem('ui-dimensions', '{"sidebarWidth":300,"sftpHeight":200}')
      answerCommand('settings_get_all', () => [])
      await startApp()
      expect(region('sidebar')!.style.width).toBe('300px')
      byTestId('sidebar-resize-handle')!.dispatchEvent(new MouseEvent('mousedown', { clientX: 300, cancelable: true }))
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 900 }))
      window.dispatchEvent(new MouseEvent('mouseup'))
      await flushPromises()
      expect(region('sidebar')!.style.width).toBe('480px')
      vi.advanceTimersByTime(300)
      expect(localStorage.getItem('ui-dimensions')).toBe('{"sidebarWidth":480,"sftpHeight":200}')
    } finally {
      vi.useRealTimers()
    }
  })
})
