/*
 * Checks both ways of hashing, first against known digests and then against each other. hex_digest
 * feeds the data in pieces of a chosen size, so the same input can reach update cut in many ways
 * and must still give one digest.
 */
#include "files/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/transfer_check.h"

namespace {

std::string hex_digest(Sha256& hash, const std::string& data, std::size_t piece) {
  for (std::size_t done = 0; done < data.size(); done += piece) {
    std::size_t size = std::min(piece, data.size() - done);
    hash.update(reinterpret_cast<const unsigned char*>(data.data()) + done, size);
  }
  return sha256_hex(hash.finish());
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Without SHA extensions both passes run the portable code; the failure message shows which code
  // ran.
  for (bool instructions : {true, false}) {
    for (const Case& c : cases) {
      Sha256 hash(instructions);
      // A piece longer than the data hands it over in one update; empty data makes no update call
      // at all.
      EXPECT_EQ(hex_digest(hash, c.data, c.data.size() + 1), c.digest)
          << c.data.size() << " bytes, instructions " << hash.uses_instructions();
    }
  }
}

// The instructions' code and the portable code agree for every length
// around the block and padding boundaries, however the data are cut.
TEST(Sha256, InstructionsAndPortableCodeAgree) {
  Sha256 probe;
  // Otherwise the portable code would only be compared with itself.
  if (!probe.uses_instructions()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::string data;
  // The i / 7 term keeps the bytes from repeating every 256, which would make blocks four apart
  // identical.
  for (int i = 0; i < 70000; ++i) data += static_cast<char>((i * 131 + i / 7) & 0xff);
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 200; ++length) lengths.push_back(length);
  for (std::size_t length : {4095u, 4096u, 4097u, 65535u, 65536u, 70000u})
    lengths.push_back(length);
  for (std::size_t length : lengths) {
    std::string part = data.substr(0, length);
    // The sizes leave pending bytes just below, at and above a full block; 100000 exceeds every
    // length.
    for (std::size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 4096u, 100000u}) {
      Sha256 fast(true), portable(false);
      ASSERT_EQ(hex_digest(fast, part, piece), hex_digest(portable, part, piece))
          << length << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
