// The launcher's count of running copies of itself against the least a
// program can do to answer the same question: one pass over /proc.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/instance_count.h"

namespace {

int bareProcScan(const char* image) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  char link[300];
  char target[4096];
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::snprintf(link, sizeof link, "/proc/%s/exe", entry->d_name);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const char* name = std::strrchr(target, '/');
    if (strcasecmp(name != nullptr ? name + 1 : target, image) == 0) ++count;
  }
  closedir(proc);
  return count;
}

void BM_BareProcScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bareProcScan("zenjrun.exe"));
}

void BM_CountRunning(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zen::countRunning("zenjrun.exe"));
}

}  // namespace

BENCHMARK(BM_BareProcScan)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountRunning)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // The registry of an empty prefix: the count needs only the built-in perflib key.
  char dir[] = "/tmp/zentrak-bench-XXXXXX";
  if (mkdtemp(dir) != nullptr) setenv("ZENTRAK_PREFIX", dir, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rmdir(dir);
  return 0;
}
