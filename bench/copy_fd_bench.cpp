// copy_fd, the one copy loop of the updater, from a file in the page cache
// to a file: without progress reports (backups), with progress reports to the
// console (where they print nothing), and with progress frames to a front end
// that reads them on the other end of a socket.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench_scratch.h"
#include "files/file_helpers.h"
#include "files/unique_fd.h"
#include "report/report.h"

namespace {

constexpr long long kSourceSize = 64LL << 20;

// Reads and drops everything that arrives on `fd` until the other end closes.
void drain(int fd) {
  char buffer[65536];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void copy_loop(benchmark::State& state, long long expected_size) {
  BenchScratch scratch("copy_fd");
  BenchScratch::write("source", std::string(kSourceSize, 'x'));
  UniqueFd source(::open("source", O_RDONLY | O_CLOEXEC));
  for (auto _ : state) {
    ::lseek(source.get(), 0, SEEK_SET);
    UniqueFd target(create_file("target"));
    long long copied = copy_fd(source.get(), target.get(), -1, expected_size);
    if (copied != kSourceSize) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(state.iterations() * kSourceSize);
}

void BM_CopyFdToFile(benchmark::State& state) { copy_loop(state, 0); }
BENCHMARK(BM_CopyFdToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFdToFileWithConsoleProgress(benchmark::State& state) { copy_loop(state, kSourceSize); }
BENCHMARK(BM_CopyFdToFileWithConsoleProgress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFdToFileWithFrontEndProgress(benchmark::State& state) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  UniqueFd reader_end(ends[1]);
  std::thread reader(drain, reader_end.get());
  front_end_fd = ends[0];
  copy_loop(state, kSourceSize);
  front_end_fd = -1;
  ::close(ends[0]);
  reader.join();
}
BENCHMARK(BM_CopyFdToFileWithFrontEndProgress)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
