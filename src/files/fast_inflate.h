// Inflation of an archive entry's raw deflate data with ISA-L, about three
// times faster than zlib on the same data (bench/README.md). zlib, through
// minizip, stays the reference: an entry is taken from ISA-L only when its
// stream ends exactly at the entry's declared size with the declared CRC-32,
// and anything else (an error, a stream that ends early or runs on, a CRC
// that differs) sends the entry back to zlib from its start, so that what
// is installed and every failure and its message are what zlib makes of
// the entry. ISA-L is loaded at run time; where it cannot be, and in a build
// without it (pkg-config finds no libisal, or -DSCANNER_UPDATE_ISAL=OFF),
// there is only zlib, and available() is false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class FastInflater {
 public:
  // True when the program was built with ISA-L and the library is loaded.
  static bool available();

  FastInflater();
  ~FastInflater();
  FastInflater(const FastInflater&) = delete;
  FastInflater& operator=(const FastInflater&) = delete;

  // Starts a new stream.
  void reset();

  enum class Status { more, finished, failed };
  // Inflates from the `in_size` bytes at `in` into the `out_size` bytes at
  // `out`. `consumed` and `produced` tell how much of each was used. more:
  // call again with more input or more room; finished: the stream ended
  // (its CRC-32 in crc()); failed: the data are not a deflate stream that
  // ISA-L takes.
  Status inflate(const unsigned char* in, std::size_t in_size, std::size_t& consumed,
                 unsigned char* out, std::size_t out_size, std::size_t& produced);

  // The CRC-32 (zip's and gzip's) of everything produced since reset().
  std::uint32_t crc() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
