#pragma once
// The page's client of the bridge, injected into the top frame before any page script runs.
//
// invoke(cmd, args) posts {"cmd", "args"} as JSON text to the "pelorn" message handler (each
// Uint8Array among the arguments packed: {"$bytes": i} in the text, its base64 after it, or for a
// megabyte and more "@" and the token of the bytes posted beforehand to the application's own
// scheme, which the backend reads as the same array of byte values) and reads the answer string:
// "1" + JSON text resolves with the parsed value, "2" + base64 with the bytes it packs, "3" + a
// token with the bytes fetched from the scheme (a Uint8Array when the call passed {bytes: true} as
// its third argument, else the plain array of byte values), "0" + text rejects with that text as a
// plain string (what the page shows the user, not an Error). Every answer and event batch comes as
// the reply's error message behind an answer mark (see answerOf below).
// Events arrive as the answer to a waiting request for them (see receive below) or through a script
// call of _dispatch(batchText), either one a JSON array of [event, [[listenerId, callbackId],
// ...], payload] entries (or [event, targets, base64, 1] for a byte array); each callback still
// registered receives {event, id, payload} in order, and one that throws does not keep the others
// from theirs. A byte array reaches a callback registered with {bytes: true} as a Uint8Array, any
// other as a plain array of numbers. What a callback returns is not looked at: no batch waits for a
// callback (a listener that is behind holds its event's producer back through plugin:event|hold).
//
// The handler object and fetch are captured here, at document start, so later page code that
// reassigns window.webkit or window.fetch cannot reroute calls; the API object itself is frozen
// and non-writable.
#include <string>
#include <string_view>

#include "bridge/json_writer.hpp"

namespace pelorn::platform::linux_shell {

// Names the release feed for the page, read-only, before any page script runs.
inline std::string update_feed_script(std::string_view url) {
  std::string script = "Object.defineProperty(window, '__PELORN_UPDATE_FEED_URL__', { value: ";
  bridge::append_json_string(script, url);
  script += ", writable: false, configurable: false, enumerable: false });";
  return script;
}

inline constexpr char kIpcClientScript[] = R"JS(
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.pelorn;
  const fetchOwn = window.fetch.bind(window);
  const callbacks = new Map();
  let nextCallbackId = 1;

  const asText = (e) => (typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));

  // The backend answers through the reply's error message, which needs no script context on its
  // side: a message that starts with the answer mark is the answer; any other is WebKit's own
  // failure of the call (the page going away, a request replaced).
  const ANSWER_MARK = '\x01';
  const answerOf = (posted) =>
    posted.then(
      () => {
        throw 'invalid IPC answer';
      },
      (e) => {
        const text = typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : null;
        if (text !== null && text[0] === ANSWER_MARK) return text.slice(1);
        throw e;
      });

  // Byte contents (a font file, say) as an array of numbers would take nearly four characters per
  // byte and the backend's parser a node per byte: a Uint8Array goes as base64 beside the text.
  const PACKED_SEPARATOR = '\x1e';
  function toBase64(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  }

  // A megabyte and more goes beside the message instead: as base64 text every copy on the way
  // costs a third more than the bytes. The page posts it in pieces to the application's own scheme
  // (the first piece names the size, the answer names the token for the next) and fetches a reply
  // that large from there; each token is good for one use.
  const STAGED_FROM = 1 << 20;
  const STAGE_PIECE = 4 << 20;
  const STAGED_MARK = '@';
  const stageFetch = (name, init) =>
    fetchOwn('/.ipc/bytes/' + name, init).then(async (response) => {
      if (!response.ok) throw await response.text();
      return response;
    });
  async function stage(bytes) {
    let name = String(bytes.length);
    let at = 0;
    do {
      const piece = bytes.subarray(at, at + STAGE_PIECE);
      name = await (await stageFetch(name, { method: 'POST', body: piece })).text();
      at += piece.length;
    } while (at < bytes.length);
    return STAGED_MARK + name;
  }

  function invoke(cmd, args, options) {
    const wantsBytes = !!(options && options.bytes);
    const asAsked = (bytes) => (wantsBytes ? bytes : Array.from(bytes));
    let message;
    const packed = [];
    try {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args }, (key, value) => {
        if (!(value instanceof Uint8Array)) return value;
        packed.push(value.length >= STAGED_FROM ? value : toBase64(value));
        return { $bytes: packed.length - 1 };
      });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    const send = (parts) =>
      answerOf(handler.postMessage(parts.reduce((text, part) => text + PACKED_SEPARATOR + part, message)));
    const posted = packed.some((part) => typeof part !== 'string')
      ? Promise.all(packed.map((part) => (typeof part === 'string' ? part : stage(part)))).then(send)
      : send(packed);
    return posted.then(
      (answer) => {
        const kind = typeof answer === 'string' ? answer[0] : undefined;
        if (kind !== '1' && kind !== '2' && kind !== '3' && kind !== '0') throw 'invalid IPC answer';
        if (kind === '0') throw answer.slice(1);
        try {
          if (kind === '1') return JSON.parse(answer.slice(1));
          if (kind === '3')
            return stageFetch(answer.slice(1), { cache: 'no-store' })
              .then((response) => response.arrayBuffer())
              .then((buffer) => asAsked(new Uint8Array(buffer)))
              .catch((e) => {
                throw asText(e);
              });
          // A font's megabytes as an array of numbers cost the page seconds to build and to read.
          return asAsked(decodeBytes(answer.slice(1)));
        } catch (e) {
          throw asText(e);
        }
      },
      (e) => {
        throw asText(e);
      });
  }

  function transformCallback(fn, options) {
    const id = nextCallbackId++;
    callbacks.set(id, { fn, bytes: !!(options && options.bytes) });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // A byte array packed by the backend as base64, decoded in one native call where there is one.
  const decodeBytes =
    typeof Uint8Array.fromBase64 === 'function'
      ? (text) => Uint8Array.fromBase64(text)
      : (text) => {
          const binary = atob(text);
          const bytes = new Uint8Array(binary.length);
          for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
          return bytes;
        };

  function _dispatch(batchText) {
    for (const [event, targets, raw, packed] of JSON.parse(batchText)) {
      let bytes = null;
      let numbers = null;
      for (const [id, callbackId] of targets) {
        const callback = callbacks.get(callbackId);
        if (callback === undefined) continue;
        let payload = raw;
        if (packed === 1) {
          if (bytes === null) bytes = decodeBytes(raw);
          if (!callback.bytes && numbers === null) numbers = Array.from(bytes);
          payload = callback.bytes ? bytes : numbers;
        }
        try {
          callback.fn({ event, id, payload });
        } catch (e) {
          console.error('event listener for', event, 'failed:', e);
        }
      }
    }
    return null;
  }

  // One request for events always waits at the backend (this document's number), answered with
  // the next batch; the next request goes once this batch has run, which is what lets the backend
  // send another. While none waits (before this runs, or once the backend turned one away) batches
  // come as script calls of _dispatch instead. The number tells the backend which document asks: a
  // document that was replaced may run on for a moment in its old web process, and its requests
  // then still arrive after the new document's first.
  const documentNumber = crypto.getRandomValues(new Uint32Array(1))[0];
  function receive() {
    answerOf(handler.postMessage(documentNumber)).then((batch) => {
      if (typeof batch !== 'string' || batch[0] !== '[') return;
      try {
        _dispatch(batch);
      } catch (e) {
        console.error('event batch failed:', e);
      }
      receive();
    }, () => {});
  }
  receive();

  Object.defineProperty(window, '__PELORN_IPC__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, _dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

}  // namespace pelorn::platform::linux_shell
