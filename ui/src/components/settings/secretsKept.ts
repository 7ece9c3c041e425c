// While no credential store keeps secrets, the backend holds a password or key saved now only
// until Pelorn quits. The save still succeeds; it says so once, when it gave a secret.
import { ElMessage } from 'element-plus'
import { invokeCommand } from '../../bridge'
import { i18n } from '../../i18n'

// The opening lines of the key formats a user pastes, as the backend tells key text from a path.
const KEY_TEXT_START = /^[ \t]*(-----BEGIN |PuTTY-User-Key-File-|---- BEGIN SSH2 )/

/** Whether a server's key field holds the key itself (kept as a secret) rather than a file's path. */
export function isKeyText(field: string | null | undefined): boolean {
  return !!field && (/[\r\n]/.test(field) || KEY_TEXT_START.test(field))
}

/** After a save that succeeded: warns when it gave a secret that will not outlast this run. */
export async function noteSecretKeptForThisRun(gaveSecret: boolean): Promise<void> {
  if (!gaveSecret) return
  let available: boolean
  try {
    available = (await invokeCommand<{ keychainAvailable: boolean }>('security_status')).keychainAvailable
  } catch {
    return
  }
  if (!available)
    ElMessage.warning({ message: i18n.global.t('security.savedForThisRun'), duration: 8000, showClose: true })
}
