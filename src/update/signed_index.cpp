/*
 * Decides whether an installation demands signed indexes, and checks an index against its trusted
 * minisign keys and its expiry time. A fetch places the index and its signature in an arrival
 * directory, verifies them there and leaves them in place only on success. A final call then
 * either moves the pair into the working directory or deletes it. The checks return -1 with the
 * reason in `message`, and the fetch is what reports it. Keys are read from the key directory at
 * each verification, so nothing is cached between calls.
 */
#include "update/signed_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "files/file_helpers.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "revision/index_expiry.h"
#include "update/index_fetch.h"

namespace {

// A key file is a few hundred bytes. Reading stops at this size, and at the
// caps of the index and its signature (index_fetch.h), so no file handed in
// by a repository can make a run hold more memory than that.
constexpr long long kKeyFileLimit = 64 * 1024;

// Keeps the refusal messages to the bare file name, without the directory the file was checked in.
std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The "*.pub" names of `keys_dir` in name order; -1 when it cannot be
// listed.
int list_key_files(const std::string& keys_dir, std::vector<std::string>& names) {
  UniqueDir dir(::opendir(keys_dir.c_str()));
  if (!dir) return -1;
  names.clear();
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.ends_with(".pub")) names.push_back(name);
  }
  // readdir gives no particular order; sorting fixes the order in which keys are tried and which
  // bad key is reported first.
  std::sort(names.begin(), names.end());
  return 0;
}

// Returns -1 so that a caller can set the message and fail in one statement.
int refuse(std::string& message, std::string text) {
  message = std::move(text);
  return -1;
}

// Notes the keys a refused signature was checked with, as the cause under
// the refusal: which keys this installation trusts, and where they are.
void note_trusted_keys(const std::string& keys_dir) {
  std::vector<MinisignKey> keys;
  std::string ignored;  // a key that cannot be loaded is the refusal itself
  // Nothing is noted in that case, because the message already names the key problem.
  if (load_trusted_keys(keys_dir, keys, ignored) != 0) return;
  std::string ids;
  // Two keys are joined as "ID1, ID2" after "the trusted keys are"; a single one reads "the
  // trusted key is ID1".
  for (const MinisignKey& key : keys) ids += (ids.empty() ? "" : ", ") + key_id_text(key.id);
  note_failure_cause("%s: the trusted key%s %s", keys_dir.c_str(),
                     keys.size() == 1 ? " is" : "s are", ids.c_str());
}

}  // namespace

// Only a missing directory, or one without a "*.pub" name, makes the installation unsigned. A
// directory that exists but cannot be listed counts as signed, so a permission problem leads to a
// refusal later in load_trusted_keys instead of silently switching verification off.
bool installation_is_signed(const std::string& keys_dir) {
  if (::access(keys_dir.c_str(), F_OK) != 0 && errno == ENOENT) return false;
  std::vector<std::string> names;
  if (list_key_files(keys_dir, names) != 0) return true;
  return !names.empty();
}

// All or nothing: a single unreadable or malformed "*.pub" file fails the whole load, even when
// other keys are good. On failure `keys` may hold those loaded before it, so callers must not use
// it then.
int load_trusted_keys(const std::string& keys_dir, std::vector<MinisignKey>& keys,
                      std::string& message) {
  std::vector<std::string> names;
  if (list_key_files(keys_dir, names) != 0) {
    return refuse(message, "Could not read the trusted keys in " + keys_dir);
  }
  keys.clear();
  for (const std::string& name : names) {
    MinisignKey key;
    if (load_key_file(keys_dir + "/" + name, key, message) != 0) return -1;
    keys.push_back(key);
  }
  if (keys.empty()) return refuse(message, "No trusted key in " + keys_dir);
  return 0;
}

// `key` is assigned only after a successful parse and keeps its old value on failure.
int load_key_file(const std::string& path, MinisignKey& key, std::string& message) {
  std::string text;
  if (read_whole_file(path, kKeyFileLimit, text) != 0) {
    return refuse(message, "Could not read trusted key " + path);
  }
  std::string problem;
  std::optional<MinisignKey> parsed = parse_minisign_key(text, problem);
  if (!parsed) return refuse(message, "Trusted key " + path + " is not a minisign key: " + problem);
  key = *parsed;
  return 0;
}

int verify_index_signature(const std::string& keys_dir, const std::string& index_path,
                           const std::string& signature_path, std::string& message) {
  MinisignLibraryHold hold;
  std::vector<MinisignKey> keys;
  if (load_trusted_keys(keys_dir, keys, message) != 0) return -1;
  return verify_index_signature_by(keys, index_path, signature_path, message);
}

