import { afterEach, describe, expect, it, vi } from 'vitest'

describe('page start-up', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    vi.resetModules()
  })

  it('marks the platform, keeps the theme class and mounts the app in the preferred language', async () => {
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
