// SPDX-License-Identifier: MIT
// tevbd against a floor: a bare event-driven server doing the same exchange (greeting,
// ProcAlive request, "Alive" reply, close) with the same bytes. Clients ask through the library's
// own question routine, the one tevIsProcessAlive uses for an owner on another host, 1 to 256 at
// once, for a fixed time per run; each repetition runs the floor and tevbd one after the other at
// each client count (which goes first alternates), so both meet the same machine. Per run it records the questions per second, the 99th percentile of the time one
// question takes, and the server's CPU time and voluntary context switches per question (summed
// over its threads from /proc). The last point asks one at a time again, after the burst of 256,
// of the same two servers.
//
//   bin/bd_bench [--repetitions N] [--seconds S] [--clients 1,16,64,256] [--json FILE]
//   bin/bd_bench --port N [--seconds S] [--clients ...]   only ask a daemon started by hand
//
// tevbd runs as a default daemon (only its port is set). The floor runs in a process of its own:
// one thread waits in accept (non-blocking, close-on-exec sockets, no socket option), greets
// each connection and adds it to the epoll set of one of its workers, as many as the loops tevbd
// would run, which wait for the request among their other connections, answer and close. It
// parses nothing and asks no process table. (Workers that each wait on the listening socket with
// EPOLLEXCLUSIVE, level-triggered, were tried: at 16 clients they stalled for milliseconds and
// some questions went unanswered.) A second floor does the same and also the least a liveness
// answer costs (kill and one read of /proc/PID/stat); its CPU is reported beside the first's.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/bd_client.h"
#include "frame/creation_time.h"
#include "tev/tev.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int repetitions = 5;
  double seconds = 1.0;
  std::vector<int> clients = {1, 16, 64, 256};
  std::string json;
  int externalPort = 0;  // ask a tevbd already listening there (one run under strace, say)
};

// At most this many questions per client and run, whatever the time: every load is bounded.
constexpr long kMostQuestionsPerClient = 200000;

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

unsigned loopCount() {
  return std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
}

std::string frameOf(const std::string& text) {
  auto n = static_cast<uint32_t>(text.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         text;
}

size_t frameLength(const std::string& frame) {
  auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(frame[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// kill(pid, 0) and one read of /proc/PID/stat for the pid of a "ProcAlive PID TIME" frame.
void lookUpProcess(const std::string& frame) {
  auto pid = static_cast<pid_t>(std::strtoul(frame.c_str() + 4 + std::strlen("ProcAlive "),
                                             nullptr, 10));
  if (pid <= 0 || ::kill(pid, 0) != 0) return;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char stat[512];
  ssize_t n = ::read(fd, stat, sizeof stat);
  (void)n;
  ::close(fd);
}

// The floor's threads, in the child process that runs them. Never returns. One thread waits in
// accept, greets each connection and puts it straight into one worker's epoll set, in turn; the
// workers wait on their sets, read the request, answer and close. The hand-off is one epoll_ctl
// and wakes nobody: the worker wakes when the request comes. With lookUp, a worker also does what
// a liveness answer costs at the least before it answers: kill(pid, 0) and one read of
// /proc/PID/stat for the process the request names.
[[noreturn]] void serveFloor(int listener, bool lookUp) {
  const std::string greeting = frameOf("TevBoolVersion 1");
  const std::string reply = frameOf("Alive");
  auto work = [&reply, lookUp](int epoll) {
    struct epoll_event ready[64];
    char buffer[512];
    std::unordered_map<int, std::string> pending;  // what came of each connection's request
    for (;;) {
      int n = ::epoll_wait(epoll, ready, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        // TCP may hand over the length and the text of a frame apart: answer once both came.
        std::string& got = pending[fd];
        ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r < 0 && errno == EAGAIN) continue;
        if (r > 0) got.append(buffer, static_cast<size_t>(r));
        if (r > 0 && (got.size() < 4 || got.size() < 4 + frameLength(got))) continue;
        if (r > 0 && lookUp) lookUpProcess(got);
        if (r > 0) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        pending.erase(fd);
        ::close(fd);
      }
    }
  };
  std::vector<int> workers;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < loopCount(); ++i) {
    workers.push_back(::epoll_create1(EPOLL_CLOEXEC));
    threads.emplace_back(work, workers.back());
  }
  for (size_t next = 0;; next = (next + 1) % workers.size()) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) continue;
    if (::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(greeting.size())) {
      ::close(c);
      continue;
    }
    struct epoll_event e = {};
    e.events = EPOLLIN;
    e.data.fd = c;
    ::epoll_ctl(workers[next], EPOLL_CTL_ADD, c, &e);
  }
}

