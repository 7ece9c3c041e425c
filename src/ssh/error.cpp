#include "ssh/error.hpp"

namespace pelorn::ssh {

std::string SshError::text() const {
  switch (kind) {
    case SshErrorKind::ConnectionFailed: return "connection failed: " + detail;
    case SshErrorKind::AuthFailed: return "authentication failed: " + detail;
    case SshErrorKind::ChannelError: return "channel error: " + detail;
    case SshErrorKind::SessionNotFound: return "session not found: " + detail;
    case SshErrorKind::AlreadyDisconnected: return "session already disconnected";
    case SshErrorKind::ServerNotFound: return "server not found: " + detail;
    case SshErrorKind::Library: return "libssh error: " + detail;
    case SshErrorKind::KeyError: return "key error: " + detail;
    case SshErrorKind::Io: return "IO error: " + detail;
    case SshErrorKind::Crypto: return "crypto error: " + detail;
    case SshErrorKind::AtBastion: return "Bastion: " + detail;
    case SshErrorKind::AtTarget: return "Target: " + detail;
    case SshErrorKind::MissingSecret:
    case SshErrorKind::KeyFile: return detail;
  }
  return detail;
}

}  // namespace pelorn::ssh
