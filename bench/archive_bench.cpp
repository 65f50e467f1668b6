// list_archive over an update archive of 10,000 entries, with its notes.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_scratch.h"
#include "files/archive.h"
#include "files/zip_writer.h"

namespace {

constexpr int kEntries = 10000;

bool make_archive(const std::string& path) {
  ZipWriter writer(path);
  if (!writer.valid()) return false;
  // Stops one short of kEntries because the "linux" entry added below is the last one: 9,999
  // numbered entries and that one make the 10,000 the benchmark checks for.
  for (int n = 0; n < kEntries - 1; ++n) {
    // The remainder spreads the entries over 50 directories, so n = 123 becomes
    // plugins/family23/check123.
    std::string name = "plugins/family" + std::to_string(n % 50) + "/check" + std::to_string(n);
    if (!writer.add(name + ".nasl%644%0%0", "# check " + std::to_string(n) + "\n")) return false;
  }
  if (!writer.add("linux", "")) return false;
  return writer.close(std::string("Notes of a large update.\n"));
}

void BM_ListArchive(benchmark::State& state) {
  BenchScratch scratch("list_archive");
  if (!make_archive("update.zip")) {
    state.SkipWithError("cannot write the archive");
    return;
  }
  for (auto _ : state) {
    std::optional<std::string> notes;
    std::optional<FileList> list = list_archive("update.zip", &notes);
    // The size is checked in each iteration, so a listing that fails or comes up short is reported
    // as an error instead of being timed as a fast run.
    if (!list || list->size() != kEntries) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ListArchive)->Unit(benchmark::kMillisecond);

}  // namespace
