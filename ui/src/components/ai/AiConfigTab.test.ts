import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { ElMessage, ElMessageBox, ElSelect } from 'element-plus'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { provider } from '../../testing/aiFixtures'
import type { AiProvider } from '../../stores/ai'
import AiConfigTab from './AiConfigTab.vue'
import { isLanOllama } from './providerTables'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

let mounted: VueWrapper[] = []

async function openTab(stored: AiProvider[] = []) {
  let list = stored
  answerCommand('ai_provider_list', () => list)
  answerCommand('ai_provider_add', ({ input }) => provider('new-1', input as Partial<AiProvider>))
  answerCommand('ai_provider_update', () => null)
  const wrapper = mountPage(AiConfigTab)
  mounted.push(wrapper)
  await flushPromises()
  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const field = (id: string) => wrapper.find<HTMLInputElement>(`input[data-testid="${id}"]`)
  const click = async (id: string, row?: string) => {
    await (row ? wrapper.find(`[data-provider-id="${row}"] [data-testid="${id}"]`) : find(id)).trigger('click')
    await flushPromises()
  }
  const chooseType = async (type: string) => {
    const select = wrapper.findComponent(ElSelect)
    select.vm.$emit('update:modelValue', type)
    select.vm.$emit('change', type)
    await flushPromises()
  }
  const values = () => ({
    name: field('provider-name').element.value,
    key: wrapper.find<HTMLInputElement>('[data-testid="provider-key"] input, input[data-testid="provider-key"]').exists()
      ? field('provider-key').element.value
      : undefined,
    // A local provider picks its model from the catalogue instead.
    model: wrapper.find('[data-testid="model-picker"]').exists() ? undefined : field('provider-model').element.value,
    maxTokens: wrapper.find<HTMLInputElement>('[data-testid="provider-max-tokens"] input').element.value,
    base: field('provider-base').element.value,
  })
  return {
    wrapper,
    find,
    field,
    click,
    chooseType,
    values,
    setList: (next: AiProvider[]) => (list = next),
    rows: () => wrapper.findAll('[data-provider-id]').map((r) => r.attributes('data-provider-id')),
  }
}

