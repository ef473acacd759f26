// The DDE client and the identity queries against lumenpost-sim, each beside
// the least a program can do for the same exchange: raw round trips of the
// same sizes over a Unix socket to a second process. A ratio compares
// benchmarks that ran at different moments of a shared machine: run them with
// --benchmark_enable_random_interleaving=true (as bench/run does), so that a
// slow spell falls on both sides alike.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "terminal/dde_client.h"
#include "terminal/identity_queries.h"
#include "terminal/terminal_link.h"

namespace {

std::string prefix;
pid_t sim = -1;

// The client runs on one processor and every server on another, the same for
// the sim and the raw peers: where the scheduler happens to put two processes
// changes a round trip's time by a third, more than what is measured.
constexpr int kClientCpu = 0;
constexpr int kServerCpu = 1;

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // On a single processor there is nothing to choose.
  sched_setaffinity(0, sizeof set, &set);
}

// Starts the sim with its default scenario and waits for its ready line.
bool startSim() {
  char dir[] = "/tmp/zentrak-bench-dde-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  prefix = dir;
  setenv("ZENTRAK_PREFIX", dir, 1);
  int ready[2];
  if (pipe(ready) != 0) return false;
  sim = fork();
  if (sim == 0) {
    pinTo(kServerCpu);
    dup2(ready[1], 1);
    close(ready[0]);
    execl(ZEN_BENCH_BIN_DIR "/lumenpost-sim", "lumenpost-sim", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char line[256];
  const ssize_t n = read(ready[0], line, sizeof line);
  close(ready[0]);
  return n > 0;
}

void stopSim() {
  if (sim > 0) {
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
  }
  std::string command = "rm -rf '" + prefix + "'";
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", prefix.c_str());
}

// A second process that answers every request of `requestSize` bytes with
// `replySize` bytes.
struct RawPeer {
  int fd = -1;
  pid_t pid = -1;
  RawPeer(size_t requestSize, size_t replySize) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      pinTo(kServerCpu);
      close(pair[0]);
      std::vector<char> request(requestSize), reply(replySize, 'r');
      for (;;) {
        size_t got = 0;
        while (got < requestSize) {
          const ssize_t n = read(pair[1], request.data() + got, requestSize - got);
          if (n <= 0) _exit(0);
          got += static_cast<size_t>(n);
        }
        if (write(pair[1], reply.data(), replySize) != static_cast<ssize_t>(replySize)) _exit(0);
      }
    }
    close(pair[1]);
    fd = pair[0];
  }
  ~RawPeer() {
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  bool roundTrip(const std::vector<char>& request, std::vector<char>& reply) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return false;
    size_t got = 0;
    while (got < reply.size()) {
      const ssize_t n = read(fd, reply.data() + got, reply.size() - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
};

// Counts the DDE round trips the system makes.
class CountingOs : public zen::Os {
 public:
  int trips = 0;
  HCONV DdeConnect(DWORD i, HSZ s, HSZ t, PCONVCONTEXT c) override {
    ++trips;
    return Os::DdeConnect(i, s, t, c);
  }
  HDDEDATA DdeClientTransaction(LPBYTE d, DWORD n, HCONV c, HSZ i, UINT f, UINT t, DWORD w,
                                LPDWORD r) override {
    ++trips;
    return Os::DdeClientTransaction(d, n, c, i, f, t, w, r);
  }
};

// The sizes and counts the raw comparisons copy, measured once before any
// benchmark runs, so that they hold in whatever order the benchmarks run.
size_t screenSize = 0;
int collectTrips = 0;

bool measureExchanges() {
  zen::DdeClient client(40);
  HCONV conversation = nullptr;
  char* text = nullptr;
  if (client.Connect(zen::kTerminalService, zen::topicName(zen::kQueryTopic).c_str(),
                     &conversation) != zen::RC_OK ||
      client.Poke(conversation, "Transmit", "OP/W*") != zen::RC_OK ||
      client.Request(conversation, "LastReceive", &text) != zen::RC_OK || text == nullptr)
    return false;
  screenSize = std::strlen(text) + 1;
  zen::DdeClient::freeText(text);
  client.Disconnect(conversation);

  CountingOs counting;
  zen::OsOverride use(counting);
  zen::AgentIdentity identity;
  if (identity.Collect() != zen::RC_OK) return false;
  collectTrips = counting.trips;
  return true;
}

void BM_DdeClientRequest(benchmark::State& state) {
  zen::DdeClient client(40);
  HCONV conversation = nullptr;
  if (client.Connect(zen::kTerminalService, zen::topicName(zen::kQueryTopic).c_str(),
                     &conversation) != zen::RC_OK) {
    state.SkipWithError("no conversation with lumenpost-sim");
    return;
  }
  // A real answer screen to read back, again and again.
  client.Poke(conversation, "Transmit", "OP/W*");
  for (auto _ : state) {
    char* text = nullptr;
    if (client.Request(conversation, "LastReceive", &text) != zen::RC_OK) {
      state.SkipWithError("request failed");
      break;
    }
    zen::DdeClient::freeText(text);
  }
}

void BM_RawRoundTrip(benchmark::State& state) {
  // The request names its item; the reply is the same size as the item's text.
  const size_t request = sizeof "LastReceive" + 16;
  RawPeer peer(request, screenSize);
  std::vector<char> out(request, 'q'), in(screenSize);
  for (auto _ : state) {
    if (!peer.roundTrip(out, in)) {
      state.SkipWithError("the raw peer went away");
      break;
    }
  }
}

void BM_Collect(benchmark::State& state) {
  CountingOs counting;
  zen::OsOverride use(counting);
  for (auto _ : state) {
    counting.trips = 0;
    zen::AgentIdentity identity;
    if (identity.Collect() != zen::RC_OK || counting.trips != collectTrips) {
      state.SkipWithError("Collect failed or took another way");
      break;
    }
  }
  state.counters["round_trips"] = collectTrips;
}

void BM_RawRoundTripsOfCollect(benchmark::State& state) {
  RawPeer peer(32, 128);
  std::vector<char> out(32, 'q'), in(128);
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; i < collectTrips && ok; ++i) ok = peer.roundTrip(out, in);
    if (!ok) {
      state.SkipWithError("the raw peer went away");
      break;
    }
  }
  state.counters["round_trips"] = collectTrips;
}

}  // namespace

BENCHMARK(BM_DdeClientRequest)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRoundTrip)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Collect)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRoundTripsOfCollect)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pinTo(kClientCpu);
  if (!startSim()) {
    std::fprintf(stderr, "lumenpost-sim did not start\n");
    return 1;
  }
  int status = 0;
  if (measureExchanges()) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::fprintf(stderr, "the default scenario did not give a screen and an identity\n");
    status = 1;
  }
  benchmark::Shutdown();
  stopSim();
  return status;
}
