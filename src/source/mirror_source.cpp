#include "source/mirror_source.h"

#include <cmath>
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

std::chrono::milliseconds retry_delay(const RetryPolicy& policy, int retry, double jitter) {
  double nominal = static_cast<double>(policy.first_delay.count()) *
                   std::pow(kDelayGrowth, static_cast<double>(retry - 1));
  return std::chrono::milliseconds(std::llround(nominal * (0.75 + jitter / 2)));
}

MirrorSource::MirrorSource(std::vector<Mirror> mirrors, RetryPolicy policy)
    : mirrors_(std::move(mirrors)), policy_(policy) {}

long long MirrorSource::fetch_from(int mirror, const std::string& remote_name,
                                   const std::string& local_path, long long expected_size,
                                   TransferCheck* check) {
  RepositorySource& source = *mirrors_.at(mirror).source;
  for (int retry = 1;; ++retry) {
    // A new attempt hashes and counts from its own first byte.
    if (check) *check = TransferCheck(check->byte_cap());
    long long got = source.fetch(remote_name, local_path, expected_size, check);
    if (got != -1) return got;
    failure_ = source.last_failure();
    if (failure_ != SourceFailure::transient || retry > policy_.retries) return -1;
    std::chrono::milliseconds wait = retry_delay(policy_, retry, draw_jitter());
    report(MSG_VERBOSE, "Fetching %s from %s again in %lld ms: %s", remote_name.c_str(),
           mirrors_[mirror].name.c_str(), static_cast<long long>(wait.count()), error_text);
    std::this_thread::sleep_for(wait);
  }
}

long long MirrorSource::fetch(const std::string& remote_name, const std::string& local_path,
                              long long expected_size, TransferCheck* check) {
  if (pinned_ >= 0) return fetch_from(pinned_, remote_name, local_path, expected_size, check);
  for (int tried = 0; tried < count(); ++tried) {
    int mirror = at_turn(tried);
    long long got = fetch_from(mirror, remote_name, local_path, expected_size, check);
    if (got != -1) return got;
    report(MSG_WARNING, "Mirror %s failed: %s: %s", name(mirror).c_str(), remote_name.c_str(),
           error_text);
  }
  return -1;
}

void MirrorSource::close() {
  for (Mirror& mirror : mirrors_) mirror.source->close();
}
