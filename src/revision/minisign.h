// The minisign formats, read with libsodium: a public key file (a comment
// line, then the base64 of "Ed", an 8-byte key id and the 32-byte Ed25519
// public key) and a signature file ("untrusted comment: ..." line, the
// base64 of the algorithm "Ed" or "ED", the key id and the 64-byte
// signature, "trusted comment: TEXT" line, the base64 of the 64-byte global
// signature). Parsing only decodes and checks the layout; whether a
// signature holds for a message and a key is asked separately.
//
// "Ed" signs the message itself, "ED" signs its BLAKE2b-512 hash (what
// minisign makes by default since 0.10, and what it makes with -H before).
// The global signature covers the signature bytes followed by the trusted
// comment text, so the comment cannot be changed either.
//
// libsodium is loaded while a key or a signature is read or checked, and
// unloaded after: the install that follows a check does not keep its pages
// resident (about 350 KiB), and a security fix to it still reaches every
// program with the system's package. A function that cannot load it fails:
// nothing is taken as signed then.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Every line of a key or signature file holds at most this many characters
// before its line end.
inline constexpr std::size_t kMinisignLineLimit = 8192;

using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignKey {
  MinisignKeyId id{};
  std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over BLAKE2b-512(message)
  MinisignKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The key in a public key file's text, or nullopt with `problem` telling
// what is wrong with it.
std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string& problem);

// The signature in a signature file's text, or nullopt with `problem`
// telling what is wrong with it.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text,
                                                          std::string& problem);

// True when `signature` is `key`'s signature of `message` (key ids are not
// compared here).
bool signature_matches(const MinisignKey& key, const MinisignSignature& signature,
                       std::string_view message);

// True when the global signature covers the signature and its trusted
// comment for `key`.
bool trusted_comment_matches(const MinisignKey& key, const MinisignSignature& signature);

// Keeps libsodium loaded while it lives, so that the calls of one check
// do not load it again each (they load it on their own all the same).
class MinisignLibraryHold {
 public:
  MinisignLibraryHold();
  ~MinisignLibraryHold();
  MinisignLibraryHold(const MinisignLibraryHold&) = delete;
  MinisignLibraryHold& operator=(const MinisignLibraryHold&) = delete;

 private:
  void* library_;
};

// The key id as minisign shows it: the id read as a little-endian number,
// in upper-case hex digits without leading zeros.
std::string key_id_text(const MinisignKeyId& id);
