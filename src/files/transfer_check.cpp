#include "files/transfer_check.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "files/worker_pool.h"

namespace {

// A transfer is hashed on the calling thread up to this many bytes (an
// index, a signature, a small step: not worth a thread).
constexpr long long kHashBehindAfter = 256 * 1024;
// The buffers between the transfer and the hashing thread.
constexpr std::size_t kBehindSlots = 4;
constexpr std::size_t kBehindSlotSize = 64 * 1024;

bool hash_behind_wanted = true;

bool several_cores() {
  static const bool several = usable_cores() > 1;
  return several;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The hashing thread: it takes the copies of the bytes from the lane in
// order and hashes them, from the state the transfer's hash had reached.
struct TransferCheck::Behind {
  explicit Behind(const Sha256& so_far) : hash(so_far), lane(kBehindSlots, kBehindSlotSize) {
    thread = std::jthread([this] {
      for (;;) {
        Piece piece = lane.take();
        if (piece.end == PieceEnd::failed) return;  // closed and emptied, or stopped
        hash.update(reinterpret_cast<const unsigned char*>(piece.data.data()), piece.data.size());
        lane.give_back();
      }
    });
  }
  ~Behind() {
    lane.stop();
    thread = std::jthread();
  }
  Behind(const Behind&) = delete;
  Behind& operator=(const Behind&) = delete;

  // Hands a copy of the bytes over. False when the lane stopped.
  bool feed(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      std::span<char> room = lane.room();
      if (room.empty()) return false;
      std::size_t piece = std::min(size, room.size());
      std::memcpy(room.data(), data, piece);
      lane.put(piece, PieceEnd::none);
      data += piece;
      size -= piece;
    }
    return true;
  }
  // Waits until every byte is hashed; the digest.
  Sha256Digest finish() {
    lane.close();
    thread = std::jthread();  // joins
    return hash.finish();
  }

  Sha256 hash;
  PieceLane lane;
  // Declared last: it ends before the lane and the hash go.
  std::jthread thread;
};

TransferCheck::TransferCheck(long long byte_cap) : byte_cap_(byte_cap) {}
TransferCheck::~TransferCheck() = default;
TransferCheck::TransferCheck(TransferCheck&&) noexcept = default;
TransferCheck& TransferCheck::operator=(TransferCheck&&) noexcept = default;

void TransferCheck::set_hash_behind(bool wanted) { hash_behind_wanted = wanted; }

std::size_t TransferCheck::next_read_size(std::size_t wanted) const {
  if (byte_cap_ < 0) return wanted;
  long long room = byte_cap_ + 1 - received_;
  if (room <= 0) return 1;
  return static_cast<unsigned long long>(room) < wanted ? static_cast<std::size_t>(room) : wanted;
}

int TransferCheck::take(const void* data, std::size_t size) {
  if (byte_cap_ >= 0 && static_cast<long long>(size) > byte_cap_ - received_) {
    exceeded_ = true;
    return -1;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!behind_ && received_ + static_cast<long long>(size) > kHashBehindAfter &&
      hash_behind_wanted && several_cores())
    behind_ = std::make_unique<Behind>(hash_);
  if (behind_) {
    behind_->feed(bytes, size);
  } else {
    hash_.update(bytes, size);
  }
  received_ += static_cast<long long>(size);
  return 0;
}

Sha256Digest TransferCheck::finish() {
  if (!behind_) return hash_.finish();
  Sha256Digest digest = behind_->finish();
  behind_.reset();
  return digest;
}

std::optional<Sha256Digest> parse_sha256_hex(std::string_view text) {
  Sha256Digest digest;
  if (text.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

std::string sha256_hex(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}
