#pragma once
// The SSH layer's error: a kind and its detail, shown to the user as "kind: detail".
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelorn::ssh {

// Why a connection ended when libssh gives no reason: a close by either side.
inline constexpr std::string_view kConnectionClosed = "connection closed";

enum class SshErrorKind {
  ConnectionFailed,
  AuthFailed,
  ChannelError,
  SessionNotFound,
  AlreadyDisconnected,
  ServerNotFound,
  Library,
  KeyError,
  Io,
  Crypto,
  // A stored secret the login needs is missing: nothing was sent, and the text says which and why.
  MissingSecret,
  // The key field names a file that holds no private key Pelorn can use; the text says what it
  // holds instead ("key file not found: {path}", a public key, a PuTTY or Dropbear key).
  KeyFile,
  // A failure at the bastion: "Bastion: " and the text the same failure gives on a direct login.
  AtBastion,
  // A failure at the server reached through a bastion: "Target: " and the text the same failure
  // gives on a direct login, or the bastion's account of why it could not reach the server.
  AtTarget,
};

struct SshError {
  SshErrorKind kind;
  std::string detail;

  // "connection failed: {}", "authentication failed: {}", "channel error: {}", "session not found: {}",
  // "session already disconnected", "server not found: {}", "libssh error: {}", "key error: {}",
  // "IO error: {}", "crypto error: {}", "Bastion: {}", "Target: {}"; a missing secret's and a key
  // file's text stand alone.
  std::string text() const;

  static SshError connection_failed(std::string d) { return {SshErrorKind::ConnectionFailed, std::move(d)}; }
  static SshError auth_failed(std::string d) { return {SshErrorKind::AuthFailed, std::move(d)}; }
  static SshError channel(std::string d) { return {SshErrorKind::ChannelError, std::move(d)}; }
  static SshError library(std::string d) { return {SshErrorKind::Library, std::move(d)}; }
  static SshError key(std::string d) { return {SshErrorKind::KeyError, std::move(d)}; }
  static SshError missing_secret(std::string d) { return {SshErrorKind::MissingSecret, std::move(d)}; }
  static SshError key_file(std::string d) { return {SshErrorKind::KeyFile, std::move(d)}; }
  static SshError at_bastion(const SshError& e) { return {SshErrorKind::AtBastion, e.text()}; }
  static SshError at_target(const SshError& e) { return {SshErrorKind::AtTarget, e.text()}; }
};

template <class T>
using SshResult = Result<T, SshError>;

}  // namespace pelorn::ssh
