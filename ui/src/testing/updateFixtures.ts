// The update checker's module-wide state and a release feed for page tests.
import {
  checkStatus,
  currentVersion,
  downloadProgress,
  downloadStatus,
  savedInstallerPath,
  updateError,
  updateInfo,
} from '../update/updateChecker'

export const FEED_SHA256 = 'ab'.repeat(32)

/** The feed's latest release: 0.5.0 with a Debian package and an AppImage (the latter with a digest). */
export function latestRelease(overrides: Record<string, unknown> = {}) {
  return {
    tag_name: 'v0.5.0',
    body: 'Faster terminal',
    html_url: 'https://example.invalid/releases/v0.5.0',
    published_at: '2026-01-02T03:04:05Z',
    assets: [
      { name: 'Pelorn_0.5.0_amd64.deb', browser_download_url: 'https://example.invalid/a.deb', size: 2048 },
      {
        name: 'Pelorn_0.5.0_amd64.AppImage',
        browser_download_url: 'https://example.invalid/a.AppImage',
        size: 5_242_880,
        digest: `sha256:${FEED_SHA256.toUpperCase()}`,
      },
    ],
    ...overrides,
  }
}

/** A fetch that answers every request with `status` and `body` (JSON unless a text). */
export function feedResponse(status: number, body: unknown): () => Promise<Response> {
  return () => Promise.resolve(new Response(typeof body === 'string' ? body : JSON.stringify(body), { status }))
}

export function resetUpdateChecker(): void {
  checkStatus.value = 'idle'
  downloadStatus.value = 'idle'
  updateInfo.value = null
  downloadProgress.value = 0
  updateError.value = null
  savedInstallerPath.value = null
  currentVersion.value = ''
}
