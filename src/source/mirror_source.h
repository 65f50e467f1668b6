// A repository source made of several repositories that hold the same
// update files (mirrors), listed in order of preference. A fetch goes to
// one mirror, retried there after a transient failure (source/
// repository_source.h) with a growing, jittered, bounded wait, each
// announced in a MSG_WARNING ("Retrying MIRROR in N s: CAUSE"), and then, unless the
// caller pinned it to one mirror, to each other mirror in turn: the mirror
// that served the index first, then the others in list order. A mirror
// that fails is named in a MSG_WARNING with its cause; the fetch fails only
// when every mirror has failed, with the last failure's error_text.
//
// Checks that need the rest of the updater (an index's signature, an
// archive's digest) are made above the source: the caller pins the source
// to one mirror (use), makes the fetches and checks of one attempt, and
// moves on to the next mirror when they refuse what it brought
// (update/mirror_failover.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source/repository_source.h"

// How often and after how long a wait a transient failure is tried again
// on the same mirror: `retries` more attempts, the n-th after about
// first_delay * 5^(n-1) (each wait drawn between 3/4 and 5/4 of that),
// whatever the settings never more than kLongestRetryWait at once nor
// kRetryWaitPerMirror in all on one mirror in a run: a mirror that keeps
// answering 503 must not hold the installation lock for days.
struct RetryPolicy {
  int retries = 2;
  std::chrono::milliseconds first_delay{5000};
};

inline constexpr std::chrono::milliseconds kLongestRetryWait{60 * 1000};
inline constexpr std::chrono::milliseconds kRetryWaitPerMirror{5 * 60 * 1000};

// One repository of the list: how warnings name it (its words without any
// login) and its source.
struct Mirror {
  std::string name;
  std::unique_ptr<RepositorySource> source;
};

// The wait before retry number `retry` (1 for the first) of `policy`, with
// `jitter` in [0, 1) placing it between 3/4 and 5/4 of its nominal length;
// the nominal length grows no further than 4/5 of kLongestRetryWait.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, int retry, double jitter);

// The wait before retry number `retry` on a mirror that has waited
// `waited` in this run already: retry_delay cut to what is left of
// kRetryWaitPerMirror; nothing when the policy's
// retries are used up or nothing of that allowance is left.
std::optional<std::chrono::milliseconds> next_retry_wait(const RetryPolicy& policy, int retry,
                                                         double jitter,
                                                         std::chrono::milliseconds waited);

// Every wait one mirror that fails transiently every time would be given in
// a run, in order, with the jitter drawn by `jitter`.
std::vector<std::chrono::milliseconds> plan_retry_waits(const RetryPolicy& policy,
                                                        const std::function<double()>& jitter);

// A wait as an announcement shows it: whole seconds, or seconds with up to
// three decimals ("5", "0.25").
std::string seconds_text(std::chrono::milliseconds wait);

class MirrorSource : public RepositorySource {
 public:
  MirrorSource(std::vector<Mirror> mirrors, RetryPolicy policy);

  int count() const { return static_cast<int>(mirrors_.size()); }
  const std::string& name(int mirror) const { return mirrors_.at(mirror).name; }

  // The mirror tried at `turn` (0 first): the preferred one, then the
  // others in list order.
  int at_turn(int turn) const {
    if (turn == 0) return preferred_;
    return turn <= preferred_ ? turn - 1 : turn;
  }

  // Pins every fetch to `mirror` alone (no warning, no other mirror), or,
  // with -1, lets fetches go from one mirror to the next again.
  void use(int mirror) { pinned_ = mirror; }

  // Makes `mirror` the one each fetch tries first (the index's mirror).
  void prefer(int mirror) { preferred_ = mirror; }
  int preferred() const { return preferred_; }

  long long fetch(const std::string& remote_name, const std::string& local_path,
                  long long expected_size, TransferCheck* check = nullptr) override;
  // As fetch, each attempt (a retry, the next mirror) continuing from
  // where the one before was cut: the local file is cut back to the bytes
  // the check has taken, and the rest asked for from there.
  long long resume(const std::string& remote_name, const std::string& local_path, long long offset,
                   long long expected_size, TransferCheck* check, bool* from_start) override;
  SourceFailure last_failure() const override { return failure_; }
  void close() override;

 private:
  // One attempt on one mirror: a fetch, or with `resuming` a continued one.
  struct Attempt {
    const std::string& remote_name;
    const std::string& local_path;
    long long expected_size;
    TransferCheck* check;
    bool resuming;
    long long offset;
    bool from_start;
  };

  // One mirror, with its retries. Bytes written or -1.
  long long fetch_from(int mirror, Attempt& attempt);
  // Every mirror in turn (or the pinned one), warning of each that fails.
  long long fetch_from_any(Attempt& attempt);

  std::vector<Mirror> mirrors_;
  RetryPolicy policy_;
  // What each mirror has waited for retries in this run.
  std::vector<std::chrono::milliseconds> waited_;
  int pinned_ = -1;
  int preferred_ = 0;
  SourceFailure failure_ = SourceFailure::lasting;
};
