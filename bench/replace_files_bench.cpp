// Ways of writing new contents over existing installed files, and what it
// costs to make them survive a power cut: 500 files of 128 KiB replaced
//   - by truncating each and writing it again (not crash-safe: a cut leaves
//     empty or partial files);
//   - by writing a temporary file beside each and renaming it over (the
//     file is old or new, never partial, but its data may still be lost);
//   - the same with an fsync of every file and of its directory before the
//     next one (crash-safe, one file at a time);
//   - the same with the write-back of every file started at once
//     (sync_file_range) and one fsync pass over all of them at the end;
//   - the same with one syncfs of the file system at the end.
// Each iteration starts from files written back to disk (sync), and the
// time of a sync after it is reported as a counter: what a variant leaves
// for later. On ext4 a truncation and a rename over an existing file both
// start the write-back of the new data at once (auto_da_alloc).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "bench_scratch.h"

namespace {

constexpr int kFiles = 500;
constexpr std::size_t kFileSize = 128 * 1024;

enum class Replace {
  kTruncate,
  kRename,
  kRenameFsyncEach,
  kRenameSyncRangeThenFsync,
  kRenameSyncfs
};

std::string file_name(int n) { return "f" + std::to_string(n); }

void fsync_directory() {
  UniqueFd directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ::fsync(directory.get());
}

bool replace_all(Replace how, const std::string& data) {
  std::vector<UniqueFd> written;
  for (int n = 0; n < kFiles; ++n) {
    std::string name = file_name(n);
    if (how == Replace::kTruncate) {
      UniqueFd fd(::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        return false;
      continue;
    }
    std::string temporary = name + ".new";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      return false;
    if (how == Replace::kRenameFsyncEach && ::fsync(fd.get()) != 0) return false;
    if (how == Replace::kRenameSyncRangeThenFsync)
      ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::rename(temporary.c_str(), name.c_str()) != 0) return false;
    if (how == Replace::kRenameFsyncEach) fsync_directory();
    if (how == Replace::kRenameSyncRangeThenFsync) written.push_back(std::move(fd));
  }
  for (UniqueFd& fd : written) {
    if (::fsync(fd.get()) != 0) return false;
  }
  if (how == Replace::kRenameSyncRangeThenFsync) fsync_directory();
  if (how == Replace::kRenameSyncfs) {
    UniqueFd directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::syncfs(directory.get()) != 0) return false;
  }
  return true;
}

void BM_ReplaceFiles(benchmark::State& state, Replace how) {
  BenchScratch scratch("replace_files");
  std::string data(kFileSize, 'r');
  for (int n = 0; n < kFiles; ++n) BenchScratch::write(file_name(n), data);
  double sync_after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::sync();
    state.ResumeTiming();
    if (!replace_all(how, data)) state.SkipWithError("a file could not be replaced");
    state.PauseTiming();
    auto start = std::chrono::steady_clock::now();
    ::sync();
    sync_after += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  state.counters["sync_after_ms"] =
      benchmark::Counter(sync_after * 1000 / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<long long>(kFileSize));
}
BENCHMARK_CAPTURE(BM_ReplaceFiles, Truncate, Replace::kTruncate)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplaceFiles, Rename, Replace::kRename)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplaceFiles, RenameFsyncEach, Replace::kRenameFsyncEach)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplaceFiles, RenameSyncRangeThenFsync, Replace::kRenameSyncRangeThenFsync)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplaceFiles, RenameSyncfs, Replace::kRenameSyncfs)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
