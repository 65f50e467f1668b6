// The check that a transfer can carry along: a SHA-256 fed with every byte
// as it arrives (so an archive is never read a second time to be hashed) and
// a cap on the number of bytes a transfer may bring (so that an endless
// stream cannot fill the disk). copy_fd and every repository source accept
// one; without one they copy as before.
//
// Where the process may use more than one core, the hashing of a transfer
// past its first few hundred KiB moves to a thread of its own, fed copies of
// the bytes through a few buffers of 64 KiB (files/worker_pool.h), so that
// the transfer waits for the hash only when it arrives faster than it can
// be hashed; the digest is the same either way.
//
// The cap is enforced by the reader: next_read_size keeps reads to at most
// one byte past the cap, and take refuses the bytes that go over it, which
// the copy then neither hashes nor writes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/sha256.h"

class TransferCheck {
 public:
  // `byte_cap`: the most bytes the transfer may bring; -1 for no cap.
  explicit TransferCheck(long long byte_cap = -1);
  ~TransferCheck();
  TransferCheck(TransferCheck&&) noexcept;
  TransferCheck& operator=(TransferCheck&&) noexcept;

  // Whether checks made from now on may hash on a thread of their own
  // (the default, with more than one core) or always on the caller's.
  static void set_hash_behind(bool wanted);

  // How many bytes to read next when a reader would read `wanted`: never
  // more than one past the cap, so that a longer stream is noticed without
  // reading (or storing) any more of it.
  std::size_t next_read_size(std::size_t wanted) const;

  // Takes bytes just received. 0; or -1 when they bring the transfer over
  // its cap, in which case they are not hashed and must not be stored.
  int take(const void* data, std::size_t size);

  // True once a transfer brought more bytes than the cap.
  bool exceeded() const { return exceeded_; }

  // Bytes taken so far (those over the cap not counted).
  long long received() const { return received_; }

  long long byte_cap() const { return byte_cap_; }

  // The SHA-256 of every byte taken. Hashing ends here: call it once, after
  // the transfer.
  Sha256Digest finish();

 private:
  struct Behind;
  Sha256 hash_;
  // The hashing thread, once the transfer is long enough for one.
  std::unique_ptr<Behind> behind_;
  long long byte_cap_;
  long long received_ = 0;
  bool exceeded_ = false;
};

// The digest written as 64 hex digits, or nullopt when `text` is anything
// else (either case of digit accepted).
std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);

// The digest as 64 lower-case hex digits.
std::string sha256_hex(const Sha256Digest& digest);
