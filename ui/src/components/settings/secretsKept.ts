// While the credential store does not keep secrets, the backend holds a password or key saved now
// only until Pelorn quits. The save still succeeds; it says so once, when it gave a secret, in the
// words of the store's state.
import { ElMessage } from 'element-plus'
import { i18n } from '../../i18n'
import { SAVED_TEXT, fetchSecurityStatus, storeStateOf } from './storeState'

// The opening lines of the key formats a user pastes, as the backend tells key text from a path.
const KEY_TEXT_START = /^(-----BEGIN |PuTTY-User-Key-File-|---- BEGIN SSH2 )/
// A public key's line: its type and a blob that opens, as every one does, with "AAAA"; in an
// authorized_keys line, after options that end at the first blank outside double quotes (a
// backslash before a double quote keeps it from opening or closing one).
const PUBLIC_KEY_LINE = /^((?:\\"|[^ \t"]|"(?:\\"|[^"])*")+[ \t]+)?(ssh-|ecdsa-sha2-|sk-)\S* AAAA/
// Around a typed path: spaces, and the line feed of an Enter; before key text, the byte-order
// mark of a file an editor saved.
const SURROUNDING_SPACE = /^[\ufeff \t\r\n]+|[ \t\r\n]+$/g

/** Whether a server's key field holds the key itself (kept as a secret) rather than a file's path. */
export function isKeyText(field: string | null | undefined): boolean {
  const core = (field ?? '').replace(SURROUNDING_SPACE, '')
  return !!core && (/[\x00-\x08\x0a-\x1f\x7f]/.test(core) || KEY_TEXT_START.test(core) || PUBLIC_KEY_LINE.test(core))
}

/** After a save that succeeded: warns when it gave a secret that will not outlast this run. */
export async function noteSecretKeptForThisRun(gaveSecret: boolean): Promise<void> {
  if (!gaveSecret) return
  let status
  try {
    status = await fetchSecurityStatus()
  } catch {
    return
  }
  const key = SAVED_TEXT[storeStateOf(status)]
  if (key)
    ElMessage.warning({
      message: i18n.global.t(key, { detail: status.keychainDetail ?? '' }),
      duration: 8000,
      showClose: true,
    })
}
