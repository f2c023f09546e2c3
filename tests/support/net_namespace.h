// SPDX-License-Identifier: MIT
// A Linux network namespace made for one test with ip(8), under a name unique on the machine, and
// removed (with every interface in it) when the object goes or the process ends in any way.
// Tests that need another host, or a network whose rules they set,
// run their programs inside it with prefix().
#ifndef TEV_TESTS_SUPPORT_NET_NAMESPACE_H
#define TEV_TESTS_SUPPORT_NET_NAMESPACE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tevtest {

class NetNamespace {
 public:
  // Makes the namespace "<stem><pid>x<random>" with its loopback up; ok() tells whether that worked and
  // error() why not.
  explicit NetNamespace(const std::string& stem);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // "ip netns exec <name>", to put before a command.
  std::vector<std::string> prefix() const;
  // Runs a command inside; true when it exits 0 (its output is added to error() otherwise).
  bool exec(const std::vector<std::string>& command);

  // Joins a and b with a veth pair, giving each end an address (CIDR form).
  static bool link(NetNamespace& a, const std::string& addressA, NetNamespace& b,
                   const std::string& addressB);

 private:
  void startRemover();

  std::string name_;
  std::string error_;
  bool created_ = false;
  bool ok_ = false;
  pid_t remover_ = -1;
  int removerPipe_ = -1;
};

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_NET_NAMESPACE_H
