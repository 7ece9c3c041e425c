export type AppLocale = 'en-US' | 'zh-CN'

/**
 * Picks the first locale from a language tag. Only the first two characters
 * count, case-sensitively, so every English tag is "en-US" and every Chinese
 * tag, simplified or traditional, is "zh-CN"; the settings store resolves its
 * "system" language by the same rule.
 */
export function detectInitialLocale(languageTag: string = navigator.language): AppLocale {
  const tag = languageTag || 'en-US'
  if (tag.startsWith('en')) return 'en-US'
  if (tag.startsWith('zh')) return 'zh-CN'
  return 'en-US'
}
