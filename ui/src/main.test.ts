import { afterEach, describe, expect, it, vi } from 'vitest'

describe('page start-up', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    vi.resetModules()
  })

  // Loading the whole page with its component kit takes tens of seconds on a busy two-core machine.
  it('marks the platform, keeps the theme class and mounts the app in the preferred language', { timeout: 90_000 }, async () => {
    // A shell with nothing stored: the page starts on its defaults.
    window.__PELORN_IPC__ = {
      invoke: (cmd: string) => Promise.resolve(cmd === 'plugin:event|listen' ? 1 : cmd === 'settings_set' ? null : []),
      transformCallback: () => 1,
      unregisterCallback: () => {},
    }
    // The terminal widget's module listens for pixel-ratio changes as it loads.
    window.matchMedia = vi
      .fn()
      .mockReturnValue({ matches: true, addEventListener() {}, removeEventListener() {} }) as unknown as typeof window.matchMedia
    document.documentElement.className = 'dark'
    document.body.innerHTML = '<div id="app"></div>'
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('Win32')
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-TW')

    await import('./main')

    expect([...document.documentElement.classList]).toEqual(['dark', 'platform-windows'])
    const app = document.getElementById('app')!
    expect(app.querySelector('h1')?.textContent).toBe('Pelorn')
    expect(app.textContent).toContain('一款开源 AI 驱动的本地 SSH 客户端')
  })
})
