/*
 * Computes SHA-256 with the processor's SHA instructions or with the functions of sha2.h; the
 * constructor settles which for the life of the object. With the instructions, update passes whole
 * 64-byte blocks to hash_blocks, which folds them into state_, and pending_ carries the remainder
 * to the next call. finish sends the padding through update as well, so it changes the object and
 * nothing may be added after it.
 */
#include "files/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA256_WITH_INSTRUCTIONS 1
#endif

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef SHA256_WITH_INSTRUCTIONS

alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// hash_blocks is compiled for all three extensions, and running it on a processor that lacks one
// would stop the program with an illegal instruction.
bool processor_has_sha_extensions() {
  unsigned int a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & bit_SHA);
}

// Hashes `blocks` blocks of 64 bytes into `state`. The state is kept as the
// instructions want it, ABEF and CDGH, for the whole run of blocks; four
// rounds at a time, the message schedule four words ahead.
__attribute__((target("sha,sse4.1,ssse3"))) void hash_blocks(std::uint32_t* state,
                                                             const unsigned char* data,
                                                             std::size_t blocks) {
  // Message words are big-endian, so the bytes of each 32-bit lane are reversed: 61 62 63 80 in
  // memory becomes 0x61626380.
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // Variable names list the lanes from high to low; loading puts a in the lowest lane, hence dcba.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

  for (; blocks > 0; --blocks, data += 64) {
    __m128i abef_before = abef;
    __m128i cdgh_before = cdgh;
    __m128i words[4];
    for (int group = 0; group < 16; ++group) {
      __m128i& current = words[group % 4];
      if (group < 4) {
        __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group));
        current = _mm_shuffle_epi8(raw, byte_order);
      }
      __m128i message = _mm_add_epi32(
          current, _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * group)));
      // Two rounds turn the old abef into the new cdgh, so only one variable is written here; the
      // second call swaps the roles, and after four rounds both names are right again.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      if (group >= 3 && group < 15) {
        __m128i& next = words[(group + 1) % 4];
        // Adds the words seven places back: for words 16 to 19, in group 3, these are 9 to 12,
        // which straddle two groups.
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, words[(group + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
      }
      message = _mm_shuffle_epi32(message, 0x0e);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
      if (group >= 1 && group < 13) {
        __m128i& previous = words[(group + 3) % 4];
        // This must follow the step for next above, which still needs the previous group's words
        // unaltered. Group 12 is the last whose result is used, by group 15.
        previous = _mm_sha256msg1_epu32(previous, current);
      }
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#else

// Returning false here keeps every object on the portable path, so the empty hash_blocks is never
// called.
bool processor_has_sha_extensions() { return false; }

void hash_blocks(std::uint32_t*, const unsigned char*, std::size_t) {}

#endif

}  // namespace

Sha256::Sha256(bool use_instructions)
    : instructions_(use_instructions && processor_has_sha_extensions()), state_(kInitialState) {
  if (!instructions_) SHA256Init(&portable_);
}

void Sha256::update(const unsigned char* data, std::size_t size) {
  if (!instructions_) {
    SHA256Update(&portable_, data, size);
    return;
  }
  length_ += size;
  if (pending_size_ > 0) {
    std::size_t taken = std::min(size, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, data, taken);
    pending_size_ += taken;
    data += taken;
    size -= taken;
    // Still short of a block, so all the input has been taken.
    if (pending_size_ < pending_.size()) return;
    hash_blocks(state_.data(), pending_.data(), 1);
    pending_size_ = 0;
  }
  hash_blocks(state_.data(), data, size / 64);
  pending_size_ = size % 64;
  std::memcpy(pending_.data(), data + size - pending_size_, pending_size_);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  if (!instructions_) {
    SHA256Final(digest.data(), &portable_);
    return digest;
  }
  // The padding: a one bit, zeros, and the length in bits, big-endian, that
  // ends a block.
  std::uint64_t bits = length_ * 8;
  // Room for the longest case: with 56 bytes pending the length no longer fits in this block, so
  // padding_size is 120 - 56 = 64, plus 8 for the length. With 55 pending it is 1.
  unsigned char padding[72] = {0x80};
  std::size_t padding_size = (pending_size_ < 56 ? 56 : 120) - pending_size_;
  for (int i = 0; i < 8; ++i)
    padding[padding_size + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  // Ends exactly on a block boundary, leaving nothing pending. The call also adds to length_,
  // which is why the bit count was taken before it.
  update(padding, padding_size + 8);
  for (std::size_t i = 0; i < state_.size(); ++i) {
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}