// A server in a child process, ended by its pid.
class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { stop(); }

  // The floor, forked from this process before it starts any thread of its own.
  bool startFloor(bool lookUp) {
    int listener = listenOnLoopback(&port_);
    if (listener < 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) serveFloor(listener, lookUp);
    ::close(listener);
    return pid_ > 0;
  }

  // A daemon someone else started, on port.
  void useExternal(int port) {
    port_ = port;
    external_ = true;
  }

  // A default tevbd in the foreground, started with posix threads of the bench already running.
  bool startTevbd() {
    port_ = freePort();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    std::string program = besideThisProgram("tevbd");
    std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(program.c_str(), program.c_str(), "-portnum", port.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char line[128] = {};
    ssize_t n = ::read(out[0], line, sizeof line - 1);
    ::close(out[0]);
    return n > 0 && std::strstr(line, "listening") != nullptr;
  }

  void stop() {
    if (pid_ <= 0 || external_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool external_ = false;
};

// CPU time (ns) and voluntary context switches of every thread of a process.
struct Usage {
  double cpuNanoseconds = 0;
  double switches = 0;
};

Usage usageOf(pid_t pid) {
  Usage usage;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return usage;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string task = tasks + "/" + entry->d_name;
    std::ifstream schedstat(task + "/schedstat");
    double onCpu = 0;
    if (schedstat >> onCpu) usage.cpuNanoseconds += onCpu;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        usage.switches += std::atof(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
      }
    }
  }
  ::closedir(dir);
  return usage;
}

// The process asked about: a single-threaded child that waits for the bench to end, as a lock
// holder would. Asking about the bench itself would measure the kernel instead: reading the
// status of a process sums the times of all its threads, and the bench runs up to 256 of them.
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

struct RunResult {
  double questionsPerSecond = 0;
  double p99Microseconds = 0;
  double cpuMicroseconds = 0;      // per question
  double switchesPerQuestion = 0;  // voluntary, per question
  long failures = 0;
};

// Connect, greeting, request, reply, close: what tevIsProcessAlive does for an owner on another
// host, through the same routine (which sends the request frame in one piece, as every question
// with a reply to follow is sent).
bool askOnce(const std::string& request) {
  tev::bd::ReceivedText reply;
  char* err = nullptr;
  int rc = tev::bd::askDaemon("127.0.0.1", request.c_str(), &reply, &err);
  bool ok = rc == TEV_OK && std::strcmp(reply.get(), "Alive") == 0;
  tevFree(err);
  return ok;
}

RunResult measure(const Server& server, int clients, double seconds, const std::string& request) {
  tevBdProcessPortNum(std::to_string(server.port()).c_str());
  std::vector<std::vector<float>> latencies(static_cast<size_t>(clients));
  std::atomic<long> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<float>& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(4096);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      Clock::time_point end =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      for (long q = 0; q < kMostQuestionsPerClient; ++q) {
        Clock::time_point start = Clock::now();
        if (start >= end) break;
        if (!askOnce(request)) ++failures;
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - start).count());
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  Usage before = usageOf(server.pid());
  Clock::time_point started = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  Usage after = usageOf(server.pid());

  std::vector<float> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  RunResult result;
  result.failures = failures.load();
  if (all.empty()) return result;
  auto questions = static_cast<double>(all.size());
  size_t p99 = std::min(all.size() - 1, static_cast<size_t>(questions * 0.99));
  std::nth_element(all.begin(), all.begin() + static_cast<long>(p99), all.end());
  result.questionsPerSecond = questions / elapsed;
  result.p99Microseconds = all[p99];
  result.cpuMicroseconds = (after.cpuNanoseconds - before.cpuNanoseconds) / 1000 / questions;
  result.switchesPerQuestion = (after.switches - before.switches) / questions;
  return result;
}

