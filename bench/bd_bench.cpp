// SPDX-License-Identifier: MIT
// The throughput of tevbd against a bare multi-threaded server doing the same exchange (greeting,
// ProcAlive request, "Alive" reply, close) in the same run, with 1 to 512 clients asking at once
// through the library's own client calls. Prints, per client count, how many times as long a
// question takes through tevbd as through the bare server. Every benchmark is bounded by its
// minimum time; run with --benchmark_repetitions=N for medians.
//
//   bin/bd_bench [--benchmark_min_time=0.5] [--benchmark_repetitions=3]
//
// With TEV_BENCH_TEVBD_PORT set, the questions go to a tevbd already listening on that port (one
// started under strace, say) instead of one of the bench's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "frame/creation_time.h"
#include "tev/tev.h"

namespace {

constexpr int kClientCounts[] = {1, 8, 16, 64, 512};

int listenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int freePort() {
  int port = 0;
  int fd = listenOnLoopback(&port);
  ::close(fd);
  return port;
}

std::string besideThisProgram(const std::string& name) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// tevbd in the foreground on a port of its own, ended by its pid. Its per-source cap is raised
// above the largest client count: every client of the bench comes from 127.0.0.1.
class Daemon {
 public:
  bool start() {
    port_ = freePort();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      std::string program = besideThisProgram("tevbd");
      std::string port = std::to_string(port_);
      ::execl(program.c_str(), program.c_str(), "-portnum", port.c_str(), "-timeout", "5",
              "-max-per-source", "4096", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char line[128] = {};
    ssize_t n = ::read(out[0], line, sizeof line - 1);
    ::close(out[0]);
    return n > 0 && std::strstr(line, "listening") != nullptr;
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string frameOf(const std::string& text) {
  auto n = static_cast<uint32_t>(text.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         text;
}

// The floor: one thread per core, each accepting, greeting, reading the request, answering and
// closing; no event loop, no parsing, no process table.
class BareServer {
 public:
  bool start() {
    listener_ = listenOnLoopback(&port_);
    if (listener_ < 0) return false;
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { serve(); });
    return true;
  }
  ~BareServer() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const std::string greeting = frameOf("TevBoolVersion 1");
    const std::string reply = frameOf("Alive");
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char buffer[64];
      if (::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) > 0 &&
          ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

int tevbdPort = 0;
int barePort = 0;

// The process asked about: a single-threaded child that waits for the bench to end, as a lock
// holder would. Asking about the bench itself would measure the kernel instead: reading the
// status of a process sums the times of all its threads, and the bench runs up to 512 of them.
pid_t askedAbout = -1;

std::string procAliveRequest() {
  uint32_t pid = static_cast<uint32_t>(askedAbout);
  return "ProcAlive " + std::to_string(pid) + " " +
         std::to_string(tevGetProcessCreationTimes(pid).utcField);
}

// A child that ends when the bench does: it waits for the end of a pipe only the bench holds.
pid_t startHolder() {
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(alive[1]);
    char byte;
    while (::read(alive[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(alive[0]);
  return pid;
}

// Connect, greeting, request, reply, close: what tevIsProcessAlive does for a remote owner. The
// port is process-wide, so each benchmark sets it before its threads start.
void askRepeatedly(benchmark::State& state, int port) {
  if (state.thread_index() == 0) tevBdProcessPortNum(std::to_string(port).c_str());
  const std::string request = procAliveRequest();
  for (auto _ : state) {
    int sock = -1;
    char* reply = nullptr;
    if (tevBdSendToDaemon("127.0.0.1", request.c_str(), &sock, nullptr) != TEV_OK ||
        !tevNetRead(sock, &reply) || std::strcmp(reply, "Alive") != 0) {
      if (sock >= 0) tevClose(sock);
      tevFree(reply);
      state.SkipWithError("ProcAlive failed");
      break;
    }
    tevFree(reply);
    tevClose(sock);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Bare(benchmark::State& state) { askRepeatedly(state, barePort); }
void BM_Tevbd(benchmark::State& state) { askRepeatedly(state, tevbdPort); }

// Keeps the questions per second of every run and prints the ratios at the end.
class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  ThroughputReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      rates_[{run.run_name.function_name, static_cast<int>(run.threads)}].push_back(
          rate->second.value);
    }
  }
  void printRatios() {
    std::printf("\nTime per question through tevbd / through the bare server (medians):\n");
    for (int clients : kClientCounts) {
      double bare = median({"BM_Bare", clients});
      double tevbd = median({"BM_Tevbd", clients});
      if (bare <= 0 || tevbd <= 0) continue;
      std::printf("  %3d clients: %.2f (%.0f questions/s against %.0f)\n", clients, bare / tevbd,
                  tevbd, bare);
    }
  }

 private:
  double median(const std::pair<std::string, int>& key) {
    auto found = rates_.find(key);
    if (found == rates_.end() || found->second.empty()) return 0;
    std::vector<double> v = found->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::pair<std::string, int>, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Daemon realDaemon;
  BareServer bareServer;
  const char* given = std::getenv("TEV_BENCH_TEVBD_PORT");
  if ((given == nullptr && !realDaemon.start()) || !bareServer.start()) {
    std::fprintf(stderr, "bd_bench: cannot start tevbd or the bare server\n");
    return 1;
  }
  tevbdPort = given != nullptr ? std::atoi(given) : realDaemon.port();
  askedAbout = startHolder();
  if (askedAbout < 0) {
    std::fprintf(stderr, "bd_bench: cannot start the process to ask about\n");
    return 1;
  }
  barePort = bareServer.port();
  tevBdInit();
  // Bare and tevbd alternate at each client count, so that both meet the same machine.
  for (int clients : kClientCounts) {
    benchmark::RegisterBenchmark("BM_Bare", BM_Bare)->Threads(clients)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Tevbd", BM_Tevbd)->Threads(clients)->UseRealTime();
  }
  ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  // The holder sees its pipe end when this process exits; it is reaped here.
  return 0;
}
