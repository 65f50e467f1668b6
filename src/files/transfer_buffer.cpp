#include "files/transfer_buffer.h"

#include <memory>

namespace {

constexpr std::size_t kTransferBlockSize = 256 * 1024;

// Left uninitialised: only the pages that a copy touches become resident.
thread_local std::unique_ptr<char[]> buffer;

}  // namespace

std::size_t transfer_block_size() { return kTransferBlockSize; }

std::span<char> transfer_buffer() {
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kTransferBlockSize);
  return {buffer.get(), kTransferBlockSize};
}

void release_transfer_buffer() { buffer.reset(); }
