export type PlatformClass = 'platform-macos' | 'platform-windows' | 'platform-linux'

// The browser's platform string, upper-cased, names the system: "MAC" wins
// over "WIN" when both appear.
export function isMacPlatform(platform: string): boolean {
  return platform.toUpperCase().includes('MAC')
}

export function isWindowsPlatform(platform: string): boolean {
  return !isMacPlatform(platform) && platform.toUpperCase().includes('WIN')
}

/** Maps the browser's platform string to the root element's platform marker. */
export function platformClass(platform: string): PlatformClass {
  if (isMacPlatform(platform)) return 'platform-macos'
  if (isWindowsPlatform(platform)) return 'platform-windows'
  return 'platform-linux'
}
