// Page tests never reach the network: the page checks for updates as it starts, and a test that
// mounts the whole page without a fetch of its own would otherwise ask the public release feed.
// Tests that need answers stub fetch themselves.
globalThis.fetch = (input: RequestInfo | URL) =>
  Promise.reject(new TypeError(`page tests make no network requests (${String(input)})`))
