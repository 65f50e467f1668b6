/*
 * Parses minisign key and signature files and verifies Ed25519 signatures with a libsodium loaded
 * at run time. Both parsers split the text into lines, check their number, then decode the base64
 * lines to an exact size and cut the bytes into fields. The verifying functions take those parsed
 * structs and do not look at key ids, so a caller that cares must compare them itself. Each of
 * these functions makes its own Sodium object and fails when it is not ready; a
 * MinisignLibraryHold around several calls saves the repeated loading.
 */
#include "revision/minisign.h"

#include <dlfcn.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The soname of libsodium's ABI on Debian (package libsodium23). Only its
// headers are used at build time.
constexpr const char* kSodiumSoname = "libsodium.so.23";

// dlopen counts its handles: while a hold has one, a further open and close neither loads nor
// unloads the library.
void* open_sodium() { return ::dlopen(kSodiumSoname, RTLD_NOW | RTLD_LOCAL); }

struct CloseLibrary {
  void operator()(void* library) const { ::dlclose(library); }
};

// libsodium's functions this file calls, for as long as an object lives.
// A library loaded afresh starts without its settings, so sodium_init runs
// each time; on a library another hold keeps loaded it returns at once.
class Sodium {
 public:
  Sodium() : library_(open_sodium()) {
    if (!library_) return;
    decltype(&sodium_init) init = nullptr;
    // The chain stops at the first missing symbol, so ready_ is true only with all functions found
    // and the library initialised. sodium_init gives 0 the first time and 1 when it has already
    // run, hence >= 0.
    ready_ = resolve("sodium_init", init) && resolve("sodium_base642bin", base642bin) &&
             resolve("crypto_sign_verify_detached", sign_verify_detached) &&
             resolve("crypto_generichash", generichash) && init() >= 0;
  }

  bool ready() const { return ready_; }

  // These pointers are valid only while this object lives. A function added here needs its own
  // resolve() in the constructor, or it stays null while ready() is true.
  decltype(&sodium_base642bin) base642bin = nullptr;
  decltype(&crypto_sign_verify_detached) sign_verify_detached = nullptr;
  decltype(&crypto_generichash) generichash = nullptr;

 private:
  template <typename Function>
  bool resolve(const char* name, Function& function) {
    // The type comes from the build-time headers; dlsym finds a name only and cannot notice a
    // different signature.
    function = reinterpret_cast<Function>(::dlsym(library_.get(), name));
    return function != nullptr;
  }

  std::unique_ptr<void, CloseLibrary> library_;
  bool ready_ = false;
};

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits a file's text into its lines, without their "\n" or "\r\n" ends.
// nullopt when a line is over the limit. A last line without its end counts
// as a line; the empty rest after a final line end does not.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The return goes before the length is checked, so a line of 8192 characters passes with
    // either line end.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMinisignLineLimit) return std::nullopt;
    lines.push_back(line);
    // Needed before the step below: npos + 1 is 0, which would remove nothing and repeat the last
    // line forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Decodes one base64 line that must hold exactly `out.size()` bytes.
template <std::size_t N>
bool decode_exactly(const Sodium& sodium, std::string_view line,
                    std::array<unsigned char, N>& out) {
  // For N = 42, an input of 43 bytes fits and is refused by its length; 44 bytes overflow the
  // buffer and the decoder itself fails.
  std::array<unsigned char, N + 1> buffer;  // one more, to notice longer input
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium.base642bin(buffer.data(), buffer.size(), line.data(), line.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Because `end` is passed, the decoder stops at a foreign character without an error. A blank
  // after the base64 is noticed only by this comparison.
  if (end != line.data() + line.size() || length != N) return false;
  std::copy_n(buffer.begin(), N, out.begin());
  return true;
}

constexpr const char* kNoSodium = "libsodium cannot be loaded";

std::nullopt_t fail(std::string& problem, const char* text) {
  problem = text;
  return std::nullopt;
}

}  // namespace

