import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { ElSelect } from 'element-plus'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { i18n } from '../../i18n'
import AppearanceTab from './AppearanceTab.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

function mountTab() {
  const wrapper = mountPage(AppearanceTab)
  const themeButton = (label: string) =>
    wrapper.findAll('label.el-radio-button').find((b) => b.text() === label)!.find('input')
  const chooseLanguage = (value: string) => wrapper.findComponent(ElSelect).vm.$emit('update:modelValue', value)
  return { wrapper, themeButton, chooseLanguage }
}

describe('appearance tab', () => {
  beforeEach(() => {
    resetFakeBridge()
    answerCommand('settings_set', () => null)
    document.documentElement.className = 'dark'
    i18n.global.locale.value = 'zh-CN'
    window.matchMedia = vi.fn().mockReturnValue({ matches: false }) as unknown as typeof window.matchMedia
  })
  afterEach(() => {
    document.body.innerHTML = ''
    i18n.global.locale.value = 'en-US'
  })

  it('a theme choice switches the root class at once and is saved as "theme"', async () => {
    const { wrapper, themeButton } = mountTab()
    await themeButton('Light').setValue(true)
    expect([...document.documentElement.classList]).toEqual(['light'])
    await themeButton('Dark').setValue(true)
    expect([...document.documentElement.classList]).toEqual(['dark'])
    await themeButton('跟随系统').setValue(true) // the system prefers light here
    expect([...document.documentElement.classList]).toEqual(['light'])
    expect(callsOf('settings_set')).toEqual([
      { key: 'theme', value: 'light' },
      { key: 'theme', value: 'dark' },
      { key: 'theme', value: 'system' },
    ])
    wrapper.unmount()
  })

  it('a language choice switches the texts at once and is saved as "language"', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-TW')
    const { wrapper, chooseLanguage } = mountTab()
    expect(wrapper.find('h3').text()).toBe('外观')
    chooseLanguage('en-US')
    await flushPromises()
    expect(wrapper.find('h3').text()).toBe('Appearance')
    expect(wrapper.text()).toContain('Follow System')
    chooseLanguage('system') // the web view prefers a Chinese language
    await flushPromises()
    expect(wrapper.find('h3').text()).toBe('外观')
    chooseLanguage('system') // the same choice again saves nothing
    expect(callsOf('settings_set')).toEqual([
      { key: 'language', value: 'en-US' },
      { key: 'language', value: 'system' },
    ])
    wrapper.unmount()
  })
})
