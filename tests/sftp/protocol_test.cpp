// SFTP version 3 packets byte for byte, and the texts of protocol failures.
#include <gtest/gtest.h>

#include <string>

#include "sftp/error.hpp"
#include "sftp/protocol.hpp"
#include "support/sftp_standin.hpp"

namespace pelorn::sftp {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Attributes mode_only(std::uint32_t mode) {
  Attributes a;
  a.permissions = mode;
  return a;
}

struct RequestCase {
  const char* label;
  Request request;
  const char* bytes;  // hex of the whole packet sent under id 7
};

TEST(SftpPackets, RequestsAreEncodedByteForByte) {
  const std::string h = "H1";
  Attributes all;
  all.size = 0x100000000ULL;
  all.uid = 1000;
  all.gid = 100;
  all.permissions = 0100644;
  all.atime = 1;
  all.mtime = 2;
  RequestCase cases[] = {
      {"init carries the version, no id", init_request(), "000000050100000003"},
      {"open for writing with empty attributes", open_request("/a", kOpenWrite | kOpenCreate | kOpenTruncate, {}),
       "00000013" "03" "00000007" "000000022f61" "0000001a" "00000000"},
      {"open with permissions", open_request("/a", kOpenRead, mode_only(0600)),
       "00000017" "03" "00000007" "000000022f61" "00000001" "00000004" "00000180"},
      {"every attribute", mkdir_request("d", all),
       "0000002a" "0e" "00000007" "0000000164" "0000000f" "0000000100000000" "000003e8" "00000064" "000081a4"
       "00000001" "00000002"},
      {"close", close_request(h), "0000000b" "04" "00000007" "000000024831"},
      {"read above 4 GiB", read_request(h, 0x123456789ULL, 261120),
       "00000017" "05" "00000007" "000000024831" "0000000123456789" "0003fc00"},
      {"write above 4 GiB", write_request(h, 0x100000001ULL, std::span<const char>("xyz", 3)),
       "0000001a" "06" "00000007" "000000024831" "0000000100000001" "00000003" "78797a"},
      {"opendir", opendir_request("/"), "0000000a" "0b" "00000007" "000000012f"},
      {"readdir", readdir_request(h), "0000000b" "0c" "00000007" "000000024831"},
      {"remove", remove_request("f"), "0000000a" "0d" "00000007" "0000000166"},
      {"rmdir", rmdir_request("d"), "0000000a" "0f" "00000007" "0000000164"},
      {"realpath", realpath_request("."), "0000000a" "10" "00000007" "000000012e"},
      {"stat", stat_request("f"), "0000000a" "11" "00000007" "0000000166"},
      {"lstat", lstat_request("f"), "0000000a" "07" "00000007" "0000000166"},
      {"rename without flags", rename_request("a", "b"), "0000000f" "12" "00000007" "0000000161" "0000000162"},
      {"limits extension", limits_request(),
       "0000001b" "c8" "00000007" "00000012" "6c696d697473406f70656e7373682e636f6d"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hex(std::move(c.request).finish(7)), c.bytes);
  }
}

TEST(SftpPackets, WriteDataCanBeFilledInPlaceAndShortened) {
  Request w = write_request("H", 5, 4);
  std::span<char> data = w.reserved();
  ASSERT_EQ(data.size(), 4u);
  data[0] = 'a';
  data[1] = 'b';
  w.shrink_reserved(2);
  EXPECT_EQ(hex(std::move(w).finish(1)), "00000018" "06" "00000001" "0000000148" "0000000000000005" "00000002" "6162");
}

// Replies as a server sends them: the parsers read the fields the protocol defines.
TEST(SftpPackets, RepliesAreParsed) {
  auto body_of = [](const std::string& packet) { return Packet::copy_of(std::string_view(packet).substr(4)); };

  Packet status = body_of(test::status_reply(9, StatusCode::NoSuchFile, "gone"));
  EXPECT_EQ(status.type(), PacketType::Status);
  EXPECT_EQ(status.id(), 9u);
  auto s = parse_status(status.body());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->code, 2u);
  EXPECT_EQ(s->message, "gone");
  // Version 3 servers may leave out the message.
  EXPECT_EQ(parse_status(std::string("\0\0\0\1", 4))->message, "");

  Packet data = body_of(test::data_reply(1, std::string("a\0b", 3)));
  EXPECT_EQ(*parse_data(data.body()), std::string_view("a\0b", 3));