int verify_index_signature_by(const std::vector<MinisignKey>& keys, const std::string& index_path,
                              const std::string& signature_path, std::string& message) {
  MinisignLibraryHold hold;
  const std::string index_name = base_name(index_path);
  const std::string signature_name = base_name(signature_path);
  std::string signature_text;
  if (read_whole_file(signature_path, kMaxSignatureSize, signature_text) != 0) {
    return refuse(message, "Could not read the index signature " + signature_name);
  }
  std::string problem;
  std::optional<MinisignSignature> signature = parse_minisign_signature(signature_text, problem);
  if (!signature) {
    return refuse(message, "Index signature " + signature_name + " is malformed: " + problem);
  }
  std::string index_text;
  if (read_whole_file(index_path, kMaxIndexSize, index_text) != 0) {
    return refuse(message, "Could not read the update index " + index_name);
  }

  // Tells the two final refusals apart: no trusted key has the signature's id, or one has it but
  // the signature does not match the index.
  bool known_key = false;
  for (const MinisignKey& key : keys) {
    if (key.id != signature->key_id) continue;
    known_key = true;
    // Goes on rather than refusing, since another trusted key may carry the same id.
    if (!signature_matches(key, *signature, index_text)) continue;
    // Reached only once the index itself has matched. The trusted comment is checked separately,
    // and a mismatch refuses at once without trying further keys.
    if (!trusted_comment_matches(key, *signature)) {
      return refuse(message, "Index signature " + signature_name +
                                 " has a trusted comment that was altered after signing");
    }
    return 0;
  }
  if (!known_key) {
    return refuse(message, "Index signature " + signature_name + " was made by key " +
                               key_id_text(signature->key_id) + ", which is not trusted");
  }
  return refuse(message, "Index signature " + signature_name + " is not valid for " + index_name);
}

// Reads the #expires line out of the index text, so the answer can be relied on only after the
// signature over that text was verified; verify_signed_index keeps that order.
int check_index_freshness(const std::string& index_path, std::time_t now, std::string& message) {
  const std::string index_name = base_name(index_path);
  std::string index_text;
  if (read_whole_file(index_path, kMaxIndexSize, index_text) != 0) {
    return refuse(message, "Could not read the update index " + index_name);
  }
  std::time_t expires = 0;
  int found = find_index_expiry(index_text, expires);
  if (found == 0)
    return refuse(message, "Signed update index " + index_name + " has no #expires line");
  if (found < 0) {
    return refuse(message, "Signed update index " + index_name + " has a malformed #expires line");
  }
  // The expiry second itself still passes: with an expiry of 1000, a `now` of 1000 is accepted and
  // 1001 is refused.
  if (expires < now) {
    return refuse(message,
                  "Update index " + index_name + " expired at " + format_utc_time(expires));
  }
  return 0;
}

int verify_signed_index(const std::string& keys_dir, const std::string& index_path,
                        const std::string& signature_path, std::time_t now, std::string& message) {
  if (verify_index_signature(keys_dir, index_path, signature_path, message) != 0) {
    // Noted for a failed signature check only; an expired index has nothing to do with which keys
    // are trusted.
    note_trusted_keys(keys_dir);
    return -1;
  }
  return check_index_freshness(index_path, now, message);
}

std::string arrived_index_path() { return std::string(kIndexArrivalDir) + "/update.rev"; }

std::string arrived_signature_path() {
  return std::string(kIndexArrivalDir) + "/" + kIndexSignatureName;
}

// Gives `failed` when the arrival directory or the index could not be had, and `refused` when the
// index came but its signature did not arrive or did not verify. After `verified` the pair stays
// in the arrival directory until finish_signed_index is called.
SignedIndexFetch fetch_signed_index(RepositorySource& source) {
  const std::string arrival_index = arrived_index_path();
  const std::string arrival_signature = arrived_signature_path();
  if (make_dirs(kIndexArrivalDir, 0) != 0) {
    report(MSG_ERROR, "Couldn't create temporary directory (%s)", kIndexArrivalDir);
    return SignedIndexFetch::failed;
  }
  if (fetch_index_file(source, IndexFile::index, arrival_index) != 0) {
    finish_signed_index(false);
    return SignedIndexFetch::failed;
  }
  if (fetch_index_file(source, IndexFile::signature, arrival_signature) != 0) {
    // Removes the index that has already arrived, so no unverified copy is left behind.
    finish_signed_index(false);
    return SignedIndexFetch::refused;
  }
  std::string message;
  // Drops any cause noted earlier, so that the one reported under a refusal comes from this
  // verification.
  clear_failure_cause();
  if (verify_signed_index(kTrustedKeysDir, arrival_index, arrival_signature, std::time(nullptr),
                          message) != 0) {
    report(MSG_ERROR, "%s", message.c_str());
    report_failure_cause();
    finish_signed_index(false);
    return SignedIndexFetch::refused;
  }
  return SignedIndexFetch::verified;
}

// With `keep` the pair is renamed into the working directory, signature first; a failed rename
// gives -1. Without it both arrivals are deleted and the result is 0 even if one was never there,
// which lets fetch_signed_index call it after any failed step.
int finish_signed_index(bool keep) {
  const std::string arrival_index = arrived_index_path();
  const std::string arrival_signature = arrived_signature_path();
  if (keep) {
    // Should the process end between the two renames, the pair in place no
    // longer matches, which any later check of it refuses.
    if (::rename(arrival_signature.c_str(), kIndexSignatureName) != 0 ||
        ::rename(arrival_index.c_str(), "update.rev") != 0) {
      report(MSG_ERROR, "Could not put the verified update index in place");
      return -1;
    }
    return 0;
  }
  ::unlink(arrival_index.c_str());
  ::unlink(arrival_signature.c_str());
  return 0;
}
