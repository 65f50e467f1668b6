// The revision file readers over an update index of 10,000 steps: reading
// every line, and looking up the step of the last line (the longest walk);
// and walking a whole chain of steps with a scan of the index for every
// step, as the walk once did, against the index read once (RevisionWalk).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_scratch.h"
#include "revision/revision_file.h"
#include "update/revision_walk.h"

namespace {

constexpr int kIndexLines = 10000;

std::string revision_name(int number) { return "5." + std::to_string(number); }

// "5.N 5.N+1 update-5.N+1.zip SIZE" for N from 0 to 9,999.
std::string make_index() {
  std::string index;
  for (int n = 0; n < kIndexLines; ++n) {
    index += revision_name(n) + " " + revision_name(n + 1) + " update-" + revision_name(n + 1) +
             ".zip " + std::to_string(100000 + n) + "\n";
  }
  return index;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

void BM_ReadRevisionLine(benchmark::State& state) {
  BenchScratch scratch("read_revision_line");
  BenchScratch::write("update.rev", make_index());
  std::unique_ptr<FILE, FileCloser> in(std::fopen("update.rev", "re"));
  for (auto _ : state) {
    std::rewind(in.get());
    RevisionRecord record;
    int lines = 0;
    while (read_revision_line(in.get(), record) == 1) ++lines;
    if (lines != kIndexLines) state.SkipWithError("wrong line count");
  }
  state.SetItemsProcessed(state.iterations() * kIndexLines);
}
BENCHMARK(BM_ReadRevisionLine)->Unit(benchmark::kMicrosecond);

void BM_FindRevisionStepLastLine(benchmark::State& state) {
  BenchScratch scratch("find_revision_step");
  BenchScratch::write("update.rev", make_index());
  RevisionRecord wanted;
  wanted.revision = revision_name(kIndexLines - 1);
  for (auto _ : state) {
    RevisionRecord step;
    if (find_revision_step(wanted, step) != 1) state.SkipWithError("step not found");
    benchmark::DoNotOptimize(step);
  }
  state.SetItemsProcessed(state.iterations() * kIndexLines);
}
BENCHMARK(BM_FindRevisionStepLastLine)->Unit(benchmark::kMicrosecond);

// "5.N 5.N+1 update-5.N+1.zip SIZE" for N from 0 to `steps` - 1.
std::string make_chain(int steps) {
  std::string index;
  for (int n = 0; n < steps; ++n) {
    index += revision_name(n) + " " + revision_name(n + 1) + " u.zip 1000\n";
  }
  return index;
}

void BM_WalkScanningForEachStep(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  BenchScratch scratch("walk_scanning");
  BenchScratch::write("update.rev", make_chain(steps));
  for (auto _ : state) {
    RevisionRecord wanted, step;
    wanted.revision = revision_name(0);
    int walked = 0;
    while (find_revision_step(wanted, step) == 1) {
      wanted.revision = step.next_revision;
      ++walked;
    }
    if (walked != steps) state.SkipWithError("wrong step count");
  }
  state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_WalkScanningForEachStep)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

void BM_WalkIndexReadOnce(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  BenchScratch scratch("walk_read_once");
  BenchScratch::write("update.rev", make_chain(steps));
  for (auto _ : state) {
    RevisionWalk walk(revision_name(0));
    if (walk.for_each_step([](const RevisionRecord&) { return 0; }) != steps)
      state.SkipWithError("wrong step count");
  }
  state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_WalkIndexReadOnce)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