  Attributes a;
  a.size = 0x200000000ULL;
  a.uid = 7;
  a.gid = 8;
  a.permissions = 0120777;
  a.mtime = 1700000000;
  Packet name = body_of(test::name_reply(2, {{"x", "lrwxrwxrwx x", a}, {"y", "y", {}}}));
  auto entries = parse_name(name.body());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].filename, "x");
  EXPECT_EQ((*entries)[0].attrs.size, 0x200000000ULL);
  EXPECT_EQ((*entries)[0].attrs.uid, 7u);
  EXPECT_EQ((*entries)[0].attrs.gid, 8u);
  EXPECT_EQ((*entries)[0].attrs.permissions, 0120777u);
  EXPECT_EQ((*entries)[0].attrs.mtime, 1700000000u);
  EXPECT_FALSE((*entries)[1].attrs.size || (*entries)[1].attrs.permissions || (*entries)[1].attrs.mtime);

  // Extended attributes are skipped over, not misread as the next entry.
  std::string extended = test::ReplyBuilder(PacketType::Attrs, 3)
                             .u32(kAttrSize | kAttrExtended)
                             .u64(5)
                             .u32(1)
                             .string("k")
                             .string("v")
                             .packet();
  auto parsed = parse_attrs(body_of(extended).body());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->size, 5u);

  Packet version = body_of(test::ReplyBuilder(PacketType::Version, std::nullopt)
                               .u32(3)
                               .string("limits@openssh.com")
                               .string("1")
                               .packet());
  EXPECT_EQ(version.id(), std::nullopt);
  auto v = parse_version(version.body());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 3u);
  ASSERT_EQ(v->extensions.size(), 1u);
  EXPECT_EQ(v->extensions[0].first, "limits@openssh.com");

  // Truncated replies are malformed, never read past their end.
  using namespace std::literals;
  for (std::string_view t : {""sv, "\0\0"sv, "\0\0\0\5abc"sv}) EXPECT_FALSE(parse_data(t).ok()) << hex(t);
  EXPECT_FALSE(parse_name(std::string("\xff\xff\xff\xff", 4)).ok()) << "a count beyond the body";
  EXPECT_FALSE(parse_limits(std::string(31, '\0')).ok());
}

TEST(SftpErrors, TextsAreTheUsersOwn) {
  struct Case {
    ProtocolError error;
    const char* text;
  };
  const Case cases[] = {
      {ProtocolError::from_status(0, "x"), "Ok: x"},
      {ProtocolError::from_status(1, "End of file"), "Eof: End of file"},
      {ProtocolError::from_status(2, "No such file"), "No such file: No such file"},
      {ProtocolError::from_status(3, "Permission denied"), "Permission denied: Permission denied"},
      {ProtocolError::from_status(4, "Failure"), "Failure: Failure"},
      {ProtocolError::from_status(5, "m"), "Bad message: m"},
      {ProtocolError::from_status(6, "m"), "No connection: m"},
      {ProtocolError::from_status(7, "m"), "Connection lost: m"},
      {ProtocolError::from_status(8, "m"), "Operation unsupported: m"},
      {ProtocolError::from_status(99, "m"), "Unknown status 99: m"},
      {ProtocolError::io("Socket error: disconnected"), "I/O: Socket error: disconnected"},
      {ProtocolError::timeout(), "Timeout"},
      {ProtocolError::limit_exceeded("Handle limit reached"), "Limit exceeded: Handle limit reached"},
      {ProtocolError::unexpected_packet(), "Unexpected packet"},
      {ProtocolError::session_closed(), "session closed"},
      {ProtocolError::recv_none(), "recv none message"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text, c.text);
    EXPECT_EQ(SftpError::protocol(c.error).text(), std::string("SFTP error: ") + c.text);
  }
  EXPECT_EQ(SftpError::session_not_found("s1").text(), "SFTP session not found: s1");
  EXPECT_EQ(SftpError::ssh_session_not_found("s1").text(), "SSH session not found: s1");
  EXPECT_EQ(SftpError::channel("channel error: refused").text(), "channel error: channel error: refused");
  EXPECT_EQ(SftpError::os(ENOENT).text(), "IO error: No such file or directory (os error 2)");
  EXPECT_TRUE(is_eof(ProtocolError::from_status(1, "")));
  EXPECT_FALSE(is_eof(ProtocolError::from_status(4, "")));
}

}  // namespace
}  // namespace pelorn::sftp
