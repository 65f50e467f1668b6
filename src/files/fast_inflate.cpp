#include "files/fast_inflate.h"

#include <algorithm>
#include <limits>

#if SCANNER_UPDATE_WITH_ISAL
#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#endif

#if SCANNER_UPDATE_WITH_ISAL

namespace {

// The library is loaded when the first archive is extracted, not linked:
// mapping and relocating it costs about 400 KiB of resident memory, which
// the runs that extract nothing (and the viewer, and the tools) need not
// pay; and where it is missing, zlib does the work.
struct IsalFunctions {
  void (*inflate_init)(inflate_state*) = nullptr;
  int (*inflate)(inflate_state*) = nullptr;
};

const IsalFunctions* load_isal() {
  static IsalFunctions functions;
  void* library = ::dlopen(SCANNER_UPDATE_ISAL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  functions.inflate_init =
      reinterpret_cast<void (*)(inflate_state*)>(::dlsym(library, "isal_inflate_init"));
  functions.inflate = reinterpret_cast<int (*)(inflate_state*)>(::dlsym(library, "isal_inflate"));
  // Loaded for the rest of the process.
  if (!functions.inflate_init || !functions.inflate) return nullptr;
  return &functions;
}

const IsalFunctions* isal() {
  static const IsalFunctions* loaded = load_isal();
  return loaded;
}

}  // namespace

// ISA-L's state is large (its tables and a window of history): one per
// inflater, on the heap, reused for every entry.
struct FastInflater::State {
  inflate_state isal;
};

bool FastInflater::available() { return isal() != nullptr; }

FastInflater::FastInflater() : state_(std::make_unique<State>()) { reset(); }

void FastInflater::reset() {
  isal()->inflate_init(&state_->isal);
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
  int result = ::isal()->inflate(&isal);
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
