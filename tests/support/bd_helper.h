// SPDX-License-Identifier: MIT
// Runs bin/bd_client_helper (one client call in a fresh process) and reads its result line.
#ifndef TEV_TESTS_SUPPORT_BD_HELPER_H
#define TEV_TESTS_SUPPORT_BD_HELPER_H

#include <string>
#include <vector>

namespace tevtest {

class ScriptedPeer;

struct HelperResult {
  int exit = -1;
  int rc = -1;
  int status = -1;
  std::string text;    // the slot's or the returned text, with real line ends
  std::string output;  // everything the helper wrote, warnings included
};

// args go after the helper's path; prefix (a namespace, an unprivileged user) before it.
HelperResult runBdHelper(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         const std::vector<std::string>& prefix = {});

// The connections a peer has been asked for so far: a sentinel connection sends one frame and
// waits until the peer has answered and closed it, so every earlier connection has been counted.
// The peer's script must read one frame and then close.
int settledConnections(const ScriptedPeer& peer);

// tevIsProcessAlive in a fresh helper, with the connections that the question alone (not the
// initialisation before it) made to peer stored in *questionConnections.
HelperResult askAlive(const std::string& host, unsigned pid, long long time,
                      const std::vector<std::string>& env, const ScriptedPeer& peer,
                      int* questionConnections);

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_BD_HELPER_H