std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string& problem) {
  std::optional<std::vector<std::string_view>> lines = split_lines(text);
  if (!lines) return fail(problem, "a line is too long");
  // Blank lines count too, so an empty line after the key makes three and is refused. The comment
  // line's wording is not checked.
  if (lines->size() != 2) return fail(problem, "not a comment line and a key line");
  Sodium sodium;
  if (!sodium.ready()) return fail(problem, kNoSodium);
  // 2 algorithm bytes + 8 of key id + 32 of public key = 42.
  std::array<unsigned char, 42> raw;
  if (!decode_exactly(sodium, (*lines)[1], raw)) return fail(problem, "the key line is not a key");
  // "ED" is refused here: hashing first is a property of a signature, not of a key.
  if (raw[0] != 'E' || raw[1] != 'd') return fail(problem, "the key is not an Ed25519 key");
  MinisignKey key;
  std::copy_n(raw.begin() + 2, key.id.size(), key.id.begin());
  std::copy_n(raw.begin() + 2 + key.id.size(), key.public_key.size(), key.public_key.begin());
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text,
                                                          std::string& problem) {
  std::optional<std::vector<std::string_view>> lines = split_lines(text);
  if (!lines) return fail(problem, "a line is too long");
  if (lines->size() != 4) return fail(problem, "not the four lines of a signature");
  if (!(*lines)[0].starts_with(kUntrustedPrefix)) {
    return fail(problem, "the first line is not an untrusted comment");
  }
  Sodium sodium;
  if (!sodium.ready()) return fail(problem, kNoSodium);
  // 2 algorithm bytes + 8 of key id + 64 of signature = 74.
  std::array<unsigned char, 74> raw;
  if (!decode_exactly(sodium, (*lines)[1], raw)) {
    return fail(problem, "the signature line is not a signature");
  }
  MinisignSignature signature;
  if (raw[0] == 'E' && raw[1] == 'd') {
    signature.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    signature.prehashed = true;
  } else {
    return fail(problem, "the signature algorithm is unknown");
  }
  // The id lies in raw[2] to raw[9], the signature in raw[10] to raw[73].
  std::copy_n(raw.begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(raw.begin() + 10, signature.signature.size(), signature.signature.begin());
  if (!(*lines)[2].starts_with(kTrustedPrefix)) {
    return fail(problem, "the third line is not a trusted comment");
  }
  // Copied into a string, since the lines are views into the caller's text and the result may
  // outlive it.
  signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  if (!decode_exactly(sodium, (*lines)[3], signature.global_signature)) {
    return fail(problem, "the last line is not a global signature");
  }
  return signature;
}

bool signature_matches(const MinisignKey& key, const MinisignSignature& signature,
                       std::string_view message) {
  Sodium sodium;
  if (!sodium.ready()) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (!signature.prehashed) {
    return sodium.sign_verify_detached(signature.signature.data(), bytes, message.size(),
                                       key.public_key.data()) == 0;
  }
  // BYTES_MAX is 64, the BLAKE2b-512 size. The length is part of what BLAKE2b computes, so a
  // shorter hash would be a different value, not a prefix. No key is passed.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
  sodium.generichash(hash.data(), hash.size(), bytes, message.size(), nullptr, 0);
  return sodium.sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                     key.public_key.data()) == 0;
}

bool trusted_comment_matches(const MinisignKey& key, const MinisignSignature& signature) {
  Sodium sodium;
  if (!sodium.ready()) return false;
  // The raw 64 signature bytes, then the comment without its prefix or line end. This says nothing
  // about the message, which signature_matches() must confirm.
  std::string covered(signature.signature.begin(), signature.signature.end());
  covered += signature.trusted_comment;
  return sodium.sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(covered.data()),
                                     covered.size(), key.public_key.data()) == 0;
}

// A failed load is not reported here: the handle stays null and the later calls try, and fail, on
// their own.
MinisignLibraryHold::MinisignLibraryHold() : library_(open_sodium()) {}

MinisignLibraryHold::~MinisignLibraryHold() {
  if (library_) ::dlclose(library_);
}

std::string key_id_text(const MinisignKeyId& id) {
  unsigned long long number = 0;
  // From the last byte to the first, so bytes 01 02 ... 08 give 0x0807060504030201, shown as
  // "807060504030201". Eight bytes need at most 16 digits, which fit the buffer.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) number = number << 8 | *byte;
  char text[24];
  std::snprintf(text, sizeof text, "%llX", number);
  return text;
}
