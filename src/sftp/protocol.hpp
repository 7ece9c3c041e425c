#pragma once
// SFTP version 3 packets: building requests and reading replies. Pure byte work, no I/O.
//
// On the wire every packet is a 32-bit length, a type byte and the body; every packet but INIT and
// VERSION carries the request id first in its body. Integers are big-endian; strings are a 32-bit
// length and their bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace pelorn::sftp {

enum class PacketType : std::uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

inline constexpr std::uint32_t kProtocolVersion = 3;

// Open flags.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x00000001;
inline constexpr std::uint32_t kAttrUidGid = 0x00000002;
inline constexpr std::uint32_t kAttrPermissions = 0x00000004;
inline constexpr std::uint32_t kAttrAcModTime = 0x00000008;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

enum class StatusCode : std::uint32_t {
  Ok = 0,
  Eof = 1,
  NoSuchFile = 2,
  PermissionDenied = 3,
  Failure = 4,
  BadMessage = 5,
  NoConnection = 6,
  ConnectionLost = 7,
  OpUnsupported = 8,
};
// "Ok", "Eof", "No such file", … ; codes past 8 read "Unknown status {code}".
std::string status_name(std::uint32_t code);

// OpenSSH's extension that reports the server's limits, and the version text we understand.
inline constexpr std::string_view kLimitsExtension = "limits@openssh.com";
inline constexpr std::string_view kLimitsVersion = "1";
// OpenSSH's rename that replaces an existing target in one step, as rename(2) does (the plain
// RENAME of version 3 refuses an existing target).
inline constexpr std::string_view kPosixRenameExtension = "posix-rename@openssh.com";
inline constexpr std::string_view kPosixRenameVersion = "1";

struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attributes attrs;
};

struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// What the limits extension reports; 0 means "no limit" for each.
struct Limits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
};

struct Status {
  std::uint32_t code = 0;
  std::string message;
};

// A request under construction. The header (length, type, id) is filled in when the client sends
// it, so a request can be built before its id is known; WRITE data can be read straight into it.
class Request {
 public:
  explicit Request(PacketType type);
  PacketType type() const { return type_; }

  Request& u32(std::uint32_t v);
  Request& u64(std::uint64_t v);
  Request& string(std::string_view s);
  Request& attributes(const Attributes& a);
  // Appends a string of `n` bytes left for the caller to fill (see reserved()); nothing may follow it.
  std::span<char> reserve_string(std::size_t n);
  // The bytes of the string reserved last.
  std::span<char> reserved();
  // Shortens the string reserved last to `n` bytes (a short read filled less).
  void shrink_reserved(std::size_t n);

  // The complete packet carrying `id`. INIT has no id and ignores it.
  std::string finish(std::uint32_t id) &&;

 private:
  PacketType type_;
  std::string packet_;
  std::size_t reserved_at_ = 0;
};

Request init_request();
Request open_request(std::string_view path, std::uint32_t flags, const Attributes& attrs);
Request close_request(std::string_view handle);
Request read_request(std::string_view handle, std::uint64_t offset, std::uint32_t length);
// WRITE whose `length` data bytes the caller fills through reserved(), e.g. straight from a file.
Request write_request(std::string_view handle, std::uint64_t offset, std::size_t length);
Request write_request(std::string_view handle, std::uint64_t offset, std::span<const char> data);
Request opendir_request(std::string_view path);
Request readdir_request(std::string_view handle);
Request remove_request(std::string_view path);
Request mkdir_request(std::string_view path, const Attributes& attrs);
Request rmdir_request(std::string_view path);
Request realpath_request(std::string_view path);
Request stat_request(std::string_view path);
// STAT of the path itself: a symbolic link is not followed.
Request lstat_request(std::string_view path);
Request rename_request(std::string_view from, std::string_view to);
// The text of a symbolic link, answered as a NAME of one entry.
Request readlink_request(std::string_view path);
Request posix_rename_request(std::string_view from, std::string_view to);
Request fsetstat_request(std::string_view handle, const Attributes& attrs);
Request limits_request();

// One packet as it came off the stream: its type byte and body, the length prefix removed.
class Packet {
 public:
  Packet() = default;
  Packet(std::unique_ptr<char[]> bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}
  static Packet copy_of(std::string_view bytes);

  std::size_t size() const { return size_; }
  char* data() { return bytes_.get(); }
  std::string_view view() const { return {bytes_.get(), size_}; }
  PacketType type() const { return static_cast<PacketType>(static_cast<std::uint8_t>(bytes_[0])); }
  // The request id; none for VERSION, which has none, and for a packet too short to carry one.
  std::optional<std::uint32_t> id() const;
  // What follows the type byte and the id (for VERSION: the type byte).
  std::string_view body() const;

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Readers of reply bodies (after the id). Failures are the bare description of what is wrong.
Result<Version> parse_version(std::string_view body_after_type);
Result<Status> parse_status(std::string_view body);
Result<std::string> parse_handle(std::string_view body);
// The data bytes, pointing into `body`.
Result<std::string_view> parse_data(std::string_view body);
Result<std::vector<NameEntry>> parse_name(std::string_view body);
Result<Attributes> parse_attrs(std::string_view body);
Result<Limits> parse_limits(std::string_view body);

// Big-endian 32-bit value at `p` (the length prefix of a packet).
std::uint32_t read_u32(const char* p);

}  // namespace pelorn::sftp
