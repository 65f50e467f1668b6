#include "files/fast_inflate.h"

#include <algorithm>
#include <limits>

#if SCANNER_UPDATE_WITH_ISAL
#include <isa-l/igzip_lib.h>
#endif

#if SCANNER_UPDATE_WITH_ISAL

// ISA-L's state is large (its tables and a window of history): one per
// inflater, on the heap, reused for every entry.
struct FastInflater::State {
  inflate_state isal;
};

bool FastInflater::available() { return true; }

FastInflater::FastInflater() : state_(std::make_unique<State>()) { reset(); }

void FastInflater::reset() {
  isal_inflate_init(&state_->isal);
  // A raw deflate stream, with the CRC-32 of the output kept as it goes.
  state_->isal.crc_flag = ISAL_GZIP_NO_HDR;
}

FastInflater::Status FastInflater::inflate(const unsigned char* in, std::size_t in_size,
                                           std::size_t& consumed, unsigned char* out,
                                           std::size_t out_size, std::size_t& produced) {
  constexpr std::size_t kMost = std::numeric_limits<uint32_t>::max();
  inflate_state& isal = state_->isal;
  isal.next_in = const_cast<unsigned char*>(in);
  isal.avail_in = static_cast<uint32_t>(std::min(in_size, kMost));
  isal.next_out = out;
  isal.avail_out = static_cast<uint32_t>(std::min(out_size, kMost));
  int result = isal_inflate(&isal);
  consumed = static_cast<std::size_t>(isal.next_in - in);
  produced = static_cast<std::size_t>(isal.next_out - out);
  if (result != ISAL_DECOMP_OK) return Status::failed;
  if (isal.block_state == ISAL_BLOCK_FINISH) return Status::finished;
  return Status::more;
}

std::uint32_t FastInflater::crc() const { return state_->isal.crc; }

#else

struct FastInflater::State {};

bool FastInflater::available() { return false; }
FastInflater::FastInflater() = default;
void FastInflater::reset() {}
FastInflater::Status FastInflater::inflate(const unsigned char*, std::size_t, std::size_t& consumed,
                                           unsigned char*, std::size_t, std::size_t& produced) {
  consumed = 0;
  produced = 0;
  return Status::failed;
}
std::uint32_t FastInflater::crc() const { return 0; }

#endif

FastInflater::~FastInflater() = default;
