// The SSH layer's pieces that need no peer: host-key decisions against the known_hosts table, the
// algorithms offered to a known host, error texts, event payloads and the key decoder's verdicts.
#include <gtest/gtest.h>

#include "bridge/json_writer.hpp"
#include "ssh/auth.hpp"
#include "ssh/error.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/status.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace pelorn::ssh {
namespace {

TEST(SshErrorText, CarriesPayloadVerbatimAndNests) {
  EXPECT_EQ(SshError::connection_failed("connection timed out (10s)").text(),
            "connection failed: connection timed out (10s)");
  EXPECT_EQ((SshError{SshErrorKind::AlreadyDisconnected, {}}).text(), "session already disconnected");
  EXPECT_EQ((SshError{SshErrorKind::SessionNotFound, "abc"}).text(), "session not found: abc");
  EXPECT_EQ(SshError::auth_failed("Bastion auth failed: " + SshError::auth_failed("password rejected").text()).text(),
            "authentication failed: Bastion auth failed: authentication failed: password rejected");
}

TEST(SshEvents, PayloadsAreSortedObjectsAndByteArrays) {
  EXPECT_EQ(data_event_name("s1"), "ssh://data/s1");
  EXPECT_EQ(status_event_name("s1"), "ssh://status/s1");
  EXPECT_EQ(status_payload("exited", "exit code: 3"), R"({"message":"exit code: 3","status":"exited"})");
  const std::uint8_t bytes[] = {0, 9, 10, 99, 100, 255};
  EXPECT_EQ(bridge::byte_array_json(bytes), "[0,9,10,99,100,255]");
  EXPECT_EQ(bridge::byte_array_json({}), "[]");
  // Every byte value, in one payload and alone (the last one ends the array in place of a comma).
  std::vector<std::uint8_t> all(256);
  std::string expect = "[";
  for (unsigned v = 0; v < 256; ++v) {
    all[v] = static_cast<std::uint8_t>(v);
    expect += (v ? "," : "") + std::to_string(v);
    EXPECT_EQ(bridge::byte_array_json(std::span<const std::uint8_t>(&all[v], 1)), "[" + std::to_string(v) + "]");
  }
  EXPECT_EQ(bridge::byte_array_json(all), expect + "]");
}

TEST(HostKeyAlgorithms, OfferOnlyRecordedTypes) {
  EXPECT_EQ(hostkey_algorithms_for({}), "");
  EXPECT_EQ(hostkey_algorithms_for({"ssh-ed25519"}), "ssh-ed25519");
  EXPECT_EQ(hostkey_algorithms_for({"ssh-rsa", "ecdsa-sha2-nistp256"}),
            "rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256");
  EXPECT_EQ(hostkey_algorithms_for({"something-unknown"}), "");
}

// The key exchange's failure text as libssh words it, and what it means for a known host.
TEST(HostKeyAlgorithms, AHostWithoutTheRecordedTypesReadsAsAChangedKey) {
  auto kex = [](const std::string& server) {
    return "kex error : no match for method server host key algo: server [" + server + "], client [ssh-ed25519]";
  };
  struct Case {
    const char* label;
    std::vector<std::string> recorded;
    std::string error;
    std::optional<std::string> expect;
  };
  const Case cases[] = {
      {"only other types", {"ssh-ed25519"}, kex("rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256"),
       "host key mismatch: h:22 no longer presents the ssh-ed25519 host key recorded for it (it offers ssh-rsa, "
       "ecdsa-sha2-nistp256); its host key may have been replaced"},
      {"a certificate of another type", {"ssh-ed25519", "ecdsa-sha2-nistp256"},
       kex("rsa-sha2-512-cert-v01@openssh.com"),
       "host key mismatch: h:22 no longer presents the ssh-ed25519 or ecdsa-sha2-nistp256 host key recorded for it "
       "(it offers ssh-rsa); its host key may have been replaced"},
      // The recorded RSA key is still there, with only SHA-1 signatures: not a changed key.
      {"recorded type still offered", {"ssh-rsa"}, kex("ssh-rsa"), std::nullopt},
      {"a certificate of the recorded type", {"ssh-ed25519"}, kex("ssh-ed25519-cert-v01@openssh.com"), std::nullopt},
      {"nothing recorded", {}, kex("ssh-rsa"), std::nullopt},
      {"another failure", {"ssh-ed25519"},
       "kex error : no match for method kex algos: server [diffie-hellman-group1-sha1], client [curve25519-sha256]",
       std::nullopt},
      {"no list", {"ssh-ed25519"}, "kex error : no match for method server host key algo: server [", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(recorded_key_types_gone(c.recorded, c.error, "h", 22), c.expect);
  }
}

TEST(HostKeyCheck, FirstContactRecordsThenMatchesOrRefuses) {
  test::TestDatabase t;
  auto& db = t.db();
  const HostKey key{"ssh-ed25519", "SHA256:aaa"};
  ASSERT_TRUE(check_host_key(db, "example", 22, key).ok());
  auto first = db.query_one("SELECT first_seen, last_seen FROM known_hosts WHERE host = 'example' AND port = 22", {},
                            [](const storage::Row& r) { return std::pair(r.text(0), r.text(1)); });
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->first, first->second);

  ASSERT_TRUE(check_host_key(db, "example", 22, key).ok());
  auto mismatch = check_host_key(db, "example", 22, HostKey{"ssh-ed25519", "SHA256:bbb"});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text().rfind("connection failed: host key mismatch: ", 0), 0u);
  EXPECT_NE(mismatch.error().text().find("example:22"), std::string::npos);

