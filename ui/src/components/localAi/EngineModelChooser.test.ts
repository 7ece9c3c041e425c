import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { ENGINE_NOT_RUNNING, useAiStore } from '../../stores/ai'
import EngineModelChooser from './EngineModelChooser.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

const GIB = 1024 ** 3

function notRunningCard() {
  return { id: 'c1', role: 'system' as const, content: ENGINE_NOT_RUNNING, timestamp: '' }
}

describe('engine card model chooser', () => {
  beforeEach(() => resetFakeBridge())

  it('starts the first model by default and replaces the card with the started one', async () => {
    answerCommand('local_ai_list_downloaded', () => [
      { id: 'phi-2-q2', path: '/m/phi-2-q2.gguf', size: 1.25 * GIB, sha256: null },
      { id: 'other', path: '/m/other.gguf', size: GIB, sha256: null },
    ])
    answerCommand('local_ai_start_engine', () => 15000)
    const wrapper = mountPage(EngineModelChooser)
    const ai = useAiStore()
    ai.messages.push(notRunningCard())
    await flushPromises()
    expect(wrapper.find('[data-engine-model="phi-2-q2"]').text()).toBe('phi-2-q21.3 GB')
    await wrapper.find('[data-testid="engine-start"]').trigger('click')
    await flushPromises()
    expect(callsOf('local_ai_start_engine')).toEqual([{ modelPath: '/m/phi-2-q2.gguf' }])
    expect(ai.messages.map((m) => m.content)).toEqual(['engine_started:phi-2-q2'])

    answerCommand('local_ai_start_engine', () => Promise.reject('llama-server not found'))
    await wrapper.find('[data-engine-model="other"] input').setValue()
    await wrapper.find('[data-testid="engine-start"]').trigger('click')
    await flushPromises()
    expect(callsOf('local_ai_start_engine')[1]).toEqual({ modelPath: '/m/other.gguf' })
    expect(ai.messages.at(-1)?.content).toBe('engine_error:llama-server not found')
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