// Generous: the kit's selects and inputs take seconds to mount on a busy machine.
describe('AI provider settings tab', { timeout: 20_000 }, () => {
  beforeEach(() => {
    resetFakeBridge()
    Element.prototype.scrollIntoView = vi.fn()
  })
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    vi.restoreAllMocks()
    vi.unstubAllGlobals()
    document.body.innerHTML = ''
  })

  it('fills a new provider with its type\'s defaults', async () => {
    const tab = await openTab()
    expect(tab.find('provider-none').text()).toBe('No AI providers yet. Click above to add one.')
    await tab.click('provider-add')
    expect(tab.find('provider-none').exists()).toBe(false)
    // A new form starts as the local engine, which asks for no key.
    expect(tab.values()).toEqual({ name: 'Local AI (llama-server)', key: undefined, model: undefined, maxTokens: '4096', base: 'http://127.0.0.1:15000' })

    const cases: [string, ReturnType<typeof tab.values>][] = [
      ['gemini', { name: 'Gemini (Google)', key: '', model: 'gemini-3.1-pro-preview', maxTokens: '8192', base: 'https://generativelanguage.googleapis.com' }],
      ['custom', { name: 'Custom (OpenAI Compatible)', key: '', model: '', maxTokens: '4096', base: '' }],
      ['doubao', { name: 'Doubao (VolcEngine)', key: '', model: '', maxTokens: '4096', base: 'https://ark.cn-beijing.volces.com/api/v3' }],
      ['ollama', { name: 'Ollama (Local)', key: undefined, model: 'llama3.3', maxTokens: '4096', base: 'http://localhost:11434' }],
      ['local', { name: 'Local AI (llama-server)', key: undefined, model: undefined, maxTokens: '4096', base: 'http://127.0.0.1:15000' }],
    ]
    for (const [type, expected] of cases) {
      await tab.chooseType(type)
      expect([type, tab.values()]).toEqual([type, expected])
    }
    expect(tab.wrapper.text()).toContain('API Base URL (http://127.0.0.1:15000)')
    await tab.chooseType('custom')
    expect(tab.wrapper.text()).toContain('API Base URL (custom)')

    // Without a model there is nothing to save, and no message says so.
    await tab.field('provider-name').setValue('My proxy')
    await tab.click('provider-save')
    expect(callsOf('ai_provider_add')).toEqual([])
    expect(tab.find('provider-result').exists()).toBe(false)
  })

  it('saves the first provider as the default and closes the form', async () => {
    const tab = await openTab()
    await tab.click('provider-add')
    await tab.chooseType('openai')
    await tab.field('provider-key').setValue('sk-test')
    await tab.field('provider-base').setValue('http://127.0.0.1:9/v1')
    await tab.click('provider-save')
    expect(callsOf('ai_provider_add')).toEqual([
      {
        input: {
          name: 'OpenAI',
          providerType: 'openai',
          apiKey: 'sk-test',
          apiBaseUrl: 'http://127.0.0.1:9/v1',
          model: 'gpt-5.2',
          maxTokens: 4096,
          temperature: 0.7,
          isDefault: true,
        },
      },
    ])
    expect(tab.rows()).toEqual(['new-1'])
    expect(tab.find('provider-form').exists()).toBe(false)
    expect(tab.find('provider-default').text()).toBe('Default')

    // The second is not made default by the form; an emptied base URL is no base URL.
    await tab.click('provider-add')
    await tab.chooseType('openai')
    await tab.field('provider-base').setValue('')
    await tab.click('provider-save')
    expect(callsOf('ai_provider_add')[1]).toMatchObject({ input: { isDefault: false, apiBaseUrl: null, apiKey: null } })
  })

  it('edits a provider with its stored values and key, and forgets the key when the form closes', async () => {
    const stored = provider('p1', { name: 'Work', providerType: 'ollama', apiBaseUrl: 'http://10.0.0.5:11434', model: 'phi4', maxTokens: 2048, temperature: 0.2, isDefault: true })
    const keyed = provider('p2', { name: 'Hosted', providerType: 'gemini', model: 'gemini-2.5-flash', maxTokens: 1000 })
    const tab = await openTab([stored, keyed])
    answerCommand('ai_provider_get_key', ({ providerId }) => (providerId === 'p2' ? 'AIza-secret' : Promise.reject('credential not found: x')))

    await tab.click('provider-edit', 'p2')
    // The form opens under its own row.
    expect(tab.wrapper.find('[data-provider-id="p2"] + [data-testid="provider-form"]').exists()).toBe(true)
    expect(tab.values()).toEqual({ name: 'Hosted', key: 'AIza-secret', model: 'gemini-2.5-flash', maxTokens: '1000', base: '' })
    expect(Element.prototype.scrollIntoView).toHaveBeenCalledWith({ behavior: 'smooth', block: 'nearest' })

    // A closed form keeps no key in the page.
    const heldKey = () => (tab.wrapper.vm as unknown as { $: { setupState: { form: { apiKey: string | null } } } }).$.setupState.form.apiKey
    await tab.click('provider-cancel')
    expect(tab.find('provider-form').exists()).toBe(false)
    expect(heldKey()).toBeNull()
    await tab.click('provider-edit', 'p1')
    expect(tab.values()).toMatchObject({ name: 'Work', model: 'phi4', maxTokens: '2048', base: 'http://10.0.0.5:11434' })
    tab.setList([{ ...stored, name: 'Work 2' }, keyed])
    await tab.field('provider-name').setValue('Work 2')
    await tab.click('provider-save')
    expect(callsOf('ai_provider_update')).toEqual([
      {
        id: 'p1',
        input: { name: 'Work 2', providerType: 'ollama', apiKey: '', apiBaseUrl: 'http://10.0.0.5:11434', model: 'phi4', maxTokens: 2048, temperature: 0.2, isDefault: true },
      },
    ])
    expect(tab.wrapper.find('[data-provider-id="p1"]').text()).toContain('Work 2')
    expect(callsOf('ai_provider_list')).toHaveLength(2)
    expect(heldKey()).toBeNull()
  })

  it('says at a save with a key that, without a credential store, the key lasts only this run', async () => {
    const warning = vi.spyOn(ElMessage, 'warning').mockImplementation(() => ({ close() {} }) as never)
    answerCommand('security_status', () => ({ keychainAvailable: false, keychainCredentialCount: 0, protectionMode: 'local' }))
    const tab = await openTab()
    await tab.click('provider-add')
    await tab.chooseType('openai')
    await tab.field('provider-key').setValue('sk-test')
    await tab.click('provider-save')
    expect(callsOf('ai_provider_add')).toHaveLength(1)
    expect(tab.find('provider-form').exists()).toBe(false)
    expect(warning).toHaveBeenCalledTimes(1)
    expect(warning.mock.calls[0][0]).toMatchObject({ message: expect.stringContaining('kept only until Pelorn quits') })

    // No key given, nothing to say.
    await tab.click('provider-add')
    await tab.chooseType('ollama')
    await tab.click('provider-save')
    expect(callsOf('ai_provider_add')).toHaveLength(2)
    expect(warning).toHaveBeenCalledTimes(1)
  })

  it('shows why a save failed under the form and keeps it open', async () => {
    const tab = await openTab([provider('p1')])
    answerCommand('ai_provider_get_key', () => '')
    answerCommand('ai_provider_update', () => Promise.reject('SQLite error: database is locked'))
    await tab.click('provider-edit', 'p1')
    await tab.click('provider-save')
    expect(tab.find('provider-result').text()).toBe('SQLite error: database is locked')
    expect(tab.find('provider-result').classes()).toContain('text-(--pn-error)')
    expect(tab.find('provider-form').exists()).toBe(true)
  })

  it('tests a stored provider as stored and an unsaved one with the form\'s values', async () => {
    const tab = await openTab([provider('p1')])
    answerCommand('ai_provider_get_key', () => 'sk-stored')
    answerCommand('ai_provider_test', () => 'OK')
    const refusals = ['<b>Incorrect API key</b>', 'Local AI provider doesn\'t require connection test']
    answerCommand('ai_provider_test_direct', () => Promise.reject(refusals.shift()))

    await tab.click('provider-edit', 'p1')
    await tab.field('provider-key').setValue('sk-typed')
    await tab.click('provider-test')
    expect(callsOf('ai_provider_test')).toEqual([{ id: 'p1' }])
    expect(tab.find('provider-result').text()).toBe('Connection test successful')
    expect(tab.find('provider-result').classes()).toContain('text-(--pn-success)')

    await tab.click('provider-add')
    expect(tab.find('provider-result').exists()).toBe(false)
    await tab.chooseType('deepseek')
    await tab.click('provider-test')
    expect(callsOf('ai_provider_test_direct')).toEqual([
      { providerType: 'deepseek', apiKey: '', apiBaseUrl: 'https://api.deepseek.com/v1', model: 'deepseek-chat' },
    ])
    const line = tab.find('provider-result')
    expect(line.element.textContent).toBe('<b>Incorrect API key</b>')
    expect(line.find('b').exists()).toBe(false)
    expect(line.classes()).toContain('text-(--pn-error)')

    // A local provider first needs its model downloaded and the engine started on it.
    await tab.chooseType('local')
    await tab.click('provider-test')
    expect(callsOf('ai_provider_test_direct')).toHaveLength(1)
    expect(callsOf('local_ai_start_engine')).toEqual([])
    expect(tab.find('provider-result').text()).toBe('Model "" not downloaded')
    expect(tab.find('provider-test').classes()).not.toContain('is-loading')
  })

  it('tests an unsaved local provider by loading its model, which the direct test would refuse', async () => {
    answerCommand('local_ai_list_downloaded', () => [
      { id: 'tinyllama-1.1b-q2', path: '/m/tinyllama-1.1b-q2.gguf', size: 1, sha256: null },
    ])
    answerCommand('local_ai_start_engine', () => 15000)
    answerCommand('local_ai_engine_status', () => ({ running: true, exit_reason: null }))
    answerCommand('ai_provider_test_direct', () => Promise.reject('Local AI provider doesn\'t require connection test'))
    const engine = vi.fn(async (_url: string) => ({ ok: true }))
    vi.stubGlobal('fetch', engine)
    vi.spyOn(console, 'log').mockImplementation(() => {})
    const tab = await openTab()
    await tab.click('provider-add')
    await tab.wrapper.find('[data-model-id="tinyllama-1.1b-q2"] input').setValue()
    await tab.click('provider-test')
    expect(callsOf('local_ai_start_engine')).toEqual([{ modelPath: '/m/tinyllama-1.1b-q2.gguf' }])
    expect(engine.mock.calls.map(([url]) => url)).toEqual(['http://127.0.0.1:15000/v1/models', 'http://127.0.0.1:15000/health'])
    expect(callsOf('ai_provider_test_direct')).toEqual([])
    expect(tab.find('provider-result').text()).toBe('Connection test successful')
    expect(tab.find('provider-result').classes()).toContain('text-(--pn-success)')
    expect(tab.find('provider-test').classes()).not.toContain('is-loading')
  })

  it('deletes only after confirmation and makes another provider the default', async () => {
    const tab = await openTab([provider('p1', { isDefault: true }), provider('p2')])
    answerCommand('ai_provider_delete', () => null)
    answerCommand('ai_provider_set_default', () => null)
    const confirm = vi.spyOn(ElMessageBox, 'confirm').mockRejectedValueOnce('cancel').mockResolvedValueOnce('confirm' as never)

    await tab.click('provider-set-default', 'p2')
    expect(callsOf('ai_provider_set_default')).toEqual([{ id: 'p2' }])
    expect(tab.wrapper.find('[data-provider-id="p2"] [data-testid="provider-default"]').exists()).toBe(true)
    expect(tab.wrapper.find('[data-provider-id="p1"] [data-testid="provider-set-default"]').exists()).toBe(true)

    await tab.click('provider-delete', 'p1')
    expect(callsOf('ai_provider_delete')).toEqual([])
    await tab.click('provider-delete', 'p1')
    expect(callsOf('ai_provider_delete')).toEqual([{ id: 'p1' }])
    expect(tab.rows()).toEqual(['p2'])
    expect(confirm).toHaveBeenCalledWith('Delete this AI provider?', 'Delete', expect.objectContaining({ type: 'warning' }))
  })

  it('marks an Ollama provider on another machine', async () => {
    const cases: [string, string | null, boolean][] = [
      ['ollama', 'http://192.168.1.20:11434', true],
      ['ollama', 'http://127.0.0.1:11434', false],
      ['ollama', 'http://localhost:11434', false],
      ['ollama', null, false],
      ['ollama', '', false],
      ['openai', 'http://192.168.1.20:8000/v1', false],
    ]
    expect(cases.map(([providerType, apiBaseUrl]) => isLanOllama({ providerType, apiBaseUrl }))).toEqual(cases.map((c) => c[2]))

    const tab = await openTab([provider('lan', { providerType: 'ollama', apiBaseUrl: 'http://192.168.1.20:11434' }), provider('here', { providerType: 'ollama' })])
    expect(tab.wrapper.find('[data-provider-id="lan"] [data-testid="provider-lan"]').text()).toBe('🌐 LAN')
    expect(tab.wrapper.find('[data-provider-id="here"] [data-testid="provider-lan"]').exists()).toBe(false)
    expect(tab.wrapper.find('[data-provider-id="here"]').text()).toContain('Ollama (Local) · gpt-4o')
  })
})
