// Tidying the response lines of a long paged answer: pages of blank lines,
// each with a continuation mark at its end (not a prompt line, so the overlap
// search before the last prompt spans all of them), a page of only the
// prompt, then a last page of blank lines. Doubling the lines per page should
// double the time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "terminal/host_dialog.h"

namespace {

constexpr int kPages = 8;

std::vector<std::string> pagedLines(int blankLinesPerPage) {
  const std::string blank(64, ' ');
  auto padded = [](std::string text) { return text.append(64 - text.size(), ' '); };
  std::vector<std::string> lines;
  for (int page = 1; page <= kPages; ++page) {
    lines.insert(lines.end(), static_cast<size_t>(blankLinesPerPage), blank);
    lines.push_back(padded("P" + std::to_string(page) + " )>"));
  }
  lines.push_back(padded(")>"));
  lines.insert(lines.end(), static_cast<size_t>(blankLinesPerPage), blank);
  lines.push_back(padded("END"));
  return lines;
}

void BM_Tidy(benchmark::State& state) {
  const std::vector<std::string> lines = pagedLines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    zen::ResponseLines list;
    for (const std::string& line : lines) list.Append(line);
    state.ResumeTiming();
    list.Tidy();
    benchmark::DoNotOptimize(list.GetCount());
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}
// 60,000 blank lines per page is the largest a page of 65,535 bytes holds.
BENCHMARK(BM_Tidy)
    ->Arg(15000)
    ->Arg(30000)
    ->Arg(60000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
