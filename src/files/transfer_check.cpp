#include "files/transfer_check.h"

#include <string>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TransferCheck::TransferCheck(long long byte_cap) : byte_cap_(byte_cap) {}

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
  hash_.update(static_cast<const unsigned char*>(data), size);
  received_ += static_cast<long long>(size);
  return 0;
}

Sha256Digest TransferCheck::finish() { return hash_.finish(); }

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
