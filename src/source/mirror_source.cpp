/*
 * Runs a fetch over a list of mirrors in two nested loops: fetch and resume pack their arguments
 * into one Attempt, fetch_from_any picks the mirror, and fetch_from repeats the transfer there.
 * The Attempt goes by reference through both loops, so a resumed transfer continues on the next
 * mirror at the offset reached on the last. Waits are charged to a per-mirror total that lasts as
 * long as the MirrorSource, while the retry count starts again with each call of fetch_from.
 */
#include "source/mirror_source.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "files/transfer_check.h"
#include "report/report.h"

namespace {

// Each wait is this many times the one before.
constexpr double kDelayGrowth = 5.0;

double draw_jitter() {
  static std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

// Plain arithmetic, no <cmath>: the updater does not load the maths library
// (a third of a megabyte of resident memory) for one delay.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, int retry, double jitter) {
  // The nominal wait stops growing at 4/5 of the longest, so that the
  // jittered one stays within it and a fleet still spreads out.
  const double most = static_cast<double>(kLongestRetryWait.count()) * 4 / 5;
  double nominal = static_cast<double>(policy.first_delay.count());
  // Stopping at the ceiling keeps a large retry number from growing the value without end: 5000 ms
  // becomes 25000, then 125000, which is then cut to 48000.
  for (int grown = 1; grown < retry && nominal < most; ++grown) nominal *= kDelayGrowth;
  if (nominal > most) nominal = most;
  // Adding 0.5 makes the cast round to the nearest millisecond instead of down: 1 ms at jitter 0
  // is 0.75, which gives 1 and not 0.
  return std::min(
      kLongestRetryWait,
      std::chrono::milliseconds(static_cast<long long>(nominal * (0.75 + jitter / 2) + 0.5)));
}

std::optional<std::chrono::milliseconds> next_retry_wait(const RetryPolicy& policy, int retry,
                                                         double jitter,
                                                         std::chrono::milliseconds waited) {
  // Past this test some allowance is left, so the remainder below is above zero: after 270 s
  // waited, a 48 s delay is cut to 30 s.
  if (retry > policy.retries || waited >= kRetryWaitPerMirror) return std::nullopt;
  return std::min(retry_delay(policy, retry, jitter), kRetryWaitPerMirror - waited);
}

std::vector<std::chrono::milliseconds> plan_retry_waits(const RetryPolicy& policy,
                                                        const std::function<double()>& jitter) {
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds waited{0};
  for (int retry = 1;; ++retry) {
    std::optional<std::chrono::milliseconds> wait =
        next_retry_wait(policy, retry, jitter(), waited);
    if (!wait) return waits;
    waits.push_back(*wait);
    waited += *wait;
  }
}

std::string seconds_text(std::chrono::milliseconds wait) {
  long long whole = wait.count() / 1000;
  long long thousandths = wait.count() % 1000;
  std::string text = std::to_string(whole);
  if (thousandths == 0) return text;
  // Adding 1000 keeps the leading zeros: 250 gives "1250", then "250", then "25", and 1 gives
  // "001". As thousandths is not zero here, the loop stops at a nonzero digit.
  std::string decimals = std::to_string(1000 + thousandths).substr(1);
  while (decimals.back() == '0') decimals.pop_back();
  return text + "." + decimals;
}

// waited_ takes its size from the member mirrors_, which is declared and so initialised before it;
// the parameter has been moved from by then.
MirrorSource::MirrorSource(std::vector<Mirror> mirrors, RetryPolicy policy)
    : mirrors_(std::move(mirrors)),
      policy_(policy),
      waited_(mirrors_.size(), std::chrono::milliseconds(0)) {}

long long MirrorSource::fetch_from(int mirror, Attempt& attempt) {
  RepositorySource& source = *mirrors_.at(mirror).source;
  TransferCheck* check = attempt.check;
  for (int retry = 1;; ++retry) {
    long long got;
    if (attempt.resuming) {
      // What the attempts before brought and the check took stays.
      if (::truncate(attempt.local_path.c_str(), attempt.offset) != 0) attempt.offset = 0;
      // At offset 0 no earlier bytes are kept, so the check has to forget them too; only its byte
      // cap carries over.
      if (attempt.offset == 0 && check) *check = TransferCheck(check->byte_cap());
      bool from_start = false;
      got = source.resume(attempt.remote_name, attempt.local_path, attempt.offset,
                          attempt.expected_size, check, &from_start);
      if (from_start) attempt.from_start = true;
      // The check's count becomes the next offset, so it has to count from the file's first byte.
      // Without a check the next attempt starts from 0.
      attempt.offset = check ? check->received() : 0;
    } else {
      // A new attempt hashes and counts from its own first byte.
      if (check) *check = TransferCheck(check->byte_cap());
      got = source.fetch(attempt.remote_name, attempt.local_path, attempt.expected_size, check);
    }
    if (got != -1) return got;
    failure_ = source.last_failure();
    if (failure_ != SourceFailure::transient) return -1;
    std::optional<std::chrono::milliseconds> wait =
        next_retry_wait(policy_, retry, draw_jitter(), waited_[mirror]);
    if (!wait) return -1;
    waited_[mirror] += *wait;
    report(MSG_WARNING, "Retrying %s in %s s: %s", mirrors_[mirror].name.c_str(),
           seconds_text(*wait).c_str(), error_text);
    report(MSG_VERBOSE, "Fetching %s from %s again in %lld ms: %s", attempt.remote_name.c_str(),
           mirrors_[mirror].name.c_str(), static_cast<long long>(wait->count()), error_text);
    std::this_thread::sleep_for(*wait);
  }
}

// An empty list gives -1 without a fetch and leaves failure_ as it was.
long long MirrorSource::fetch_from_any(Attempt& attempt) {
  if (pinned_ >= 0) return fetch_from(pinned_, attempt);
  for (int tried = 0; tried < count(); ++tried) {
    int mirror = at_turn(tried);
    long long got = fetch_from(mirror, attempt);
    if (got != -1) return got;
    report(MSG_WARNING, "Mirror %s failed: %s: %s", name(mirror).c_str(),
           attempt.remote_name.c_str(), error_text);
  }
  return -1;
}

long long MirrorSource::fetch(const std::string& remote_name, const std::string& local_path,
                              long long expected_size, TransferCheck* check) {
  Attempt attempt{remote_name, local_path, expected_size, check, false, 0, true};
  return fetch_from_any(attempt);
}

// from_start is written on failure as well as success, so it must not be null. It stays true once
// one attempt has reported a start from the beginning.
long long MirrorSource::resume(const std::string& remote_name, const std::string& local_path,
                               long long offset, long long expected_size, TransferCheck* check,
                               bool* from_start) {
  Attempt attempt{remote_name, local_path, expected_size, check, true, offset, false};
  long long got = fetch_from_any(attempt);
  *from_start = attempt.from_start;
  return got;
}

void MirrorSource::close() {
  for (Mirror& mirror : mirrors_) mirror.source->close();
}