struct Point {
  std::string name;
  int clients;
  std::vector<RunResult> tevbd;
  std::vector<RunResult> floor;
  std::vector<RunResult> lookUpFloor;  // the floor that also reads the process table
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
std::vector<double> each(const Point& p, F f) {
  std::vector<double> out;
  for (size_t i = 0; i < p.tevbd.size() && i < p.floor.size(); ++i) {
    out.push_back(f(p.tevbd[i], p.floor[i]));
  }
  return out;
}

std::string spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char text[128];
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::snprintf(text, sizeof text, format, median(v));
  std::string out = text;
  std::snprintf(text, sizeof text, format, *lo);
  out += " [" + std::string(text) + "–";
  std::snprintf(text, sizeof text, format, *hi);
  return out + text + "]";
}

void printPoints(const std::vector<Point>& points) {
  std::printf("\nMedians over the repetitions [lowest–highest]; ratios are tevbd over the floor "
              "of the same repetition.\n");
  for (const Point& p : points) {
    std::printf("\n%s\n", p.name.c_str());
    auto tq = each(p, [](const RunResult& t, const RunResult&) { return t.questionsPerSecond; });
    auto fq = each(p, [](const RunResult&, const RunResult& f) { return f.questionsPerSecond; });
    std::printf("  questions/s        tevbd %s   floor %s\n", spread(tq, "%.0f").c_str(),
                spread(fq, "%.0f").c_str());
    std::printf("  time per question  ratio %s\n",
                spread(each(p, [](const RunResult& t, const RunResult& f) {
                         return f.questionsPerSecond / t.questionsPerSecond;
                       }), "%.2f").c_str());
    auto tp = each(p, [](const RunResult& t, const RunResult&) { return t.p99Microseconds; });
    auto fp = each(p, [](const RunResult&, const RunResult& f) { return f.p99Microseconds; });
    std::printf("  p99 (µs)           tevbd %s   floor %s   ratio %s\n", spread(tp, "%.0f").c_str(),
                spread(fp, "%.0f").c_str(),
                spread(each(p, [](const RunResult& t, const RunResult& f) {
                         return t.p99Microseconds / f.p99Microseconds;
                       }), "%.2f").c_str());
    auto tc = each(p, [](const RunResult& t, const RunResult&) { return t.cpuMicroseconds; });
    auto fc = each(p, [](const RunResult&, const RunResult& f) { return f.cpuMicroseconds; });
    std::printf("  CPU/question (µs)  tevbd %s   floor %s   ratio %s\n", spread(tc, "%.1f").c_str(),
                spread(fc, "%.1f").c_str(),
                spread(each(p, [](const RunResult& t, const RunResult& f) {
                         return t.cpuMicroseconds / f.cpuMicroseconds;
                       }), "%.2f").c_str());
    std::vector<double> lc;
    std::vector<double> lr;
    for (size_t i = 0; i < p.tevbd.size() && i < p.lookUpFloor.size(); ++i) {
      lc.push_back(p.lookUpFloor[i].cpuMicroseconds);
      lr.push_back(p.tevbd[i].cpuMicroseconds / p.lookUpFloor[i].cpuMicroseconds);
    }
    std::printf("  CPU/question (µs)  floor reading the process table %s   ratio %s\n",
                spread(lc, "%.1f").c_str(), spread(lr, "%.2f").c_str());
    auto ts = each(p, [](const RunResult& t, const RunResult&) { return t.switchesPerQuestion; });
    auto fs = each(p, [](const RunResult&, const RunResult& f) { return f.switchesPerQuestion; });
    std::printf("  switches/question  tevbd %s   floor %s\n", spread(ts, "%.2f").c_str(),
                spread(fs, "%.2f").c_str());
    long failedTevbd = 0;
    long failedFloor = 0;
    for (const auto& r : p.tevbd) failedTevbd += r.failures;
    for (const auto& r : p.floor) failedFloor += r.failures;
    if (failedTevbd + failedFloor > 0) {
      std::printf("  FAILED QUESTIONS: tevbd %ld, floor %ld\n", failedTevbd, failedFloor);
    }
  }
}

void writeRuns(FILE* out, const std::vector<RunResult>& runs) {
  std::fputs("[", out);
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunResult& r = runs[i];
    std::fprintf(out,
                 "%s{\"questions_per_second\": %.1f, \"p99_us\": %.1f, \"cpu_us\": %.2f, "
                 "\"switches\": %.3f, \"failures\": %ld}",
                 i == 0 ? "" : ", ", r.questionsPerSecond, r.p99Microseconds, r.cpuMicroseconds,
                 r.switchesPerQuestion, r.failures);
  }
  std::fputs("]", out);
}

