#pragma once
// The SFTP layer's two errors. ProtocolError is the protocol client's failure, whose text reaches
// the user after "SFTP error: "; SftpError is what the SFTP commands answer ("kind: detail").
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelorn::sftp {

struct ProtocolError {
  enum class Kind { Status, Io, Timeout, LimitExceeded, UnexpectedPacket, SessionClosed, RecvNone, Other };
  Kind kind;
  std::string text;
  std::uint32_t status = 0;  // Status only

  // "{status name}: {server's message}"
  static ProtocolError from_status(std::uint32_t code, std::string_view message);
  static ProtocolError io(std::string_view detail) { return {Kind::Io, "I/O: " + std::string(detail)}; }
  static ProtocolError timeout() { return {Kind::Timeout, "Timeout"}; }
  static ProtocolError limit_exceeded(std::string_view detail) {
    return {Kind::LimitExceeded, "Limit exceeded: " + std::string(detail)};
  }
  static ProtocolError unexpected_packet() { return {Kind::UnexpectedPacket, "Unexpected packet"}; }
  // A request made after the client's session ended.
  static ProtocolError session_closed() { return {Kind::SessionClosed, "session closed"}; }
  // The client's session ended while the request waited for its reply.
  static ProtocolError recv_none() { return {Kind::RecvNone, "recv none message"}; }
  // The connection under the client is being ended from our side.
  static ProtocolError connection_closed();
  // Any other departure from the protocol, by its bare description.
  static ProtocolError other(std::string text) { return {Kind::Other, std::move(text)}; }
};

// The status SSH_FX_EOF: the end of a file or directory, not a failure of the reader.
bool is_eof(const ProtocolError& e);

template <class T>
using ProtocolResult = Result<T, ProtocolError>;

enum class SftpErrorKind {
  SessionNotFound,
  SshSessionNotFound,
  Sftp,
  Channel,
  Io,
  FolderNotTransferred,
  NotWrittenInPlace,
  LinkToNothing,
};

struct SftpError {
  SftpErrorKind kind;
  std::string detail;

  // "SFTP session not found: {}", "SSH session not found: {}", "SFTP error: {}",
  // "channel error: {}", "IO error: {}", "{} is a folder: folders are not transferred",
  // "{path} is {kind}: its folder takes no new file, and only a regular file is written in place",
  // "{path} is a symbolic link to {named}, which is not there, and no file is made through a link".
  std::string text() const;

  static SftpError session_not_found(std::string id) { return {SftpErrorKind::SessionNotFound, std::move(id)}; }
  static SftpError ssh_session_not_found(std::string id) { return {SftpErrorKind::SshSessionNotFound, std::move(id)}; }
  static SftpError protocol(const ProtocolError& e) { return {SftpErrorKind::Sftp, e.text}; }
  static SftpError channel(std::string text) { return {SftpErrorKind::Channel, std::move(text)}; }
  // An operating-system error by its number: "IO error: {message} (os error {n})".
  static SftpError os(int error);
  static SftpError io(std::string text) { return {SftpErrorKind::Io, std::move(text)}; }
  // A transfer asked for a folder: only files are copied.
  static SftpError folder_not_transferred(std::string path) {
    return {SftpErrorKind::FolderNotTransferred, std::move(path)};
  }
  // An upload whose target's folder refused the temporary file, onto something other than a
  // regular file: `kind` says what it is ("a symbolic link", "a named pipe", …).
  static SftpError not_written_in_place(std::string_view path, std::string_view kind) {
    return {SftpErrorKind::NotWrittenInPlace, std::string(path) + " is " + std::string(kind)};
  }
  // An upload onto a link, or a chain of them, whose last names nothing there.
  static SftpError link_to_nothing(std::string_view path, std::string_view named) {
    return {SftpErrorKind::LinkToNothing, std::string(path) + " is a symbolic link to " + std::string(named)};
  }
};

template <class T>
using SftpResult = Result<T, SftpError>;

}  // namespace pelorn::sftp
