// The one buffer through which the updater moves bulk data in user space
// (downloads, copies that the kernel cannot do, extracted entries): a fixed
// block, allocated once per thread on first use and kept, so that copying
// never allocates and the memory of a run does not grow with the update.
// Its size is what measured fastest here (bench/README.md). Whoever holds the
// span must be done with it before calling another user of the buffer.
#pragma once

#include <cstddef>
#include <span>

// Bytes in the transfer buffer.
std::size_t transfer_block_size();

// The calling thread's transfer buffer.
std::span<char> transfer_buffer();

// Frees the calling thread's transfer buffer, for a thread that leaves the
// copying to others for a while (the extraction's workers have buffers of
// their own); the next transfer_buffer() allocates it again.
void release_transfer_buffer();
