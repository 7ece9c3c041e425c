import { defineStore } from 'pinia'
import { computed, ref, watch, type Ref } from 'vue'
import { invokeCommand } from '../bridge'
import { detectInitialLocale } from '../i18n/locale'
import {
  defaultFontFamily,
  loadCustomFont,
  loadFontFaces,
  unloadCustomFont,
  type FontInfo,
} from '../fonts/fontFaces'

export type ThemeSetting = 'system' | 'dark' | 'light'
export type LanguageSetting = 'system' | 'zh-CN' | 'en-US'
export type CursorStyle = 'bar' | 'block' | 'underline'

interface SettingRow {
  key: string
  value: string
}

const DEFAULT_FONT_SIZE = 14
const DEFAULT_SCROLLBACK_LINES = 5000

/** The language "system" stands for: the web view's preferred language. */
export function systemLanguage(): 'zh-CN' | 'en-US' {
  return detectInitialLocale(navigator.language)
}

export function systemTheme(): 'dark' | 'light' {
  return window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'
}

/**
 * Reads the first family of a stored font setting. Older values were whole
 * CSS family lists ("'Fira Code', monospace"); a bare name reads as itself.
 */
export function parseStoredFontFamily(text: string): string {
  const rest = text.startsWith("'") ? text.slice(1) : text
  const end = rest.search(/[',]/)
  const name = (end === -1 ? rest : rest.slice(0, end)).trim()
  return name || defaultFontFamily
}

function positiveNumber(text: string, fallback: number): number {
  const n = Number(text)
  return Number.isFinite(n) && n !== 0 ? n : fallback
}

export const useSettingsStore = defineStore('settings', () => {
  const theme = ref<string>('system')
  const language = ref<string>('system')
  const fontFamily = ref(defaultFontFamily)
  const fontSize = ref(DEFAULT_FONT_SIZE)
  const cursorStyle = ref<string>('block')
  const cursorBlink = ref(true)
  const scrollbackLines = ref(DEFAULT_SCROLLBACK_LINES)
  const customFonts = ref<FontInfo[]>([])

  const effectiveLanguage = computed(() => (language.value === 'system' ? systemLanguage() : language.value))

  function set(key: string, value: string): Promise<void> {
    return invokeCommand<null>('settings_set', { key, value }).then(() => undefined)
  }

  function applyTheme(): void {
    const resolved = theme.value === 'system' ? systemTheme() : theme.value
    const root = document.documentElement.classList
    root.toggle('dark', resolved === 'dark')
    root.toggle('light', resolved === 'light')
  }

  // Every change is saved, whoever makes it. A failed save is not reported:
  // the value stays in force for this run. Synchronous, so the root class has
  // switched before anything that reacts to the theme reads the colours.
  function persist<T>(key: string, value: Ref<T>, after?: () => void): void {
    watch(
      value,
      (next) => {
        set(key, String(next)).catch(() => {})
        after?.()
      },
      { flush: 'sync' },
    )
  }
  persist('theme', theme, applyTheme)
  persist('language', language)
  persist('fontFamily', fontFamily)
  persist('fontSize', fontSize)
  persist('cursorStyle', cursorStyle)
  persist('cursorBlink', cursorBlink)
  persist('scrollbackLines', scrollbackLines)

  async function loadAll(): Promise<void> {
    const rows = await invokeCommand<SettingRow[]>('settings_get_all')
    for (const { key, value } of rows) {
      switch (key) {
        case 'theme':
          theme.value = value
          break
        case 'language':
          language.value = value
          break
        case 'fontFamily':
          fontFamily.value = parseStoredFontFamily(value)
          break
        case 'fontSize':
          fontSize.value = positiveNumber(value, DEFAULT_FONT_SIZE)
          break
        case 'cursorStyle':
          cursorStyle.value = value
          break
        case 'cursorBlink':
          cursorBlink.value = value === 'true'
          break
        case 'scrollbackLines':
          scrollbackLines.value = positiveNumber(value, DEFAULT_SCROLLBACK_LINES)
          break
      }
    }
    applyTheme()
  }

  async function loadCustomFonts(): Promise<void> {
    customFonts.value = await invokeCommand<FontInfo[]>('fonts_list_custom')
    await loadFontFaces(customFonts.value)
  }

  async function uploadFont(fileName: string, data: Uint8Array): Promise<FontInfo> {
    // Sent as the bytes themselves: the bridge client packs a Uint8Array compactly.
    const font = await invokeCommand<FontInfo>('fonts_upload', { fileName, data })
    await loadCustomFont(font)
    customFonts.value = [...customFonts.value, font]
    return font
  }

  async function deleteFont(fileName: string): Promise<void> {
    const font = customFonts.value.find((f) => f.fileName === fileName)
    if (!font) return
    await invokeCommand<null>('fonts_delete', { fileName })
    unloadCustomFont(font.name)
    customFonts.value = customFonts.value.filter((f) => f !== font)
    if (fontFamily.value === font.name) fontFamily.value = defaultFontFamily
  }

  return {
    theme,
    language,
    fontFamily,
    fontSize,
    cursorStyle,
    cursorBlink,
    scrollbackLines,
    customFonts,
    effectiveLanguage,
    set,
    applyTheme,
    loadAll,
    loadCustomFonts,
    uploadFont,
    deleteFont,
  }
})
