/*
 * Words the SFTP layer's failures: a ProtocolError gets its finished text when it is made, while
 * an SftpError keeps kind and detail apart until text() joins them.
 */
#include "sftp/error.hpp"

#include "sftp/protocol.hpp"
#include "ssh/error.hpp"
#include "util/os_error.hpp"

namespace pelorn::sftp {

// The number is kept beside the text because is_eof decides by it; code 2 with the message "gone"
// reads "No such file: gone".
ProtocolError ProtocolError::from_status(std::uint32_t code, std::string_view message) {
  ProtocolError e{Kind::Status, status_name(code) + ": " + std::string(message)};
  e.status = code;
  return e;
}

ProtocolError ProtocolError::connection_closed() { return io(ssh::kConnectionClosed); }

bool is_eof(const ProtocolError& e) {
  return e.kind == ProtocolError::Kind::Status && e.status == static_cast<std::uint32_t>(StatusCode::Eof);
}

std::string SftpError::text() const {
  switch (kind) {
    case SftpErrorKind::SessionNotFound: return "SFTP session not found: " + detail;
    case SftpErrorKind::SshSessionNotFound: return "SSH session not found: " + detail;
    case SftpErrorKind::Sftp: return "SFTP error: " + detail;
    case SftpErrorKind::Channel: return "channel error: " + detail;
    case SftpErrorKind::Io: return "IO error: " + detail;
    case SftpErrorKind::FolderNotTransferred: return detail + " is a folder: folders are not transferred";
    case SftpErrorKind::NotWrittenInPlace:
      return detail + ": its folder takes no new file, and only a regular file is written in place";
    case SftpErrorKind::LinkToNothing: return detail + ", which is not there, and no file is made through a link";
  }
  // Every listed kind has returned above; this serves a value outside the enumeration. Leaving out
  // a default label lets compilers warn about a kind without a case.
  return detail;
}

SftpError SftpError::os(int error) { return io(util::os_error_text(error)); }

}  // namespace pelorn::sftp
