import { describe, expect, it } from 'vitest'
import { isKeyText } from './secretsKept'

// As the backend tells them apart: key text is kept as a secret, a path is not.
describe('isKeyText', () => {
  it.each([
    ['-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n', true],
    ['  PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n', true],
    ['ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE6g me@host', true],
    ['ecdsa-sha2-nistp256 AAAAE2VjZHNh\n', true],
    ['\u0000\u0000\u0000\u000bssh-ed25519', true],
    ['\ufeffssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE6g me@host', true],
    ['restrict,command="echo \\"a b\\"" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE6g me@host', true],
    ['~/keys/id_ed25519\n', false],
    ['  /home/u/.ssh/id_rsa \r\n', false],
    ['/home/u/My Keys/id\twith tab', false],
    ['ssh-ed25519-key-file', false],
    ['', false],
    [' \n', false],
  ])('%j is key text: %s', (field, expected) => {
    expect(isKeyText(field)).toBe(expected)
  })
})
