// Signed update indexes. An installation whose trusted-keys/ directory holds
// at least one minisign public key file ("*.pub") trusts only an index that
// one of those keys signed: the install and retrieve-only runs fetch
// update.rev and update.rev.minisig into a temporary directory, verify the
// signature and the index's "#expires" time, and walk the verified copy
// there. Only a run that ends without failure puts it in place of the
// previous update.rev and update.rev.minisig, so a refused index, or a run
// refused on the way (an archive that does not match, a step without
// digest), never replaces a good one.
//
// The verification functions are usable on their own (for instance by a
// viewer that shows what is pending) and report nothing: each gives 0, or
// -1 with a message that says what is wrong and with which file. The
// functions of a run (fetch_signed_index, finish_signed_index) report their
// failures as the updater's errors.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// kTrustedKeysDir, kIndexSignatureName and the other names of the layout.
#include "base/installation_layout.h"
#include "revision/minisign.h"
#include "source/repository_source.h"

// True when `keys_dir` holds at least one "*.pub" entry, and also when it
// exists but cannot be listed: an unreadable trust anchor must fail closed,
// never make the installation unsigned.
bool installation_is_signed(const std::string& keys_dir);

// Reads every "*.pub" file of `keys_dir`. 0 with `keys` filled (in name
// order), or -1 with `message` naming the first file that cannot be read or
// is not a minisign public key.
int load_trusted_keys(const std::string& keys_dir, std::vector<MinisignKey>& keys,
                      std::string& message);

// Verifies that `signature_path` holds a signature of the file
// `index_path` made by a key of `keys_dir`, its trusted comment included.
// 0, or -1 with `message`.
int verify_index_signature(const std::string& keys_dir, const std::string& index_path,
                           const std::string& signature_path, std::string& message);

// The same with the trusted keys given.
int verify_index_signature_by(const std::vector<MinisignKey>& keys, const std::string& index_path,
                              const std::string& signature_path, std::string& message);

// Reads one public key file: 0 with `key`, or -1 with `message`.
int load_key_file(const std::string& path, MinisignKey& key, std::string& message);

// 0 when the index at `index_path` holds one "#expires" line whose time is
// not before `now`; -1 with `message` otherwise.
int check_index_freshness(const std::string& index_path, std::time_t now, std::string& message);

// Both checks above, the signature first.
int verify_signed_index(const std::string& keys_dir, const std::string& index_path,
                        const std::string& signature_path, std::time_t now, std::string& message);

enum class SignedIndexFetch {
  verified,  // at arrived_index_path() and arrived_signature_path()
  failed,    // the index itself could not be fetched; reported as such
  refused,   // signature or freshness refused, one MSG_ERROR reported
};

// Where a signed run keeps the verified index and its signature until the
// run ends.
std::string arrived_index_path();
std::string arrived_signature_path();

// Fetches update.rev and its signature from `source` into a temporary
// directory of the installation, each within its cap (index_fetch.h), and
// verifies them against trusted-keys/; a failure or refusal is reported.
SignedIndexFetch fetch_signed_index(RepositorySource& source);

// The end of a signed run: with `keep`, the verified index and signature
// are renamed to update.rev and update.rev.minisig (0, or -1 after
// reporting "Could not put the verified update index in place"); without,
// they are removed (0).
int finish_signed_index(bool keep);
