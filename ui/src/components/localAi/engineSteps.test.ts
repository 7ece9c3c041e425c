import { beforeEach, describe, expect, it, vi } from 'vitest'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { prepareLocalEngine, type StepLine } from './engineSteps'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

const downloaded = [{ id: 'phi-2-q2', path: '/data/models/phi-2-q2.gguf', size: 1, sha256: null }]

/**
 * An engine that has loaded its model after `loadWaits` waits of the steps. Meanwhile its model
 * list and health say 503 "Loading model" or refuse the connection; an older engine's model list
 * answers 200 already (`listsWhileLoading`).
 */
function engine(loadWaits: number, { listsWhileLoading = false } = {}) {
  let waited = 0
  return {
    fetch: vi.fn(async (url: string) => {
      if (waited >= loadWaits || (listsWhileLoading && url.endsWith('/v1/models'))) return { ok: true }
      if (waited % 2 === 1) throw new TypeError('Load failed')
      return { ok: false }
    }),
    sleep: vi.fn(async () => {
      waited += 1
    }),
  }
}

describe('local engine steps', () => {
  let lines: StepLine[]
  const show = (line: StepLine) => lines.push(line)

  beforeEach(() => {
    resetFakeBridge()
    lines = []
    vi.spyOn(console, 'log').mockImplementation(() => {})
    answerCommand('local_ai_start_engine', () => 8080)
    answerCommand('local_ai_engine_status', () => ({ running: true }))
  })

  it('starts the engine on the model file and polls until the model is loaded', async () => {
    const deps = engine(11)
    expect(await prepareLocalEngine('phi-2-q2', downloaded, show, deps)).toBe(true)
    expect(callsOf('local_ai_start_engine')).toEqual([{ modelPath: '/data/models/phi-2-q2.gguf' }])
    expect(deps.fetch).toHaveBeenCalledWith('http://127.0.0.1:8080/v1/models')
    expect(deps.fetch).toHaveBeenLastCalledWith('http://127.0.0.1:8080/health')
    expect(deps.sleep).toHaveBeenCalledTimes(11)
    expect(lines.map((l) => l.msg)).toEqual([
      'Ensuring Local AI engine is running...',
      'Engine ready on port 8080. Waiting for model to load...',
      'Engine ready on port 8080. Loading model... (5s)',
      'Engine ready on port 8080. Loading model... (10s)',
      'Model loaded on port 8080. Testing connection...',
    ])
    expect(lines.every((l) => l.ok)).toBe(true)
  })

  it('waits for the health of an engine whose model list answers while it loads', async () => {
    const deps = engine(7, { listsWhileLoading: true })
    expect(await prepareLocalEngine('phi-2-q2', downloaded, show, deps)).toBe(true)
    expect(deps.sleep).toHaveBeenCalledTimes(7)
    // Each try asks both: the model list's 200 alone is no answer.
    expect(deps.fetch.mock.calls.map(([url]) => url.replace('http://127.0.0.1:8080', ''))).toEqual(
      Array(8).fill(['/v1/models', '/health']).flat(),
    )
    expect(lines.map((l) => l.msg)).toEqual([
      'Ensuring Local AI engine is running...',
      'Engine ready on port 8080. Waiting for model to load...',
      'Engine ready on port 8080. Loading model... (5s)',
      'Model loaded on port 8080. Testing connection...',
    ])
  })

  it('gives up after 300 tries', async () => {
    const deps = engine(Infinity)
    expect(await prepareLocalEngine('phi-2-q2', downloaded, show, deps)).toBe(false)
    expect(deps.fetch).toHaveBeenCalledTimes(300)
    expect(lines.filter((l) => l.msg.includes('Loading model...'))).toHaveLength(60)
    expect(lines.at(-1)).toEqual({
      ok: false,
      msg:
        'Failed to start Local AI engine: Error: Model did not load after 300 seconds. ' +
        'The model file may be corrupted or too large for your system.',
    })
  })

  it('stops waiting as soon as the engine has ended, with the reason it gives', async () => {
    let polls = 0
    const reason = 'llama-server exited (exit code 1) (llama-server: error loading model)'
    answerCommand('local_ai_engine_status', () => (++polls <= 3 ? { running: true } : { running: false, exit_reason: reason }))
    const deps = engine(Infinity)
    expect(await prepareLocalEngine('phi-2-q2', downloaded, show, deps)).toBe(false)
    expect(deps.fetch).toHaveBeenCalledTimes(2)
    expect(lines.at(-1)).toEqual({ ok: false, msg: `Failed to start Local AI engine: ${reason}` })
  })

  it('stops without starting anything for a model that is not downloaded, and reports a failed start', async () => {
    expect(await prepareLocalEngine('qwen2.5-3b-q4', downloaded, show, engine(0))).toBe(false)
    expect(lines).toEqual([{ ok: false, msg: 'Model "qwen2.5-3b-q4" not downloaded' }])
    expect(callsOf('local_ai_start_engine')).toEqual([])

    lines = []
    answerCommand('local_ai_start_engine', () => Promise.reject('llama-server not found'))
    expect(await prepareLocalEngine('phi-2-q2', downloaded, show, engine(0))).toBe(false)
    expect(lines.at(-1)).toEqual({ ok: false, msg: 'Failed to start Local AI engine: llama-server not found' })
  })
})
