/*
 * Checks the minisign parsers and verifiers against files made on the spot. Signer calls libsodium
 * directly to create a key pair and writes the key and signature layouts, so no fixed key or
 * signature is stored. The parsing tests take a good file, alter one part and expect a refusal
 * with a problem text. The verifying tests parse files that are well formed, then change the
 * message, the comment, the algorithm flag or the key, to show that correct layout alone does not
 * make a signature hold.
 */
#include "revision/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace {

std::string base64(const std::string& bytes) {
  // The encoded length includes room for the terminating zero, which libsodium writes and the
  // resize below removes.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

std::string bytes_of(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A key pair made here with libsodium, written and signing in the minisign
// layouts, so that each test can change one thing of a good file.
class Signer {
 public:
  // The id must be 8 bytes for the layouts to come out right. The key pair is random, so two
  // signers made with the default share an id but not a key.
  explicit Signer(std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08") : id_(std::move(id)) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_key_);
  }

  // 2 + 8 + 32 = 42 bytes become exactly 56 base64 characters without padding. Cutting 4
  // characters therefore leaves valid base64 of 39 bytes, which only the length check can refuse.
  std::string key_line(const std::string& algorithm = "Ed") const {
    return base64(algorithm + id_ + bytes_of(public_key_, sizeof public_key_));
  }
  std::string key_file() const {
    return "untrusted comment: minisign public key 0807060504030201\n" + key_line() + "\n";
  }

  // Returns the raw 64 signature bytes. With `prehashed` what gets signed is the 64-byte hash, not
  // the message.
  std::string sign(const std::string& message, bool prehashed) const {
    std::string signed_bytes = message;
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      signed_bytes = bytes_of(hash, sizeof hash);
    }
    return detached(signed_bytes);
  }

  std::string signature_file(const std::string& message, bool prehashed = true,
                             const std::string& trusted = "timestamp:1 file:update.rev") const {
    // Kept in a variable because it is used twice: inside the second line, and in front of the
    // trusted comment as the input of the global signature.
    std::string signature = sign(message, prehashed);
    return "untrusted comment: signature from minisign secret key\n" +
           base64((prehashed ? "ED" : "Ed") + id_ + signature) + "\ntrusted comment: " + trusted +
           "\n" + base64(detached(signature + trusted)) + "\n";
  }

 private:
  // Signs the bytes as they are; the choice between message and hash is made before, in sign().
  std::string detached(const std::string& bytes) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secret_key_);
    return bytes_of(signature, sizeof signature);
  }

  std::string id_;
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
};

// Replaces line `index` (from 0) of a file's text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Collects only lines that end in a newline, so text after the last one would be lost. The files
  // from Signer end in one.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // at() throws when the file has no such line, so a wrong index cannot pass as an unchanged file.
  lines.at(index) = line;
  std::string joined;
  for (const std::string& each : lines) joined += each + "\n";
  return joined;
}

TEST(MinisignKey, GoodAndMalformedKeyFiles) {
  Signer signer;
  const std::string good = signer.key_file();
  const std::string line = signer.key_line();
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"as minisign writes it", good, true},
      {"without the final newline", good.substr(0, good.size() - 1), true},
      {"with CR LF line ends", "comment\r\n" + line + "\r\n", true},
      {"any comment line", "my key\n" + line + "\n", true},
      {"empty", "", false},
      {"key line only", line + "\n", false},
      {"a third line", good + "extra\n", false},
      {"truncated base64", "c\n" + line.substr(0, line.size() - 4) + "\n", false},
      {"base64 of one byte too few", "c\n" + base64(std::string(41, 'E')) + "\n", false},
      {"base64 of one byte too many", "c\n" + base64("Ed" + std::string(41, 'x')) + "\n", false},
      {"not base64", "c\n" + std::string(line.size(), '*') + "\n", false},
      {"blank after the base64", "c\n" + line + " \n", false},
      {"wrong algorithm bytes", "c\n" + signer.key_line("ED") + "\n", false},
      {"another algorithm", "c\n" + signer.key_line("Xx") + "\n", false},
      {"comment over the line limit", std::string(kMinisignLineLimit + 1, 'c') + "\n" + line + "\n",
       false},
      {"comment at the line limit", std::string(kMinisignLineLimit, 'c') + "\n" + line + "\n",
       true},
  };
  // The two cases around the size fail in the same check: 41 bytes and 43 bytes both decode
  // without error but are not 42. The limit cases differ by a single character, 8192 against 8193.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string problem;
    std::optional<MinisignKey> key = parse_minisign_key(c.text, problem);
    EXPECT_EQ(key.has_value(), c.valid) << problem;
    // `problem` is new for each case, so it must stay empty for a good file and be filled for a
    // refused one.
    EXPECT_EQ(problem.empty(), c.valid);
  }
}

TEST(MinisignKey, IdIsShownAsMinisignShowsIt) {
  std::string problem;
  std::optional<MinisignKey> key = parse_minisign_key(Signer().key_file(), problem);
  ASSERT_TRUE(key);
  // The id bytes 01 to 08 are read last byte first, which gives 0807060504030201 before the
  // leading zero is dropped.
  EXPECT_EQ(key_id_text(key->id), "807060504030201");  // no leading zero, as minisign
}

