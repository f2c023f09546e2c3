// SPDX-License-Identifier: MIT
#include "support/net_namespace.h"

#include <unistd.h>

#include "support/test_support.h"

namespace tevtest {

NetNamespace::NetNamespace(const std::string& stem)
    : name_(stem + std::to_string(::getpid())) {
  std::string output;
  if (run({"ip", "netns", "add", name_}, &output) != 0) {
    error_ = "ip netns add " + name_ + " failed: " + output;
    return;
  }
  created_ = true;
  ok_ = exec({"ip", "link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
  if (created_) run({"ip", "netns", "del", name_});
}

std::vector<std::string> NetNamespace::prefix() const { return {"ip", "netns", "exec", name_}; }

bool NetNamespace::exec(const std::vector<std::string>& command) {
  std::vector<std::string> argv = prefix();
  argv.insert(argv.end(), command.begin(), command.end());
  std::string output;
  // run() joins only standard output; the shell joins standard error to it.
  std::string line;
  for (const auto& word : argv) line += "'" + word + "' ";
  if (run({"sh", "-c", line + "2>&1"}, &output) == 0) return true;
  error_ += line + ": " + output;
  return false;
}

bool NetNamespace::link(NetNamespace& a, const std::string& addressA, NetNamespace& b,
                        const std::string& addressB) {
  std::string endA = "tva" + std::to_string(::getpid());
  std::string endB = "tvb" + std::to_string(::getpid());
  std::string output;
  if (run({"ip", "link", "add", endA, "netns", a.name_, "type", "veth", "peer", "name", endB,
           "netns", b.name_},
          &output) != 0) {
    a.error_ += "ip link add veth failed: " + output;
    return false;
  }
  return a.exec({"ip", "addr", "add", addressA, "dev", endA}) &&
         a.exec({"ip", "link", "set", endA, "up"}) &&
         b.exec({"ip", "addr", "add", addressB, "dev", endB}) &&
         b.exec({"ip", "link", "set", endB, "up"});
}

}  // namespace tevtest