  // Another port, or another key type, is a first contact of its own.
  EXPECT_TRUE(check_host_key(db, "example", 2222, HostKey{"ssh-ed25519", "SHA256:bbb"}).ok());
  EXPECT_TRUE(check_host_key(db, "example", 22, HostKey{"ssh-rsa", "SHA256:ccc"}).ok());
  auto types = recorded_key_types(db, "example", 22);
  ASSERT_TRUE(types.ok());
  EXPECT_EQ(types->size(), 2u);
  auto again = db.query_one("SELECT fingerprint, first_seen FROM known_hosts WHERE host = 'example' AND port = 22 "
                            "AND key_type = 'ssh-ed25519'",
                            {}, [](const storage::Row& r) { return std::pair(r.text(0), r.text(1)); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->first, "SHA256:aaa");
  EXPECT_EQ(again->second, first->first);
}

TEST(PrivateKeyText, PathOrTextAndDecoderVerdicts) {
  test::TempDir dir;
  const std::string key_text = "-----BEGIN OPENSSH PRIVATE KEY-----\nnot-base64\n-----END OPENSSH PRIVATE KEY-----\n";
  {
    std::ofstream(dir / "id") << key_text;
    std::ofstream(dir / "binary") << std::string("\xff\xfe\x00", 3);
  }
  EXPECT_EQ(key_text_from((dir / "id").string()), key_text);
  EXPECT_EQ(key_text_from((dir / "missing").string()), (dir / "missing").string());
  EXPECT_EQ(key_text_from((dir / "binary").string()), (dir / "binary").string());
  EXPECT_EQ(key_text_from(key_text), key_text);

  EXPECT_EQ(decode_private_key("/no/such/file", std::nullopt).error().text(),
            "key error: no private key block found in the key text");
  EXPECT_EQ(decode_private_key(key_text, std::nullopt).error().text(),
            "key error: the private key could not be decoded (corrupt or unsupported format)");
  const std::string encrypted_pem =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
      "-----END RSA PRIVATE KEY-----\n";
  EXPECT_EQ(decode_private_key(encrypted_pem, std::nullopt).error().text(),
            "key error: the private key is encrypted and no passphrase was given");
  EXPECT_EQ(decode_private_key(encrypted_pem, std::string("x")).error().text(),
            "key error: wrong passphrase for the encrypted private key");
}

}  // namespace
}  // namespace pelorn::ssh