TEST(MinisignSignature, GoodAndMalformedSignatureFiles) {
  Signer signer;
  const std::string good = signer.signature_file("3.0 3.1 u.zip 5\n");
  std::string problem;
  // Gives line `index` of the good file without its newline; it relies on each of the four lines
  // ending in one.
  auto lines_of = [&](std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  const std::string algorithm_line = lines_of(1);
  const std::string global_line = lines_of(3);
  std::string raw(74, '\0');
  std::size_t raw_length = 0;
  // Recovers the 74 raw bytes, so that the cases below can change the two algorithm bytes or drop
  // the last byte and encode the rest again. With "Ee" + raw.substr(2), id and signature stay as
  // they were.
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), algorithm_line.data(),
                    algorithm_line.size(), nullptr, &raw_length, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  ASSERT_EQ(raw_length, 74u);
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"as minisign writes it", good, true},
      {"legacy algorithm", signer.signature_file("x", false), true},
      {"without the final newline", good.substr(0, good.size() - 1), true},
      {"empty trusted comment", signer.signature_file("x", true, ""), true},
      {"empty", "", false},
      {"three lines", good.substr(0, good.size() - global_line.size() - 1), false},
      {"a fifth line", good + "more\n", false},
      {"first line not an untrusted comment", with_line(good, 0, "comment: x"), false},
      {"third line not a trusted comment", with_line(good, 2, "trusted: x"), false},
      {"truncated signature base64",
       with_line(good, 1, algorithm_line.substr(0, algorithm_line.size() - 4)), false},
      {"truncated global signature", with_line(good, 3, global_line.substr(0, 40)), false},
      {"signature one byte short", with_line(good, 1, base64(raw.substr(0, 73))), false},
      {"global signature one byte long", with_line(good, 3, base64(std::string(65, 'g'))), false},
      {"wrong algorithm bytes", with_line(good, 1, base64("Ee" + raw.substr(2))), false},
      {"lower-case algorithm", with_line(good, 1, base64("ed" + raw.substr(2))), false},
      {"trusted comment over the line limit",
       with_line(good, 2, "trusted comment: " + std::string(kMinisignLineLimit, 't')), false},
  };
  // The long trusted comment shows that the limit counts the whole line: the 17 characters of the
  // prefix + 8192 = 8209. The cut signature line is still valid base64, 96 characters for 72 bytes
  // instead of 74.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This string is shared by the cases, and a successful parse does not touch it, so a text from
    // the case before would make the check below fail.
    problem.clear();
    std::optional<MinisignSignature> signature = parse_minisign_signature(c.text, problem);
    EXPECT_EQ(signature.has_value(), c.valid) << problem;
    EXPECT_EQ(problem.empty(), c.valid);
  }
}

// A key with a signature read from text, so the verifying tests pass through the parsers as well.
struct Parsed {
  MinisignKey key;
  MinisignSignature signature;
};

// The key comes from `signer`, but the signature text may come from another one.
Parsed parse(const Signer& signer, const std::string& signature_text) {
  std::string problem;
  std::optional<MinisignKey> key = parse_minisign_key(signer.key_file(), problem);
  std::optional<MinisignSignature> signature = parse_minisign_signature(signature_text, problem);
  EXPECT_TRUE(key && signature) << problem;
  // EXPECT lets the function go on after a failed parse, and ASSERT cannot be used in one that
  // returns a value. value_or() avoids reading an empty optional.
  return {key.value_or(MinisignKey{}), signature.value_or(MinisignSignature{})};
}

TEST(MinisignVerify, BothAlgorithmsHoldForTheirMessageOnly) {
  Signer signer;
  const std::string message = "#expires 2030-01-01T00:00:00Z\n3.0 3.1 u.zip 5\n";
  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed);
    Parsed parsed = parse(signer, signer.signature_file(message, prehashed));
    EXPECT_EQ(parsed.signature.prehashed, prehashed);
    EXPECT_TRUE(signature_matches(parsed.key, parsed.signature, message));
    EXPECT_TRUE(trusted_comment_matches(parsed.key, parsed.signature));
    // One added byte is enough to fail, and so is leaving out the expiry line, as the next check
    // does.
    EXPECT_FALSE(signature_matches(parsed.key, parsed.signature, message + "\n"));
    EXPECT_FALSE(signature_matches(parsed.key, parsed.signature, "3.0 3.1 u.zip 5\n"));
    // The same signature under the other algorithm means another message.
    parsed.signature.prehashed = !prehashed;
    EXPECT_FALSE(signature_matches(parsed.key, parsed.signature, message));
  }
}

TEST(MinisignVerify, AlteredTrustedCommentOrOtherKeyFails) {
  Signer signer;
  Parsed parsed = parse(signer, signer.signature_file("index\n"));
  parsed.signature.trusted_comment += " ";
  // The main signature covers only the message, so it still holds after the comment has changed;
  // the global signature is what notices the added blank.
  EXPECT_TRUE(signature_matches(parsed.key, parsed.signature, "index\n"));
  EXPECT_FALSE(trusted_comment_matches(parsed.key, parsed.signature));

  Signer other;  // same key id, another key
  // The parsers accept this pair, as neither compares ids. Both checks fail because the public key
  // differs, although the ids are equal.
  Parsed others = parse(other, signer.signature_file("index\n"));
  EXPECT_FALSE(signature_matches(others.key, others.signature, "index\n"));
  EXPECT_FALSE(trusted_comment_matches(others.key, others.signature));
}

}  // namespace