bool writeJson(const std::string& path, const std::vector<Point>& points) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  std::fputs("[\n", out);
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    std::fprintf(out, "  {\"name\": \"%s\", \"clients\": %d, \"tevbd\": ", p.name.c_str(),
                 p.clients);
    writeRuns(out, p.tevbd);
    std::fputs(", \"floor\": ", out);
    writeRuns(out, p.floor);
    std::fputs(", \"floor_look_up\": ", out);
    writeRuns(out, p.lookUpFloor);
    std::fprintf(out, "}%s\n", i + 1 < points.size() ? "," : "");
  }
  std::fputs("]\n", out);
  return std::fclose(out) == 0;
}

// With --port: only the questions, to a daemon started by hand, at each client count.
int askExternal(const Options& options, const std::string& request) {
  Server external;
  external.useExternal(options.externalPort);
  for (int clients : options.clients) {
    RunResult r = measure(external, clients, options.seconds, request);
    std::printf("%d clients: %.0f questions/s, p99 %.0f µs, %ld failed\n", clients,
                r.questionsPerSecond, r.p99Microseconds, r.failures);
  }
  return 0;
}

bool parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return false;
    if (arg == "--repetitions") {
      options->repetitions = std::atoi(value);
      if (options->repetitions < 1 || options->repetitions > 99) return false;
    } else if (arg == "--seconds") {
      options->seconds = std::atof(value);
      if (!(options->seconds > 0 && options->seconds <= 60)) return false;
    } else if (arg == "--clients") {
      options->clients.clear();
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) {
        int n = std::atoi(item.c_str());
        if (n < 1 || n > 1024) return false;
        options->clients.push_back(n);
      }
    } else if (arg == "--port") {
      options->externalPort = std::atoi(value);
    } else if (arg == "--json") {
      options->json = value;
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: bd_bench [--repetitions N] [--seconds S] [--clients 1,16,64,256] "
                         "[--json FILE]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  pid_t holder = startHolder();
  if (holder < 0) {
    std::fprintf(stderr, "bd_bench: cannot start the process to ask about\n");
    return 1;
  }
  auto pid = static_cast<uint32_t>(holder);
  const std::string request = "ProcAlive " + std::to_string(pid) + " " +
                              std::to_string(tevGetProcessCreationTimes(pid).utcField);
  tevBdInit();

  if (options.externalPort > 0) return askExternal(options, request);

  std::vector<Point> points;
  for (int clients : options.clients) {
    points.push_back({std::to_string(clients) + (clients == 1 ? " client" : " clients"), clients,
                      {}, {}, {}});
  }
  points.push_back({"1 client, after the burst", 1, {}, {}, {}});

  for (int rep = 0; rep < options.repetitions; ++rep) {
    // Fresh servers each repetition, so the first point meets a daemon that has run no loop but
    // its first.
    Server floor;
    Server lookUpFloor;
    Server tevbd;
    if (!floor.startFloor(false) || !lookUpFloor.startFloor(true) || !tevbd.startTevbd()) {
      std::fprintf(stderr, "bd_bench: cannot start tevbd or the floor\n");
      return 1;
    }
    for (Point& p : points) {
      // The three take turns at going first, one repetition to the next.
      const Server* servers[] = {&floor, &tevbd, &lookUpFloor};
      std::vector<RunResult>* results[] = {&p.floor, &p.tevbd, &p.lookUpFloor};
      for (int turn = 0; turn < 3; ++turn) {
        int which = (turn + rep) % 3;
        results[which]->push_back(measure(*servers[which], p.clients, options.seconds, request));
      }
      std::fprintf(stderr, "repetition %d, %s: tevbd %.0f/s, floor %.0f/s\n", rep + 1,
                   p.name.c_str(), p.tevbd.back().questionsPerSecond,
                   p.floor.back().questionsPerSecond);
    }
  }
  printPoints(points);
  if (!options.json.empty() && !writeJson(options.json, points)) {
    std::perror(options.json.c_str());
    return 1;
  }
  return 0;
}
