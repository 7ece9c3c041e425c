/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

/** An event as the shell hands it to a registered callback. */
interface PelornIpcEvent {
  event: string
  id: number
  payload?: unknown
}

/** The bridge client that the native shell injects before the page script runs. */
interface PelornIpc {
  /**
   * Resolves to the parsed JSON reply; rejects with the error text. With `bytes`, a reply of bytes
   * arrives as a Uint8Array instead of an array of numbers.
   */
  invoke(cmd: string, args: object, options?: { bytes?: boolean }): Promise<unknown>
  /**
   * Registers a long-lived callback the backend can call; returns its id. With `bytes`, a byte
   * array payload arrives as a Uint8Array. What the callback returns is not looked at.
   */
  transformCallback(fn: (event: PelornIpcEvent) => void, options?: { bytes?: boolean }): number
  unregisterCallback(id: number): void
}

interface Window {
  __PELORN_IPC__: PelornIpc
  /** The release feed to ask instead of the built-in one, when the shell names one. */
  __PELORN_UPDATE_FEED_URL__?: string
}
