// The cost of one liveness question to a real tevbd on loopback, against the floor of the same
// exchange without the daemon: a bare connect, send, receive and close to a minimal server.
// Prints the ratio at the end. Every benchmark is bounded by its minimum time.
//
//   bin/bd_bench [--benchmark_min_time=0.5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "frame/creation_time.h"
#include "support/bench_support.h"
#include "tev/tev.h"

namespace {

int listenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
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

// tevbd in the foreground on a port of its own, ended by its pid.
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
              static_cast<char*>(nullptr));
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

// The floor: accept, read the request, answer, close; nothing else.
class BareServer {
 public:
  bool start() {
    listener_ = listenOnLoopback(&port_);
    if (listener_ < 0) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~BareServer() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buffer[64];
      if (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        static const char kReply[] = "\0\0\0\x05" "Alive";
        ::send(fd, kReply, 9, MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

BareServer* bare = nullptr;

std::string procAliveRequest() {
  uint32_t pid = static_cast<uint32_t>(::getpid());
  return "ProcAlive " + std::to_string(pid) + " " +
         std::to_string(tevGetProcessCreationTimes(pid).utcField);
}

void BM_BareConnectSendRecv(benchmark::State& state) {
  const std::string text = procAliveRequest();
  const auto n = static_cast<uint32_t>(text.size());
  const std::string request = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n)} +
                              text;
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(bare->port()));
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char reply[16];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
        ::recv(fd, reply, sizeof reply, MSG_WAITALL) != 9) {
      ::close(fd);
      state.SkipWithError("bare exchange failed");
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// Connect, greeting, request, reply, close: what tevIsProcessAlive does for a remote owner.
void BM_ProcAliveRoundTrip(benchmark::State& state) {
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

}  // namespace

BENCHMARK(BM_BareConnectSendRecv)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_ProcAliveRoundTrip)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_ProcAliveRoundTrip)->MinTime(0.5)->UseRealTime()->Threads(8);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Daemon realDaemon;
  BareServer bareServer;
  if (!realDaemon.start() || !bareServer.start()) {
    std::fprintf(stderr, "bd_bench: cannot start tevbd or the bare server\n");
    return 1;
  }
  bare = &bareServer;
  tevBdInit();
  tevBdProcessPortNum(std::to_string(realDaemon.port()).c_str());
  tevbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("ProcAlive round trip through tevbd / bare connect+send+recv",
                      "BM_ProcAliveRoundTrip", "BM_BareConnectSendRecv");
  benchmark::Shutdown();
  return 0;
}
