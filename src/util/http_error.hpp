#pragma once
// How an HTTP exchange failed, with the text the user sees. Apart from the client (util/http.hpp)
// so that code which only reads answers does not pull in curl and the runtime.
#include <string>

namespace pelorn::util::http {

enum class ErrorKind {
  Builder,   // the request could not be made; nothing was sent
  Send,      // connecting, TLS, sending, or waiting for the answer's head failed
  Redirect,  // a redirect that may not or cannot be followed
  Body,      // the body broke off, timed out or was larger than allowed
  Decode,    // what arrived could not be read as what the caller expected
};

struct HttpError {
  ErrorKind kind;
  std::string url;         // as error texts show it; used by Send and Redirect, and by Builder
                           // when the URL's scheme is not http or https
  bool timed_out = false;  // a time limit of the request ended it

  // "builder error" (with " for url ({url})" when it has one), "error sending request for url
  // ({url})", "error following redirect for url ({url})", "request or response body error",
  // "error decoding response body"
  std::string text() const;
  static HttpError decode() { return {ErrorKind::Decode, {}}; }
};

}  // namespace pelorn::util::http
