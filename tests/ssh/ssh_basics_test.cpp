// The SSH layer's pieces that need no peer: host-key decisions against the known_hosts table, the
// algorithms offered to a known host, error texts, event payloads, what a key field names and the
// key decoder's verdicts.
#include <gtest/gtest.h>

#include "bridge/json_writer.hpp"
#include "ssh/error.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/key_file.hpp"
#include "ssh/private_key.hpp"
#include "ssh/status.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelorn::ssh {
namespace {

namespace fs = std::filesystem;

TEST(SshErrorText, CarriesPayloadVerbatimAndNests) {
  EXPECT_EQ(SshError::connection_failed("connection timed out (10s)").text(),
            "connection failed: connection timed out (10s)");
  EXPECT_EQ((SshError{SshErrorKind::AlreadyDisconnected, {}}).text(), "session already disconnected");
  EXPECT_EQ((SshError{SshErrorKind::SessionNotFound, "abc"}).text(), "session not found: abc");
  // A bastion's failure reads as the direct login's, behind one prefix.
  EXPECT_EQ(SshError::at_bastion(SshError::auth_failed("password rejected")).text(),
            "Bastion: authentication failed: password rejected");
  EXPECT_EQ(SshError::at_bastion(SshError::key_file("key file not found: /k")).text(),
            "Bastion: key file not found: /k");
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

// Sealed keys whose clear headers ask for more key derivation than any key generator writes, made
// by key generators and then given their counts: ssh-keygen -t ed25519 -a 16, set to 2^31 bcrypt
// rounds; openssl pkcs8 -topk8 of an Ed25519 key with -iter 8388608, set to 2^31 - 1 PBKDF2
// iterations; with -scrypt -scrypt_p 128, set to p = 32767; with -v1 PBE-SHA1-3DES -iter 65536,
// set to 8388607. The passphrase of each is "pw"; opening any takes hours.
constexpr const char* kHugeBcryptRounds =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABDTkOE2hW\n"
    "bLvMbe1YsqbqPjgAAAAAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIGZvY/7IbkusMrAZ\n"
    "oPGUFDlJPhqMNIklabgcrYpi9cywAAAAkBgOlOLdCSXqh6nXUwaC4TBCJUrb34hsiZf6D0\n"
    "M9pwQ34EaHC8tU37XTwIHWqveOsZ2PaItKDi9hQENa1S14TpwhgdEDSesltz2/sySeADsY\n"
    "DYDf+/Hd8Fm1ZzkbfRvQ3q6KpH8MjjJ6O/z3t4KZJmviIh7+Eux5E1M0bc12HMVz2QlHCu\n"
    "ytuQQwj2EAOtZ9ZQ==\n"
    "-----END OPENSSH PRIVATE KEY-----\n";
constexpr const char* kHugePbkdf2Iterations =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIGdMFkGCSqGSIb3DQEFDTBMMCsGCSqGSIb3DQEFDDAeBAgyQ3l+UbilBAIEf///\n"
    "/zAMBggqhkiG9w0CCQUAMB0GCWCGSAFlAwQBKgQQZ5gXD503kw554ZhNddnktwRA\n"
    "AnvMZwaDA0uPoW+ivBUpnpV3gg6p77PpbvYyObUOMZwzlkSh/Siy1XMuugKJiHA6\n"
    "TbDhnnf1JV5frthlkXDHWA==\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";
constexpr const char* kHugeScryptWork =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIGUMFAGCSqGSIb3DQEFDTBDMCIGCSsGAQQB2kcECzAVBAhcT0aUirocOQICQAAC\n"
    "AQgCAn//MB0GCWCGSAFlAwQBKgQQepCoNAv6+vJxNmj/jP7pZwRAd50Hirovjj85\n"
    "/YiW+tHCQ5wSpc0IcX2AUtU1cDAU/BqGlbCgquUB1BBZUUOf3m8Xonq+y9PbbVD7\n"
    "ErH1J5tV0g==\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";
constexpr const char* kHugePkcs12Iterations =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MFkwHQYKKoZIhvcNAQwBAzAPBAie4SgJeM+88wIDf///BDgPXS95jNxbrWqWgVVA\n"
    "x83dwzoFtWcBT3IZrun739zjuCwgep+uvfKTuFBeKYZiQv3Fsg6sq3Ywcg==\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";

TEST(PrivateKeyText, DecoderVerdicts) {
  const std::string encrypted_pem =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
      "-----END RSA PRIVATE KEY-----\n";
  const auto iterations = [](const std::string& count) {
    return "key error: the private key asks for " + count +
           " key-derivation iterations to be opened, more than the 2000000 Pelorn runs (OpenSSL writes 2048 unless "
           "told more with -iter)";
  };
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> passphrase;
    std::string expect;
  };
  const Case cases[] = {
      {"a path", "/no/such/file", {}, "key error: no private key block found in the key text"},
      {"a body that is no key", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot-base64\n-----END OPENSSH PRIVATE KEY-----\n",
       {}, "key error: the private key could not be decoded (corrupt or unsupported format)"},
      {"encrypted, no passphrase", encrypted_pem, {},
       "key error: the private key is encrypted and no passphrase was given"},
      {"encrypted, wrong passphrase", encrypted_pem, "x", "key error: wrong passphrase for the encrypted private key"},
      // Refused before a round is run, with the passphrase or without one.
      {"2^31 bcrypt rounds", kHugeBcryptRounds, "pw",
       "key error: the private key asks for 2147483648 bcrypt rounds to be opened, more than the 512 Pelorn runs "
       "(ssh-keygen writes 16 unless told more with -a)"},
      {"2^31 bcrypt rounds, no passphrase", kHugeBcryptRounds, {},
       "key error: the private key asks for 2147483648 bcrypt rounds to be opened, more than the 512 Pelorn runs "
       "(ssh-keygen writes 16 unless told more with -a)"},
      {"2^31 - 1 PBKDF2 iterations", kHugePbkdf2Iterations, "pw", iterations("2147483647")},
      {"PKCS#12 iterations", kHugePkcs12Iterations, "pw", iterations("8388607")},
      {"scrypt with p = 32767", kHugeScryptWork, "pw",
       "key error: the private key asks for scrypt work of 16384·8·32767 (N·r·p) to be opened, more than the 4194304 "
       "Pelorn runs (OpenSSL writes 16384·8·1 unless told otherwise)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto key = decode_private_key(c.text, c.passphrase);
    EXPECT_EQ(key ? std::string("decoded") : key.error().text(), c.expect);
  }
}

// The key field is key text (typed, pasted, or a picked file's text) or a path: the key text, the
// file's key text, or what the field or the file holds instead of a private key the decoder reads.
TEST(PrivateKeyText, KeyFieldsSayWhatTheyHold) {
  test::TempDir home;
  test::EnvOverride home_env("HOME", home.path().string());
  const std::string h = home.path().string();
  const std::string key_text = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string public_line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE6g me@host\n";
  const std::string other_public_line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOther\n";
  const std::string rsa_certificate =
      "ssh-rsa-cert-v01@openssh.com AAAAHHNzaC1yc2EtY2VydC12MDFAb3BlbnNzaC5jb20 me@host\n";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string putty_v3 =
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: eddsa-key\nPublic-Lines: 2\n"
      "AAAAC3NzaC1lZDI1NTE5AAAAIE6g\nAAAA\nPrivate-Lines: 1\nAAAAIA==\nPrivate-MAC: 00ff\n";
  const std::string putty_v2 = "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: aes256-cbc\nComment: rsa-key\n";
  const std::string putty_dsa = "PuTTY-User-Key-File-2: ssh-dss\nEncryption: none\nComment: dsa-key\n";
  // Dropbear's own file: the type name and the key's bytes, each as an SSH string.
  std::string dropbear("\0\0\0\x0bssh-ed25519\0\0\0\x40", 19);
  dropbear.append(64, '\x2a');
  std::string dropbear_dsa("\0\0\0\x07ssh-dss\0\0\0\x40", 15);
  dropbear_dsa.append(64, '\x2a');
  // A binary key that a text field took in before: its bytes replaced, no longer the key.
  const std::string mangled = "\xEF\xBF\xBD\xEF\xBF\xBD\x0bssh-ed25519\xEF\xBF\xBD@**";
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "My Keys");
  fs::create_directories(home / "folder");
  fs::create_directories(home / "keys");
  const std::map<std::string, std::string> files = {
      {".ssh/id_ed25519", key_text},
      {".ssh/id_ed25519.pub", public_line},
      {"copy.pub", public_line},
      {"lonely.pub", other_public_line},
      {"export.pub", "---- BEGIN SSH2 PUBLIC KEY ----\nComment: x\nAAAAB3Nza\n---- END SSH2 PUBLIC KEY ----\n"},
      {"server.ppk", putty_v3},
      {"My Keys/old.ppk", putty_v2},
      {"taken.ppk", putty_v3},
      {"taken", key_text},
      {"dsa.ppk", putty_dsa},
      {"id_dropbear", dropbear},
      {"id_dropbear_dss", dropbear_dsa},
      {"notes.txt", "not a key\n"},
      {"keys/id_rsa", key_text},
      {"keys/id_rsa-cert.pub", rsa_certificate},
      {"saved-by-an-editor.pub", bom + other_public_line},
      {"binary", std::string("\xff\xfe\x00", 3)},
  };
  for (const auto& [name, content] : files) std::ofstream(home / name, std::ios::binary) << content;

  const std::string dsa =
      "key error: the key is a DSA key (ssh-dss), which Pelorn does not offer; use an Ed25519, ECDSA or RSA key";
  const std::string kept_public_key =
      "key error: the key field holds a public key (ssh-ed25519, me@host); its private key is the file beside the "
      "same public key in ~/.ssh: " + h + "/.ssh/id_ed25519";
  const std::string putty_v3_text =
      "key error: the key field holds a PuTTY key (.ppk version 3), which Pelorn does not read; convert its file to "
      "the OpenSSH form with: puttygen KEY.ppk -O private-openssh -o KEY (KEY.ppk being that file) and choose the "
      "converted file";
  const std::string long_path = h + "/" + std::string(5000, 'p');
  struct Case {
    const char* label;
    std::string field;
    std::string expect;  // the key text, or the error's text
  };
  const Case cases[] = {
      {"a file's key text", h + "/.ssh/id_ed25519", key_text},
      {"~/ is the home folder", "~/.ssh/id_ed25519", key_text},
      {"a typed path with the line feed of Enter", "~/.ssh/id_ed25519\n", key_text},
      {"a path with spaces around it", "  " + h + "/.ssh/id_ed25519 \t", key_text},
      {"pasted key text", key_text, key_text},
      {"missing file", h + "/absent", "key file not found: " + h + "/absent"},
      {"missing under ~/, typed with a space before", " ~/.ssh/id_rsa\n", "key file not found: " + h + "/.ssh/id_rsa"},
      {"a folder", h + "/folder", "key file cannot be read: " + h + "/folder: Is a directory (os error 21)"},
      // Public keys, in a file or as text, say where their private key is or would be.
      {"public key beside its private key", "~/.ssh/id_ed25519.pub",
       "key file is a public key: " + h + "/.ssh/id_ed25519.pub; its private key is the file beside it: " + h +
           "/.ssh/id_ed25519"},
      {"a copy of a public key kept in ~/.ssh", h + "/copy.pub",
       "key file is a public key: " + h + "/copy.pub; its private key is the file beside the same public key in "
       "~/.ssh: " + h + "/.ssh/id_ed25519"},
      {"public key alone", h + "/lonely.pub",
       "key file is a public key: " + h + "/lonely.pub; a login needs its private key, and none lies beside it"},
      {"exported public key", h + "/export.pub",
       "key file is a public key: " + h + "/export.pub; a login needs its private key, and none lies beside it"},
      {"a pasted public key line kept in ~/.ssh", public_line, kept_public_key},
      {"a pasted public key line of another key", other_public_line,
       "key error: the key field holds a public key (ssh-ed25519); a login needs its private key, the file of the "
       "same name without .pub beside the public key's own file (~/.ssh/id_ed25519 unless ssh-keygen was told "
       "another name)"},
      // PuTTY and Dropbear keys give the command that converts them, with the file where it is known.
      {"PuTTY v3", h + "/server.ppk",
       "key file is a PuTTY key (.ppk version 3): " + h + "/server.ppk; convert it to the OpenSSH form with: puttygen " +
           h + "/server.ppk -O private-openssh -o " + h + "/server"},
      {"PuTTY v2 under a name with a space", h + "/My Keys/old.ppk",
       "key file is a PuTTY key (.ppk version 2): " + h + "/My Keys/old.ppk; convert it to the OpenSSH form with: "
       "puttygen '" + h + "/My Keys/old.ppk' -O private-openssh -o '" + h + "/My Keys/old'"},
      {"PuTTY key whose plain name is taken", h + "/taken.ppk",
       "key file is a PuTTY key (.ppk version 3): " + h + "/taken.ppk; convert it to the OpenSSH form with: puttygen " +
           h + "/taken.ppk -O private-openssh -o " + h + "/taken-openssh"},
      {"PuTTY text in the field", putty_v3, putty_v3_text},
      {"Dropbear", "~/id_dropbear",
       "key file is a Dropbear key (ssh-ed25519): " + h + "/id_dropbear; convert it to the OpenSSH form with: "
       "dropbearconvert dropbear openssh " + h + "/id_dropbear " + h + "/id_dropbear-openssh"},
      {"a Dropbear key's bytes in the field", dropbear,
       "key error: the key field holds a Dropbear key (ssh-ed25519), which Pelorn does not read; convert its file to "
       "the OpenSSH form with: dropbearconvert dropbear openssh KEY KEY-openssh (KEY being that file) and choose the "
       "converted file"},
      // DSA in any form: refused, never sent to a conversion whose result would be refused too.
      {"a PuTTY DSA key", h + "/dsa.ppk", dsa},
      {"a PuTTY DSA key's text", putty_dsa, dsa},
      {"a Dropbear DSA key", h + "/id_dropbear_dss", dsa},
      {"a Dropbear DSA key's bytes", dropbear_dsa, dsa},
      {"a DSA public key line", "ssh-dss AAAAB3NzaC1kc3MAAACBAP me@host", dsa},
      {"an exported public key pasted",
       "---- BEGIN SSH2 PUBLIC KEY ----\nComment: x\nAAAAB3Nza\n---- END SSH2 PUBLIC KEY ----\n",
       "key error: the key field holds an exported public key; a login needs its private key, the file of the same "
       "name without .pub beside the public key's own file"},
      {"a binary key taken in as text", mangled,
       "key error: the key field holds bytes that are no key text (a binary key file read as text is no longer the "
       "key); choose the key file again so that its path is kept"},
      {"text without a key", h + "/notes.txt", "key file holds no private key: " + h + "/notes.txt"},
      {"bytes without a key", h + "/binary", "key file holds no private key: " + h + "/binary"},
      // A certificate belongs to the private key of its name without -cert.pub, of its own type.
      {"a certificate beside its private key", h + "/keys/id_rsa-cert.pub",
       "key file is a certificate, which Pelorn does not log in with: " + h + "/keys/id_rsa-cert.pub; its private key "
       "is the file beside it: " + h + "/keys/id_rsa"},
      {"a pasted certificate", rsa_certificate,
       "key error: the key field holds a certificate (ssh-rsa-cert-v01@openssh.com, me@host), which Pelorn does not "
       "log in with; a login needs its private key, the file of the same name without -cert.pub beside the "
       "certificate's own file (~/.ssh/id_rsa unless ssh-keygen was told another name)"},
      // A byte-order mark, and the blank lines of a paste, come before the key in any of its forms.
      {"a public key file an editor saved with a byte-order mark", h + "/saved-by-an-editor.pub",
       "key file is a public key: " + h + "/saved-by-an-editor.pub; a login needs its private key, and none lies "
       "beside it"},
      {"a public key line after a byte-order mark", bom + public_line, kept_public_key},
      {"PuTTY text after a byte-order mark and a blank line", bom + "\n  " + putty_v3, putty_v3_text},
      {"an authorized_keys line", R"(restrict,command="echo \"a, b\"",from="10.0.0.1" )" + public_line,
       "key error: the key field holds an authorized_keys line, a public key (ssh-ed25519, me@host) after its "
       "options; its private key is the file beside the same public key in ~/.ssh: " + h + "/.ssh/id_ed25519"},
      // What a text quotes of the field is cut short, and the field holds no more than a key file.
      {"a public key with a long comment", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOther " + std::string(64 << 10, 'c'),
       "key error: the key field holds a public key (ssh-ed25519, " + std::string(256, 'c') + "…); a login needs its "
       "private key, the file of the same name without .pub beside the public key's own file (~/.ssh/id_ed25519 "
       "unless ssh-keygen was told another name)"},
      {"a PuTTY header with a long version", "PuTTY-User-Key-File-" + std::string(64 << 10, '3') + ": ssh-ed25519\n",
       "key error: the key field holds a PuTTY key (.ppk version " + std::string(256, '3') +
           "…), which Pelorn does not read; convert its file to the OpenSSH form with: puttygen KEY.ppk -O "
           "private-openssh -o KEY (KEY.ppk being that file) and choose the converted file"},
      {"a long path that names nothing", long_path,
       "key file cannot be read: " + long_path.substr(0, 256) + "…: File name too long (os error 36)"},
      {"key text longer than a key file", key_text + std::string(1 << 20, 'A'),
       "key error: the key field holds " + std::to_string(key_text.size() + (1 << 20)) + " bytes, and Pelorn takes at "
       "most 1048576 of key text, as of a key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto text = key_text_from(c.field);
    EXPECT_EQ(text ? *text : text.error().text(), c.expect);
  }
}

// What the picker puts into the key field: a file's text, or nothing (the field keeps its path).
TEST(PrivateKeyText, APickedFileIsTakenAsTextOnlyWhenItIsText) {
  test::TempDir dir;
  std::string dropbear("\0\0\0\x0bssh-ed25519\0\0\0\x40", 19);
  dropbear.append(64, '\x2a');
  const std::string key_text =
      "-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3Bl\tbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string putty = "PuTTY-User-Key-File-3: ssh-ed25519\nComment: ключ\n";
  struct Case {
    const char* label;
    std::string content;
    std::optional<std::string> taken;
  };
  const Case cases[] = {
      {"a PEM key, with its tabs and line ends", key_text, key_text},
      {"a PuTTY key in UTF-8", putty, putty},
      {"a Dropbear key", dropbear, std::nullopt},
      {"Latin-1 text", "Comment: caf\xe9\n", std::nullopt},
      {"text with a control character", "abc\x1b[0m\n", std::nullopt},
      {"more than a key file's size", std::string(2 << 20, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = dir.path() / "picked";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(picked_key_text(path.string()), c.taken);
  }
  EXPECT_EQ(picked_key_text((dir.path() / "absent").string()), std::nullopt);
}

}  // namespace
}  // namespace pelorn::ssh
