/*
 * Encodes SFTP requests into wire packets and decodes reply bodies. A Request begins with blank
 * header bytes, its chained calls append fields, and finish() fills in length, type and id once
 * the size is known. In the other direction Packet separates id and body, and the parse functions
 * walk the body with a Reader that refuses to run past the end. Integers travel big-endian and
 * strings carry a four-byte length in front, in both directions.
 */
#include "sftp/protocol.hpp"

#include <cstring>

namespace pelorn::sftp {

namespace {

// Length, type and id: what finish() writes in front of the body.
constexpr std::size_t kHeaderBytes = 4 + 1 + 4;
// INIT has no id: its version number follows the type directly.
constexpr std::size_t kInitHeaderBytes = 4 + 1;

// Most significant byte first, whatever the host's order: 258 is written as 00 00 01 02.
void put_u32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Reads a reply body front to back; any overrun is the malformed reply it shows.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // A failed read leaves both the output and the position as they were.
  bool u32(std::uint32_t& out) {
    if (in_.size() < 4) return false;
    out = read_u32(in_.data());
    in_.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& out) {
    std::uint32_t hi = 0, lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    out = (std::uint64_t(hi) << 32) | lo;
    return true;
  }
  // The view points into the reply's bytes, so nothing is copied and it must not outlive them. The
  // announced length is checked against what remains before it is used: a length of 10 with 6
  // bytes left fails.
  bool string(std::string_view& out) {
    std::uint32_t n = 0;
    if (!u32(n) || in_.size() < n) return false;
    out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // The flags word says which fields follow, and they come in the fixed order of the tests below;
  // a field whose flag is clear takes no bytes. On failure the attributes may be partly filled, so
  // callers drop them.
  bool attributes(Attributes& a) {
    std::uint32_t flags = 0;
    if (!u32(flags)) return false;
    if (flags & kAttrSize) {
      std::uint64_t v = 0;
      if (!u64(v)) return false;
      a.size = v;
    }
    if (flags & kAttrUidGid) {
      std::uint32_t uid = 0, gid = 0;
      if (!u32(uid) || !u32(gid)) return false;
      a.uid = uid;
      a.gid = gid;
    }
    if (flags & kAttrPermissions) {
      std::uint32_t v = 0;
      if (!u32(v)) return false;
      a.permissions = v;
    }
    if (flags & kAttrAcModTime) {
      std::uint32_t at = 0, mt = 0;
      if (!u32(at) || !u32(mt)) return false;
      a.atime = at;
      a.mtime = mt;
    }
    if (flags & kAttrExtended) {
      std::uint32_t count = 0;
      if (!u32(count)) return false;
      // The pairs are not kept but must be stepped over, since in a NAME reply the next entry
      // starts right behind them. A count larger than the data ends at the first string that does
      // not fit.
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view type, data;
        if (!string(type) || !string(data)) return false;
      }
    }
    return true;
  }
  bool empty() const { return in_.empty(); }

 private:
  std::string_view in_;
};

constexpr const char* kMalformed = "malformed reply";

}  // namespace

std::uint32_t read_u32(const char* p) {
  // Through plain char, a byte of 0x80 or more could be sign-extended and spoil the higher bits.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

std::string status_name(std::uint32_t code) {
  static constexpr const char* kNames[] = {"Ok",          "Eof",           "No such file",
                                           "Permission denied", "Failure", "Bad message",
                                           "No connection", "Connection lost", "Operation unsupported"};
  // Codes 0 to 8 have names here; 9 gives "Unknown status 9".
  if (code < std::size(kNames)) return kNames[code];
  return "Unknown status " + std::to_string(code);
}

// ---- requests --------------------------------------------------------------------------------

Request::Request(PacketType type) : type_(type) {
  // The blank bytes hold the header's place, so finish() can write it without shifting the body.
  packet_.assign(type == PacketType::Init ? kInitHeaderBytes : kHeaderBytes, '\0');
}

Request& Request::u32(std::uint32_t v) {
  char b[4];
  put_u32(b, v);
  packet_.append(b, 4);
  return *this;
}

Request& Request::u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }

