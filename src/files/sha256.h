// SHA-256 as the transfer checks compute it. On processors with the SHA
// extensions (most x86 processors since 2017) the blocks are hashed with
// those instructions, several times as fast as the portable code of libmd,
// which does the work everywhere else; both give the same digest.
#pragma once

#include <sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>

using Sha256Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

class Sha256 {
 public:
  // `use_instructions`: false keeps to the portable code (for comparing the
  // two).
  explicit Sha256(bool use_instructions = true);

  // True when the SHA extensions do the hashing.
  bool uses_instructions() const { return instructions_; }

  void update(const unsigned char* data, std::size_t size);

  // The digest of everything given to update. Call it once.
  Sha256Digest finish();

 private:
  bool instructions_;
  SHA2_CTX portable_;
  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_;
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};
