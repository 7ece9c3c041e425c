import { describe, expect, it } from 'vitest'
import { detectInitialLocale, i18n, messagesEnUS, messagesZhCN } from '.'

// Every key path of a message table, in table order.
function keyPaths(table: object, prefix = ''): string[] {
  return Object.entries(table).flatMap(([key, value]) =>
    typeof value === 'object' && value !== null ? keyPaths(value, `${prefix}${key}.`) : [`${prefix}${key}`],
  )
}

describe('detectInitialLocale', () => {
  it.each([
    ['en-US', 'en-US'],
    ['en-GB', 'en-US'],
    ['en', 'en-US'],
    ['zh-CN', 'zh-CN'],
    ['zh-TW', 'zh-CN'],
    ['zh-HK', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['ZH-CN', 'en-US'], // the prefix test is case-sensitive
    ['fr-FR', 'en-US'],
    ['ja', 'en-US'],
    ['', 'en-US'],
  ])('%j gives %s', (tag, expected) => {
    expect(detectInitialLocale(tag)).toBe(expected)
  })
})

describe('message tables', () => {
  it('have the same keys in the same order in both languages', () => {
    expect(keyPaths(messagesZhCN)).toEqual(keyPaths(messagesEnUS))
  })

  it('fall back to English for a locale without a table', () => {
    const { t, locale } = i18n.global
    const previous = locale.value
    try {
      ;(locale as { value: string }).value = 'fr'
      expect(t('app.slogan')).toBe('Open-source AI-powered local SSH client')
      locale.value = 'zh-CN'
      expect(t('app.slogan')).toBe('一款开源 AI 驱动的本地 SSH 客户端')
    } finally {
      locale.value = previous
    }
  })
})
