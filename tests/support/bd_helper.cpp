// SPDX-License-Identifier: MIT
#include "support/bd_helper.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "support/scripted_peer.h"
#include "support/test_support.h"

namespace tevtest {
namespace {

// Runs the client helper as a child process and turns its "rc=... status=... text=..." line into a
// HelperResult. runBdHelper hands the output of a finished run to readResult, which restores the
// escaped line ends. askAlive instead stops the child between initialisation and question, so that
// the peer's connections can be counted on both sides of the question. Both counts come from
// settledConnections, which makes a connection of its own.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Other lines are skipped; if several start with "rc=", the last one wins, and with none the
// result keeps its -1 defaults.
void readResult(const std::string& output, HelperResult* result) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("rc=", 0) != 0) continue;
    std::sscanf(line.c_str(), "rc=%d status=%d", &result->rc, &result->status);
    size_t at = line.find(" text=");
    result->text = at == std::string::npos ? "" : unescape(line.substr(at + 6));
  }
}

}  // namespace

HelperResult runBdHelper(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(prefix.empty() ? binPath("bd_client_helper")
                                : binPathForAnyUser("bd_client_helper"));
  argv.insert(argv.end(), args.begin(), args.end());
  HelperResult result;
  result.exit = run(argv, &result.output, env);
  readResult(result.output, &result);
  return result;
}

int settledConnections(const ScriptedPeer& peer) {
  int sock = connectLoopback(peer.port());
  if (sock < 0) return -1;
  std::string request = frame("Null");
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[256];
  // The answer's bytes are discarded: the loop waits for the peer's close, and gives up after 20
  // seconds of silence.
  for (;;) {
    struct pollfd p = {sock, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    if (::recv(sock, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(sock);
  return peer.accepts() - 1;
}

HelperResult askAlive(const std::string& host, unsigned pid, long long time,
                      const std::vector<std::string>& env, const ScriptedPeer& peer,
                      int* questionConnections) {
  Child child({binPath("bd_client_helper"), "alive", host, std::to_string(pid),
               std::to_string(time)},
              env);
  HelperResult result;
  std::string first = child.readLine(30);
  if (first != "initialised") {
    // The question was never put, so *questionConnections stays as the caller left it.
    result.output = first + "\n" + child.readAll(30);
    result.exit = exitCode(child.wait());
    readResult(result.output, &result);
    return result;
  }
  int before = settledConnections(peer);
  child.writeLine("go");
  result.output = child.readAll(60);
  result.exit = exitCode(child.wait());
  readResult(result.output, &result);
  // The sentinel of "before" is counted in the second settling too.
  *questionConnections = settledConnections(peer) - before - 1;
  return result;
}

}  // namespace tevtest
