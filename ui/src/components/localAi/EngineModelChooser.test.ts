import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { answerCommand, callsOf, emitEvent, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { ENGINE_NOT_RUNNING, useAiStore } from '../../stores/ai'
import EngineModelChooser from './EngineModelChooser.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

const GIB = 1024 ** 3

function notRunningCard() {
  return { id: 'c1', role: 'system' as const, content: ENGINE_NOT_RUNNING, timestamp: '' }
}

function userMessage(content: string) {
  return { id: 'u1', role: 'user' as const, content, timestamp: '' }
}

/** The engine's model list and health: "Loading model" for the first `loading` tries, then loaded. */
function modelList(loading: number) {
  let asked = 0
  return vi.fn(async (url: string) => ({ ok: url.endsWith('/health') || ++asked > loading }))
}

describe('engine card model chooser', () => {
  beforeEach(() => {
    resetFakeBridge()
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    vi.spyOn(console, 'log').mockImplementation(() => {})
    answerCommand('local_ai_engine_status', () => ({ running: true, exit_reason: null }))
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('says started only once the model has loaded, showing the steps meanwhile', async () => {
    answerCommand('local_ai_list_downloaded', () => [
      { id: 'phi-2-q2', path: '/m/phi-2-q2.gguf', size: 1.25 * GIB, sha256: null },
      { id: 'other', path: '/m/other.gguf', size: GIB, sha256: null },
    ])
    answerCommand('local_ai_start_engine', () => 15000)
    const fetch = modelList(2)
    vi.stubGlobal('fetch', fetch)
    const wrapper = mountPage(EngineModelChooser)
    const ai = useAiStore()
    ai.messages.push(notRunningCard())
    await flushPromises()
    expect(wrapper.find('[data-engine-model="phi-2-q2"]').text()).toBe('phi-2-q21.3 GB')
    await wrapper.find('[data-testid="engine-start"]').trigger('click')
    await flushPromises()
    expect(callsOf('local_ai_start_engine')).toEqual([{ modelPath: '/m/phi-2-q2.gguf' }])
    expect(wrapper.find('[data-testid="engine-step"]').text()).toBe(
      'Engine ready on port 15000. Waiting for model to load...',
    )
    expect(ai.messages.map((m) => m.content)).toEqual([ENGINE_NOT_RUNNING])
    await vi.advanceTimersByTimeAsync(2000)
    await flushPromises()
    expect(fetch.mock.calls.map(([url]) => url)).toEqual([
      'http://127.0.0.1:15000/v1/models',
      'http://127.0.0.1:15000/v1/models',
      'http://127.0.0.1:15000/v1/models',
      'http://127.0.0.1:15000/health',
    ])
    expect(ai.messages.map((m) => m.content)).toEqual(['engine_started:phi-2-q2'])

    answerCommand('local_ai_start_engine', () => Promise.reject('llama-server not found'))
    await wrapper.find('[data-engine-model="other"] input').setValue()
    await wrapper.find('[data-testid="engine-start"]').trigger('click')
    await flushPromises()
    expect(callsOf('local_ai_start_engine')[1]).toEqual({ modelPath: '/m/other.gguf' })
    expect(ai.messages.at(-1)?.content).toBe('engine_error:llama-server not found')
  })

  it('sends the sentence that found the engine stopped again once it has started', async () => {
    answerCommand('local_ai_list_downloaded', () => [{ id: 'phi-2-q2', path: '/m/p.gguf', size: GIB, sha256: null }])
    answerCommand('local_ai_start_engine', () => 15000)
    answerCommand('ai_nl2cmd', ({ requestId }) => emitEvent(`ai://nl2cmd/${requestId}`, { command: 'ls -la', done: true }))
    vi.stubGlobal('fetch', modelList(0))
    const wrapper = mountPage(EngineModelChooser)
    const ai = useAiStore()
    ai.messages.push(userMessage('list all files'), notRunningCard())
    await flushPromises()
    await wrapper.find('[data-testid="engine-start"]').trigger('click')
    await flushPromises()
    expect(callsOf('ai_nl2cmd').map((c) => c.description)).toEqual(['list all files'])
    expect(ai.messages.map((m) => [m.role, m.content])).toEqual([
      ['system', 'engine_started:phi-2-q2'],
      ['user', 'list all files'],
      ['assistant', 'ls -la'],
    ])
  })

  it('reports an engine that ended while loading with its reason, and sends nothing', async () => {
    answerCommand('local_ai_list_downloaded', () => [{ id: 'phi-2-q2', path: '/m/p.gguf', size: GIB, sha256: null }])
    answerCommand('local_ai_start_engine', () => 15000)
    const reason = 'llama-server exited (exit code 1) (llama-server: error loading model)'
    answerCommand('local_ai_engine_status', () => ({ running: false, exit_reason: reason }))
    vi.stubGlobal('fetch', modelList(Infinity))
    const wrapper = mountPage(EngineModelChooser)
    const ai = useAiStore()
    ai.messages.push(userMessage('list all files'), notRunningCard())
    await flushPromises()
    await wrapper.find('[data-testid="engine-start"]').trigger('click')
    await flushPromises()
    expect(ai.messages.map((m) => m.content)).toEqual(['list all files', ENGINE_NOT_RUNNING, `engine_error:${reason}`])
    expect(callsOf('ai_nl2cmd')).toEqual([])
  })

  it('shows the hint and no Start button without downloaded models', async () => {
    answerCommand('local_ai_list_downloaded', () => [])
    const wrapper = mountPage(EngineModelChooser)
    await flushPromises()
    expect(wrapper.find('[data-testid="engine-no-models"]').text()).toBe(
      'No local models downloaded yet. Please download a model in the Local AI Models settings.',
    )
    expect(wrapper.find('[data-testid="engine-start"]').exists()).toBe(false)
  })
})
