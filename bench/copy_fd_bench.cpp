// copy_fd, the one copy loop of the updater, which moves every download and
// every backup in large blocks (copy_file_range between regular files)
// while reporting progress per 4096 bytes as the old loop of 4096-byte reads
// did:
// - from a file in the page cache to a file, without progress reports (as a
//   backup copy), with progress reports to the console (which prints
//   nothing for them), with progress frames to a front end reading them,
//   and with a transfer check (SHA-256 of every byte, through the buffer);
// - from a socket to a file, as a download, once with every read delivering
//   a whole block and once after a short first read, which leaves every
//   later write off the page boundaries.
// A plain read/write loop with 64 KiB blocks (what cp and curl use) runs
// beside it for reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "bench_scratch.h"
#include "files/file_helpers.h"
#include "files/transfer_check.h"
#include "report/report.h"

namespace {

constexpr long long kSourceSize = 64LL << 20;
constexpr std::size_t kReferenceBlock = 64 * 1024;

using Copier = long long (*)(int in, int out, long long expected_size);

long long updater_copy(int in, int out, long long expected_size) {
  return copy_fd(in, out, -1, expected_size);
}

long long checked_copy(int in, int out, long long expected_size) {
  TransferCheck check;
  return copy_fd(in, out, -1, expected_size, &check);
}

long long reference_copy(int in, int out, long long) {
  std::vector<char> buffer(kReferenceBlock);
  long long total = 0;
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got <= 0) return got == 0 ? total : -1;
    if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) return -1;
    total += got;
  }
}

// Reads and drops everything that arrives on `fd` until the other end closes.
void drain(int fd) {
  char buffer[65536];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void copy_file_to_file(benchmark::State& state, Copier copier, long long expected_size) {
  BenchScratch scratch("copy_fd");
  BenchScratch::write("source", std::string(kSourceSize, 'x'));
  UniqueFd source(::open("source", O_RDONLY | O_CLOEXEC));
  for (auto _ : state) {
    ::lseek(source.get(), 0, SEEK_SET);
    UniqueFd target(create_file("target"));
    if (copier(source.get(), target.get(), expected_size) != kSourceSize)
      state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(state.iterations() * kSourceSize);
}

void BM_CopyFdFileToFile(benchmark::State& state) { copy_file_to_file(state, updater_copy, 0); }
BENCHMARK(BM_CopyFdFileToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reference64KiBFileToFile(benchmark::State& state) {
  copy_file_to_file(state, reference_copy, 0);
}
BENCHMARK(BM_Reference64KiBFileToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFdFileToFileConsoleProgress(benchmark::State& state) {
  copy_file_to_file(state, updater_copy, kSourceSize);
}
BENCHMARK(BM_CopyFdFileToFileConsoleProgress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFdFileToFileWithCheck(benchmark::State& state) {
  copy_file_to_file(state, checked_copy, 0);
}
BENCHMARK(BM_CopyFdFileToFileWithCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFdFileToFileFrontEndProgress(benchmark::State& state) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  UniqueFd reader_end(ends[1]);
  std::thread reader(drain, reader_end.get());
  front_end_fd = ends[0];
  copy_file_to_file(state, updater_copy, kSourceSize);
  front_end_fd = -1;
  ::close(ends[0]);
  reader.join();
}
BENCHMARK(BM_CopyFdFileToFileFrontEndProgress)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends `first` bytes and waits (bounded) until the reader has taken them,
// then the rest of kSourceSize in large writes, and closes its end.
void feed(int fd, int reader_fd, long long first) {
  std::string block(1 << 16, 'y');
  long long left = kSourceSize;
  if (first > 0) {
    ::write(fd, block.data(), static_cast<std::size_t>(first));
    left -= first;
    int pending = 1;
    for (int wait = 0; wait < 1000 && pending > 0; ++wait) {
      ::ioctl(reader_fd, FIONREAD, &pending);
      if (pending > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  while (left > 0) {
    std::size_t wanted = static_cast<std::size_t>(std::min<long long>(left, block.size()));
    ssize_t sent = ::write(fd, block.data(), wanted);
    if (sent <= 0) break;
    left -= sent;
  }
  ::close(fd);
}

void copy_socket_to_file(benchmark::State& state, Copier copier, long long first_read) {
  BenchScratch scratch("copy_fd_socket");
  for (auto _ : state) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      state.SkipWithError("no socket pair");
      return;
    }
    UniqueFd reader_end(ends[0]);
    std::thread feeder(feed, ends[1], ends[0], first_read);
    UniqueFd target(create_file("target"));
    long long copied = copier(reader_end.get(), target.get(), 0);
    feeder.join();
    if (copied != kSourceSize) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(state.iterations() * kSourceSize);
}

void BM_CopyFdSocketToFile(benchmark::State& state) { copy_socket_to_file(state, updater_copy, 0); }
BENCHMARK(BM_CopyFdSocketToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFdSocketToFileAfterShortRead(benchmark::State& state) {
  copy_socket_to_file(state, updater_copy, 1000);
}
BENCHMARK(BM_CopyFdSocketToFileAfterShortRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reference64KiBSocketToFile(benchmark::State& state) {
  copy_socket_to_file(state, reference_copy, 0);
}
BENCHMARK(BM_Reference64KiBSocketToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
