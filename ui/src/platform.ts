export type PlatformClass = 'platform-macos' | 'platform-windows' | 'platform-linux'

/** Maps the browser's platform string to the root element's platform marker. */
export function platformClass(platform: string): PlatformClass {
  const upper = platform.toUpperCase()
  if (upper.includes('MAC')) return 'platform-macos'
  if (upper.includes('WIN')) return 'platform-windows'
  return 'platform-linux'
}