Request& Request::string(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  packet_.append(s);
  return *this;
}

Request& Request::attributes(const Attributes& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  // One flag covers both ids, and another covers both times, so a lone half is not sent. The flags
  // word has to be complete before any field is written.
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  u32(flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

// Writes the length, then makes room for n bytes the caller fills in place. Appending afterwards
// may move the buffer and invalidate the span; it would also count as reserved, because reserved()
// runs to the packet's end.
std::span<char> Request::reserve_string(std::size_t n) {
  u32(static_cast<std::uint32_t>(n));
  reserved_at_ = packet_.size();
  packet_.resize(packet_.size() + n);
  return {packet_.data() + reserved_at_, n};
}

std::span<char> Request::reserved() { return {packet_.data() + reserved_at_, packet_.size() - reserved_at_}; }

// For data that came out shorter than the room made for it. The length sits in the four bytes
// before the data: after reserving 1000 and reading 300, it is rewritten to 300 and the tail cut
// off. The reserved string must be the last field, or the cut would take what follows it.
void Request::shrink_reserved(std::size_t n) {
  put_u32(packet_.data() + reserved_at_ - 4, static_cast<std::uint32_t>(n));
  packet_.resize(reserved_at_ + n);
}

std::string Request::finish(std::uint32_t id) && {
  // The length does not count its own four bytes: a READDIR with a 4-byte handle is 9 + 4 + 4 = 17
  // bytes and announces 13.
  put_u32(packet_.data(), static_cast<std::uint32_t>(packet_.size() - 4));
  packet_[4] = static_cast<char>(type_);
  if (type_ != PacketType::Init) put_u32(packet_.data() + 5, id);
  return std::move(packet_);
}

// The chained calls return an lvalue reference, so without std::move the returned Request would
// not be moved out of the temporary.
Request init_request() { return std::move(Request(PacketType::Init).u32(kProtocolVersion)); }

Request open_request(std::string_view path, std::uint32_t flags, const Attributes& attrs) {
  return std::move(Request(PacketType::Open).string(path).u32(flags).attributes(attrs));
}
Request close_request(std::string_view handle) { return std::move(Request(PacketType::Close).string(handle)); }
Request read_request(std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  return std::move(Request(PacketType::Read).string(handle).u64(offset).u32(length));
}
// Leaves the data bytes for the caller to fill through reserved(), which spares a copy when they
// are read straight into the packet.
Request write_request(std::string_view handle, std::uint64_t offset, std::size_t length) {
  Request r(PacketType::Write);
  r.string(handle).u64(offset).reserve_string(length);
  return r;
}
Request write_request(std::string_view handle, std::uint64_t offset, std::span<const char> data) {
  Request r = write_request(handle, offset, data.size());
  if (!data.empty()) std::memcpy(r.reserved().data(), data.data(), data.size());
  return r;
}
Request opendir_request(std::string_view path) { return std::move(Request(PacketType::Opendir).string(path)); }
Request readdir_request(std::string_view handle) { return std::move(Request(PacketType::Readdir).string(handle)); }
Request remove_request(std::string_view path) { return std::move(Request(PacketType::Remove).string(path)); }
Request mkdir_request(std::string_view path, const Attributes& attrs) {
  return std::move(Request(PacketType::Mkdir).string(path).attributes(attrs));
}
Request rmdir_request(std::string_view path) { return std::move(Request(PacketType::Rmdir).string(path)); }
Request realpath_request(std::string_view path) { return std::move(Request(PacketType::Realpath).string(path)); }
Request stat_request(std::string_view path) { return std::move(Request(PacketType::Stat).string(path)); }
Request lstat_request(std::string_view path) { return std::move(Request(PacketType::Lstat).string(path)); }
Request readlink_request(std::string_view path) { return std::move(Request(PacketType::Readlink).string(path)); }
Request rename_request(std::string_view from, std::string_view to) {
  return std::move(Request(PacketType::Rename).string(from).string(to));
}
Request posix_rename_request(std::string_view from, std::string_view to) {
  // An extended request names its extension first; the fields after it are that extension's own.
  return std::move(Request(PacketType::Extended).string(kPosixRenameExtension).string(from).string(to));
}
Request fsetstat_request(std::string_view handle, const Attributes& attrs) {
  return std::move(Request(PacketType::Fsetstat).string(handle).attributes(attrs));
}
Request limits_request() { return std::move(Request(PacketType::Extended).string(kLimitsExtension)); }

// ---- replies ---------------------------------------------------------------------------------

Packet Packet::copy_of(std::string_view bytes) {
  auto data = std::make_unique_for_overwrite<char[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  return Packet(std::move(data), bytes.size());
}

std::optional<std::uint32_t> Packet::id() const {
  // A packet here starts at its type byte, the length prefix already gone, so the id takes bytes 1
  // to 4. VERSION carries its version number there instead.
  if (size_ < 5 || type() == PacketType::Version) return std::nullopt;
  return read_u32(bytes_.get() + 1);
}

std::string_view Packet::body() const {
  const std::size_t skip = type() == PacketType::Version ? 1 : 5;
  if (size_ < skip) return {};
  return view().substr(skip);
}

Result<Version> parse_version(std::string_view body) {
  Reader r(body);
  Version v;
  if (!r.u32(v.version)) return fail(kMalformed);
  // Extension pairs have no count in front: they run to the end of the body, so a leftover
  // fragment makes the whole reply malformed.
  while (!r.empty()) {
    std::string_view name, data;
    if (!r.string(name) || !r.string(data)) return fail(kMalformed);
    v.extensions.emplace_back(std::string(name), std::string(data));
  }
  return v;
}

Result<Status> parse_status(std::string_view body) {
  Reader r(body);
  Status s;
  if (!r.u32(s.code)) return fail(kMalformed);
  // SFTP version 3 servers may leave out the message and language tag.
  std::string_view message;
  if (r.string(message)) s.message = std::string(message);
  return s;
}

Result<std::string> parse_handle(std::string_view body) {
  Reader r(body);
  std::string_view handle;
  if (!r.string(handle)) return fail(kMalformed);
  return std::string(handle);
}

// Returns a view into the reply, not a copy; the packet must stay alive while the data is used.
Result<std::string_view> parse_data(std::string_view body) {
  Reader r(body);
  std::string_view data;
  if (!r.string(data)) return fail(kMalformed);
  return data;
}

Result<std::vector<NameEntry>> parse_name(std::string_view body) {
  Reader r(body);
  std::uint32_t count = 0;
  if (!r.u32(count)) return fail(kMalformed);
  std::vector<NameEntry> out;
  // Each entry takes at least 12 bytes: a hostile count must not reserve gigabytes.
  out.reserve(std::min<std::size_t>(count, body.size() / 12));
  // The count must be met in full: if it says 3 and the bytes end after 2 entries, the reply fails
  // and those 2 are dropped.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view filename, longname;
    NameEntry e;
    if (!r.string(filename) || !r.string(longname) || !r.attributes(e.attrs)) return fail(kMalformed);
    e.filename = std::string(filename);
    e.longname = std::string(longname);
    out.push_back(std::move(e));
  }
  return out;
}

Result<Attributes> parse_attrs(std::string_view body) {
  Reader r(body);
  Attributes a;
  if (!r.attributes(a)) return fail(kMalformed);
  return a;
}

Result<Limits> parse_limits(std::string_view body) {
  Reader r(body);
  Limits l;
  // Four 64-bit numbers, 32 bytes in this order; a shorter body fails and bytes beyond them are
  // ignored.
  if (!r.u64(l.max_packet_length) || !r.u64(l.max_read_length) || !r.u64(l.max_write_length) ||
      !r.u64(l.max_open_handles))
    return fail(kMalformed);
  return l;
}

}  // namespace pelorn::sftp
