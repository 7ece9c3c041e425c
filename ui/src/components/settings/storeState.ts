// What the backend found the credential store to be. One answer, security_status, feeds every
// place that tells the user about the store: the start's verification dialog, the security card
// and the warning of a save that gave a secret, so none of them says what another contradicts.
import { invokeCommand } from '../../bridge'

export type StoreState = 'none' | 'working' | 'locked' | 'notAnswering' | 'failing'

export interface SecurityStatus {
  keychainAvailable: boolean
  keychainCredentialCount: number
  protectionMode: string
  keychainState?: StoreState
  // The store's own words when it is not working.
  keychainDetail?: string | null
}

export function fetchSecurityStatus(): Promise<SecurityStatus> {
  return invokeCommand<SecurityStatus>('security_status')
}

export function storeStateOf(status: SecurityStatus): StoreState {
  return status.keychainState ?? (status.keychainAvailable ? 'working' : 'none')
}

/** The security card's sentence. */
export const CARD_TEXT: Record<StoreState, string> = {
  working: 'security.keychainActive',
  none: 'security.keychainUnavailable',
  locked: 'security.keychainLocked',
  notAnswering: 'security.keychainNotAnswering',
  failing: 'security.keychainFailing',
}

/** What a save that gave a secret adds; nothing while the store keeps it. */
export const SAVED_TEXT: Record<StoreState, string | null> = {
  working: null,
  none: 'security.savedForThisRun',
  locked: 'security.savedWhileLocked',
  notAnswering: 'security.savedWhileNotAnswering',
  failing: 'security.savedWhileFailing',
}

/** The verification dialog's message. Only a locked keyring hints at a changed password. */
export function dialogText(state: StoreState): string {
  if (state === 'locked') return 'keychain.verification.message'
  if (state === 'notAnswering') return 'keychain.verification.notAnswering'
  return 'keychain.verification.failing'
}

/** Whether the store is there but not working: its own words are worth showing. */
export function storeIsTroubled(state: StoreState): boolean {
  return state === 'locked' || state === 'notAnswering' || state === 'failing'
}
