import { beforeEach, describe, expect, it, vi } from 'vitest'
import { answerCommand, callsOf, resetFakeBridge } from '../testing/fakeBridge'
import { checkCatalogUpdate } from './catalogNotice'

vi.mock('../bridge', () => import('../testing/fakeBridge'))

describe('catalogue notice', () => {
  beforeEach(() => {
    resetFakeBridge()
    answerCommand('settings_set', () => null)
  })

  it.each([
    ['0.10.0', 1],
    [null, 0],
    ['0.11.0', 0],
  ])('stored %s: notified %i times, then the current version is stored', async (stored, times) => {
    answerCommand('settings_get', () => stored)
    const notify = vi.fn()
    await checkCatalogUpdate(notify)
    expect(notify).toHaveBeenCalledTimes(times)
    expect(callsOf('settings_get')).toEqual([{ key: 'local_models_catalog_version' }])
    expect(callsOf('settings_set')).toEqual([{ key: 'local_models_catalog_version', value: '0.11.0' }])
  })

  it('only logs a failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    answerCommand('settings_get', () => Promise.reject('SQLite error: disk I/O error'))
    await checkCatalogUpdate(() => {})
    expect(console.error).toHaveBeenCalledWith('Failed to check catalog update:', 'SQLite error: disk I/O error')
  })
})
