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

  it('have the twenty sections in order', () => {
    expect(Object.keys(messagesEnUS)).toEqual([
      'app', 'sidebar', 'terminal', 'settings', 'fonts', 'tab', 'appearance', 'sftp', 'ai', 'portForward',
      'config', 'connection', 'context', 'security', 'keybindings', 'aiConfig', 'backup', 'update', 'keychain',
      'localAi',
    ])
  })

  it('carry the same placeholders in both languages', () => {
    const placeholders = (table: object) =>
      keyPaths(table).map((path) => {
        const text = path.split('.').reduce<unknown>((node, key) => (node as Record<string, unknown>)[key], table)
        return `${path}: ${[...String(text).matchAll(/\{\w+\}/g)].sort().join(' ')}`
      })
    expect(placeholders(messagesZhCN)).toEqual(placeholders(messagesEnUS))
  })

  it.each([
    ['en-US', 'sidebar.bastionUsedBy', { count: 3 }, 'Used as bastion by 3 connection(s)'],
    ['zh-CN', 'sidebar.bastionUsedBy', { count: 3 }, '被 3 个连接用作跳板機'],
    ['en-US', 'fonts.deleteConfirm', { name: 'Hack' }, 'Delete font "Hack"?'],
    ['zh-CN', 'fonts.deleteConfirm', { name: 'Hack' }, '确定删除字体「Hack」？'],
    ['en-US', 'config.importSuccess', { imported: 2, skipped: 1 }, 'Import complete: 2 imported, 1 skipped'],
    ['en-US', 'keychain.verification.verify', {}, 'Verify'],
  ] as const)('in %s, %s reads right', (lang, key, values, expected) => {
    const { t, locale } = i18n.global
    const previous = locale.value
    try {
      locale.value = lang
      expect(t(key, values)).toBe(expected)
    } finally {
      locale.value = previous
    }
  })

  it.each(['en-US', 'zh-CN'] as const)('look up every %s text without a compile error', (lang) => {
    const { t, locale } = i18n.global
    const previous = locale.value
    const errors: unknown[] = []
    const warn = console.warn
    console.warn = (...args: unknown[]) => errors.push(args)
    try {
      locale.value = lang
      const values = { count: 1, name: 'x', desc: 'x', imported: 1, skipped: 1, platform: 'x', error: 'x' }
      for (const path of keyPaths(messagesEnUS)) expect(t(path, values)).not.toBe(path)
    } finally {
      console.warn = warn
      locale.value = previous
    }
    expect(errors).toEqual([])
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
