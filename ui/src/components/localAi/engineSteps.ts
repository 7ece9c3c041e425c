import { invokeCommand } from '../../bridge'
import type { DownloadedModel } from '../../stores/localAi'

export interface StepLine {
  ok: boolean
  msg: string
}

interface EngineStatus {
  running: boolean
  /** Why the engine is no longer running, when it has ended. */
  exit_reason?: string | null
}

export interface EngineStepDeps {
  fetch: (url: string) => Promise<{ ok: boolean }>
  sleep: (ms: number) => Promise<void>
}

/** How the last step line starts when the engine could not be made ready. */
export const START_FAILED = 'Failed to start Local AI engine: '

const TRIES = 300
const WAIT_MS = 1000
const PROGRESS_EVERY = 5

/**
 * Whether the engine has loaded its model: its model list and its health both answer with
 * success. Older engines list the model while they are still loading it; health says 503
 * "Loading model" until it is loaded, on every version.
 */
async function modelLoaded(port: number, deps: EngineStepDeps): Promise<boolean> {
  for (const path of ['/v1/models', '/health'])
    if (!(await deps.fetch(`http://127.0.0.1:${port}${path}`)).ok) return false
  return true
}

const browserDeps: EngineStepDeps = {
  fetch: (url) => fetch(url),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
}

async function engineStatus(): Promise<EngineStatus | null> {
  try {
    return await invokeCommand<EngineStatus>('local_ai_engine_status')
  } catch (err) {
    console.log(err)
    return null
  }
}

/**
 * Before a "local" provider is tested (and before the chat's engine card says it started): starts the engine on the form's model and waits until it
 * has loaded it, showing each step in the test result line. false when the test must stop (the
 * line then holds why).
 */
export async function prepareLocalEngine(
  model: string,
  downloaded: DownloadedModel[],
  show: (line: StepLine) => void,
  deps: EngineStepDeps = browserDeps,
): Promise<boolean> {
  const file = downloaded.find((m) => m.id === model)
  if (!file) {
    show({ ok: false, msg: `Model "${model}" not downloaded` })
    return false
  }
  console.log('[LocalAI] Testing with model:', file.path)
  show({ ok: true, msg: 'Ensuring Local AI engine is running...' })
  try {
    const port = await invokeCommand<number>('local_ai_start_engine', { modelPath: file.path })
    try {
      console.log(await invokeCommand('local_ai_engine_status'))
    } catch (err) {
      console.log(err)
    }
    show({ ok: true, msg: `Engine ready on port ${port}. Waiting for model to load...` })
    for (let tries = 0; tries < TRIES; ) {
      // An engine that has ended will never load the model: say why at once.
      const status = await engineStatus()
      if (status && !status.running) throw status.exit_reason || 'Local AI engine stopped while loading the model'
      try {
        if (await modelLoaded(port, deps)) {
          show({ ok: true, msg: `Model loaded on port ${port}. Testing connection...` })
          return true
        }
      } catch {
        // Not listening yet, or refused: the same as not loaded.
      }
      await deps.sleep(WAIT_MS)
      tries += 1
      if (tries % PROGRESS_EVERY === 0)
        show({ ok: true, msg: `Engine ready on port ${port}. Loading model... (${tries}s)` })
    }
    throw new Error(
      `Model did not load after ${TRIES} seconds. The model file may be corrupted or too large for your system.`,
    )
  } catch (err) {
    show({ ok: false, msg: `${START_FAILED}${String(err)}` })
    return false
  }
}
