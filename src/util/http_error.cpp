/*
 * Builds the user's message from the kind and the URL exactly as stored; a timeout does not change
 * the wording.
 */
#include "util/http_error.hpp"

namespace pelorn::util::http {

std::string HttpError::text() const {
  switch (kind) {
    case ErrorKind::Builder: return url.empty() ? "builder error" : "builder error for url (" + url + ")";
    case ErrorKind::Send: return "error sending request for url (" + url + ")";
    case ErrorKind::Redirect: return "error following redirect for url (" + url + ")";
    case ErrorKind::Body: return "request or response body error";
    // Shares the return after the switch, which also covers a value outside the enum.
    case ErrorKind::Decode: break;
  }
  return "error decoding response body";
}

}  // namespace pelorn::util::http
