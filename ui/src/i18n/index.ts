import { createI18n } from 'vue-i18n'
import { messagesEnUS, type MessageSchema } from './en-US'
import { messagesZhCN } from './zh-CN'
import { detectInitialLocale } from './locale'

export { messagesEnUS, messagesZhCN, detectInitialLocale }

export const i18n = createI18n<[MessageSchema], 'en-US' | 'zh-CN', false>({
  legacy: false,
  globalInjection: true,
  locale: detectInitialLocale(),
  fallbackLocale: 'en-US',
  messages: {
    'en-US': messagesEnUS,
    'zh-CN': messagesZhCN,
  },
})
