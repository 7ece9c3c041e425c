import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { answerCommand, callsOf, emitEvent, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { feedResponse, latestRelease, resetUpdateChecker } from '../../testing/updateFixtures'
import { i18n } from '../../i18n'
import UpdateDialog from './UpdateDialog.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

let mounted: { unmount(): void }[] = []
const byTestId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const buttons = () => [...document.querySelectorAll('footer button')].map((b) => b.textContent!.trim())

async function openDialog() {
  const wrapper = mountPage(UpdateDialog)
  mounted.push(wrapper)
  await flushPromises()
  return wrapper
}

describe('update dialog', () => {
  beforeEach(() => {
    resetFakeBridge()
    resetUpdateChecker()
    i18n.global.locale.value = 'en-US'
    answerCommand('get_platform_info', () => ({ os: 'linux', arch: 'x86_64' }))
    answerCommand('plugin:app|version', () => '0.4.1')
  })
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    vi.unstubAllGlobals()
    document.body.innerHTML = ''
  })

  it('checks on opening and offers the upgrade with its size, the notes as text', async () => {
    const notes = `<img src=x onerror="alert(1)"> ${'n'.repeat(600)}`
    vi.stubGlobal('fetch', vi.fn(feedResponse(200, latestRelease({ body: notes }))))
    await openDialog()
    expect(byTestId('update-current')!.textContent).toBe('v0.4.1')
    expect(byTestId('update-latest-version')!.textContent).toBe('v0.5.0')
    expect(byTestId('update-notes')!.textContent!.trim()).toBe(`${notes.slice(0, 500)}...`)
    expect(document.querySelector('[data-testid="update-notes"] img')).toBeNull()
    expect(buttons()).toEqual(['View Release', 'Upgrade 5.0 MB'])
  })

  it('downloads with progress, then tells where the installer is', async () => {
    vi.stubGlobal('fetch', vi.fn(feedResponse(200, latestRelease())))
    let finish!: (path: string) => void
    answerCommand('download_update', () => new Promise((resolve) => (finish = resolve)))
    await openDialog()
    byTestId('update-upgrade')!.click()
    await flushPromises()
    emitEvent('download-progress', { received: 1, total: 2, progress: 50 })
    await flushPromises()
    expect(byTestId('update-progress')!.textContent).toContain('50%')
    expect(buttons()).toEqual(['View Release'])
    finish('/home/me/Downloads/Pelorn_0.5.0_amd64.AppImage')
    await flushPromises()
    expect(byTestId('update-saved')!.textContent!.trim()).toBe(
      'Installer saved to /home/me/Downloads/Pelorn_0.5.0_amd64.AppImage. Install it, then restart Pelorn.',
    )
    expect(buttons()).toEqual(['View Release', 'Cancel'])
    expect(callsOf('download_update')).toHaveLength(1)
  })

  it('offers a retry after a failed download that checks again', async () => {
    const fetchMock = vi.fn(feedResponse(200, latestRelease()))
    vi.stubGlobal('fetch', fetchMock)
    answerCommand('download_update', () => Promise.reject('Verification failed: size 10 differs from 12'))
    await openDialog()
    byTestId('update-upgrade')!.click()
    await flushPromises()
    expect(byTestId('update-download-failed')!.textContent).toContain('Verification failed: size 10 differs from 12')
    expect(buttons()).toEqual(['View Release', 'Retry'])
    byTestId('update-retry')!.click()
    await flushPromises()
    expect(fetchMock).toHaveBeenCalledTimes(2)
    expect(buttons()).toEqual(['View Release', 'Upgrade 5.0 MB'])
  })

  it.each([
    ['the latest version', feedResponse(200, latestRelease({ tag_name: '0.4.1' })), 'update-latest', ['Cancel']],
    ['a failed check', feedResponse(403, {}), 'update-check-failed', ['Retry']],
    ['no installer here', feedResponse(200, latestRelease({ assets: [] })), 'update-no-asset', ['View Release']],
  ])('shows %s', async (_label, response, shown, expected) => {
    vi.stubGlobal('fetch', vi.fn(response))
    await openDialog()
    expect(byTestId(shown)).not.toBeNull()
    expect(buttons()).toEqual(expected)
    if (shown === 'update-check-failed') expect(byTestId(shown)!.textContent).toContain('GitHub API rate limit exceeded')
  })

  it('closes from the backdrop and the close control, not from a click inside', async () => {
    vi.stubGlobal('fetch', vi.fn(feedResponse(200, latestRelease({ tag_name: '0.4.1' }))))
    const wrapper = await openDialog()
    byTestId('update-dialog')!.click()
    byTestId('update-overlay')!.click()
    byTestId('update-close')!.click()
    await flushPromises()
    expect(wrapper.emitted('close')).toHaveLength(2)
  })
})
