import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answerCommand, callsOf, resetFakeBridge } from '../testing/fakeBridge'
import { parseStoredFontFamily, useSettingsStore } from './settings'

vi.mock('../bridge', () => import('../testing/fakeBridge'))

function preferDark(dark: boolean) {
  window.matchMedia = vi.fn().mockReturnValue({ matches: dark }) as unknown as typeof window.matchMedia
}

function storedSettings(rows: Record<string, string>) {
  answerCommand('settings_get_all', () => Object.entries(rows).map(([key, value]) => ({ key, value })))
  answerCommand('settings_set', () => null)
}

describe('settings store', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    resetFakeBridge()
    document.documentElement.className = 'dark'
    preferDark(true)
  })
  afterEach(() => vi.restoreAllMocks())

  it('leaves the defaults and writes nothing when nothing is stored', async () => {
    storedSettings({})
    const store = useSettingsStore()
    await store.loadAll()
    expect(store.$state).toMatchObject({
      theme: 'system',
      language: 'system',
      fontFamily: 'JetBrains Mono',
      fontSize: 14,
      cursorStyle: 'block',
      cursorBlink: true,
      scrollbackLines: 5000,
    })
    expect(callsOf('settings_set')).toEqual([])
  })

  it('reads stored rows, ignores backend rows and writes changed values back once', async () => {
    storedSettings({
      theme: 'light',
      fontSize: '16',
      cursorBlink: 'TRUE',
      scrollbackLines: '0',
      fontFamily: "'Source Code Pro', monospace",
      app_version: '0.4.1',
      master_salt: '00',
    })
    const store = useSettingsStore()
    await store.loadAll()
    expect(store.theme).toBe('light')
    expect(store.fontSize).toBe(16)
    expect(store.cursorBlink).toBe(false)
    expect(store.scrollbackLines).toBe(5000)
    expect(store.fontFamily).toBe('Source Code Pro')
    expect(document.documentElement.classList.contains('light')).toBe(true)
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    expect(callsOf('settings_set')).toEqual([
      { key: 'theme', value: 'light' },
      { key: 'fontSize', value: '16' },
      { key: 'cursorBlink', value: 'false' },
      { key: 'fontFamily', value: 'Source Code Pro' },
    ])
  })

  it('keeps its values when the settings cannot be read', async () => {
    answerCommand('settings_get_all', () => Promise.reject('SQLite error: disk I/O error'))
    const store = useSettingsStore()
    await expect(store.loadAll()).rejects.toBe('SQLite error: disk I/O error')
    expect(store.theme).toBe('system')
  })

  it.each([
    ['system', true, ['dark']],
    ['system', false, ['light']],
    ['dark', false, ['dark']],
    ['light', true, ['light']],
    ['sepia', true, []],
  ])('theme %s with a dark system preference %s gives the root %j', async (theme, dark, classes) => {
    preferDark(dark)
    storedSettings({})
    const store = useSettingsStore()
    store.theme = theme
    if (theme === 'system') store.applyTheme() // the default does not change, so apply it as loading would
    expect([...document.documentElement.classList]).toEqual(classes)
  })

  it.each([
    ['system', 'zh-TW', 'zh-CN'],
    ['system', 'de-DE', 'en-US'],
    ['en-US', 'zh-CN', 'en-US'],
    ['fr', 'zh-CN', 'fr'],
  ])('language %s with browser language %s is shown as %s', (language, browser, effective) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(browser)
    storedSettings({})
    const store = useSettingsStore()
    store.language = language
    expect(store.effectiveLanguage).toBe(effective)
  })

  it('a failed save keeps the new value', async () => {
    answerCommand('settings_set', () => Promise.reject('SQLite error: database is locked'))
    const store = useSettingsStore()
    store.cursorStyle = 'bar'
    await Promise.resolve()
    expect(store.cursorStyle).toBe('bar')
    expect(callsOf('settings_set')).toEqual([{ key: 'cursorStyle', value: 'bar' }])
  })

  it('deleting the chosen custom font falls back to the default family', async () => {
    answerCommand('settings_set', () => null)
    answerCommand('fonts_delete', () => null)
    const store = useSettingsStore()
    store.customFonts = [{ name: 'My Mono', fileName: 'My-Mono.ttf', path: '/f/My-Mono.ttf', size: 10 }]
    store.fontFamily = 'My Mono'
    await store.deleteFont('My-Mono.ttf')
    expect(store.customFonts).toEqual([])
    expect(store.fontFamily).toBe('JetBrains Mono')
    expect(callsOf('settings_set').at(-1)).toEqual({ key: 'fontFamily', value: 'JetBrains Mono' })
  })
})

describe('parseStoredFontFamily', () => {
  it.each([
    ["'Fira Code', monospace", 'Fira Code'],
    ['Hack', 'Hack'],
    ['  IBM Plex Mono , monospace', 'IBM Plex Mono'],
    ['', 'JetBrains Mono'],
    ["''", 'JetBrains Mono'],
    [', monospace', 'JetBrains Mono'],
  ])('%j reads as %j', (stored, family) => {
    expect(parseStoredFontFamily(stored)).toBe(family)
  })
})
