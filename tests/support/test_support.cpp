// SPDX-License-Identifier: MIT
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tevtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tev-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string binPath(const std::string& name) { return std::string(TEV_TEST_BIN_DIR) + "/" + name; }
namespace {

// Every ancestor of path may be entered by any user.
bool reachableByAll(const std::string& path) {
  std::string dir = path;
  while (!dir.empty() && dir != "/") {
    dir = dir.substr(0, dir.rfind('/'));
    struct stat st;
    if (::stat(dir.empty() ? "/" : dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}

// A directory of copies for other users, removed when the process ends: bin and lib in the
// build tree's shape, the library's files among them, which the programs find relative to
// themselves.
struct SharedBinDir {
  std::string root;
  std::string bin;
  SharedBinDir() {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/tev-anyuser-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    bin = root + "/bin";
    const fs::path lib = fs::path(bin) / fs::path(TEV_TEST_LIB_DIR).lexically_relative(TEV_TEST_BIN_DIR);
    fs::create_directories(bin);
    fs::create_directories(lib);
    for (const auto& entry : fs::directory_iterator(TEV_TEST_LIB_DIR)) {
      if (entry.path().filename().string().rfind("libtev.so", 0) != 0) continue;
      fs::copy(entry.path(), lib / entry.path().filename(), fs::copy_options::copy_symlinks);
    }
    for (fs::path dir = lib; dir.string().size() > root.size(); dir = dir.parent_path()) {
      ::chmod(dir.c_str(), 0755);
    }
    ::chmod(bin.c_str(), 0755);
    ::chmod(root.c_str(), 0755);
  }
  ~SharedBinDir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

}  // namespace

std::string binPathForAnyUser(const std::string& name) {
  std::string original = binPath(name);
  if (reachableByAll(original)) return original;
  static SharedBinDir shared;
  std::string copy = shared.bin + "/" + name;
  if (!exists(copy)) {
    std::filesystem::copy_file(original, copy);
    ::chmod(copy.c_str(), 0755);
  }
  return copy;
}

std::string libPath(const std::string& name) { return std::string(TEV_TEST_LIB_DIR) + "/" + name; }

namespace {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void execChild(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extraEnv) {
  for (const auto& kv : extraEnv) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) ::unsetenv(kv.c_str());
    else ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
  auto args = cStrings(argv);
  ::execvp(args[0], args.data());
  std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
  ::_exit(127);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    execChild(argv, extraEnv);
  }
  ::close(out[1]);
  ::close(in[0]);
  out_ = out[0];
  in_ = in[1];
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

std::string Child::readLine(int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string();
    struct pollfd p = {out_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    char buffer[4096];
    ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::string();
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

void Child::writeLine(const std::string& line) {
  std::string data = line + "\n";
  ssize_t n = ::write(in_, data.data(), data.size());
  (void)n;
}

int Child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

// Once reaped, the id may already be another process's.
void Child::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

std::string Child::readAll(int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {out_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[4096];
    ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending_.append(buffer, static_cast<size_t>(got));
  }
  std::string all;
  all.swap(pending_);
  return all;
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run(const std::vector<std::string>& argv, std::string* output,
        const std::vector<std::string>& extraEnv) {
  Child child(argv, extraEnv);
  std::string all = child.readAll(600);
  if (output != nullptr) *output = all;
  return exitCode(child.wait());
}

namespace {

// Reads whatever is ready on fd into text; false once the stream has ended.
bool drainInto(int fd, std::string* text) {
  char buffer[4096];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  text->append(buffer, static_cast<size_t>(got));
  return true;
}

}  // namespace

RunResult runCaptured(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extraEnv, int timeoutSeconds) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    execChild(argv, extraEnv);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      if (!drainInto(p[i].fd, sinks[i])) {
        p[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.code = exitCode(status);
  return result;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

// Whether a loopback listener could bind port now.
bool bindable(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The lowest port the kernel gives the local end of an outgoing connection.
int firstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 32768;
}

int portOfKernelChoice() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

}  // namespace

// Between the choice of a port and the bind of the daemon that is to use it, nothing else may
// take it, however loaded the machine and however many suites run at once. So the ports are taken
// below the range the kernel picks outgoing connections' local ports from, and each is reserved
// for the life of the process by a lock on its byte of one file that every test process on the
// machine shares (an open-file-description lock, so that the process's own reservations
// conflict with each other too, and a port is handed out once). Where the file cannot be used,
// the kernel's choice of a moment ago has to do.
int freePort() {
  constexpr int kLowest = 17000;  // above the daemons' default ports
  static std::mutex mutex;
  static int reservations = -2;
  std::lock_guard<std::mutex> hold(mutex);
  if (reservations == -2) {
    reservations = ::open("/tmp/tev-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (reservations >= 0) ::fchmod(reservations, 0666);
  }
  int end = firstEphemeralPort();
  if (reservations < 0 || end - kLowest < 1000) return portOfKernelChoice();
  std::random_device device;
  int count = end - kLowest;
  int start = static_cast<int>(device() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    int port = kLowest + (start + i) % count;
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    if (::fcntl(reservations, F_OFD_SETLK, &lock) != 0) continue;
    // Kept even when something outside the suites listens there, so it is not tried again.
    if (bindable(port)) return port;
  }
  return portOfKernelChoice();
}

}  // namespace tevtest
