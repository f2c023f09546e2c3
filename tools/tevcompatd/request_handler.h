// SPDX-License-Identifier: MIT
// What tevcompatd does with one request. Used from the event loop's one thread only.
#ifndef TEVCOMPATD_REQUEST_HANDLER_H
#define TEVCOMPATD_REQUEST_HANDLER_H

#include <functional>
#include <optional>
#include <string>

#include "compat/compat_request.h"
#include "lock_table.h"

namespace tevbd {
class DaemonLog;
}

namespace tevcompatd {

class RequestHandler {
 public:
  // stopDaemon is called for an obeyed Die.
  RequestHandler(tevbd::DaemonLog& log, std::function<void()> stopDaemon)
      : log_(log), stopDaemon_(std::move(stopDaemon)) {}

  // Carries out request. mayAdminister tells whether the peer may send the administrative
  // requests; it is asked only for them. The reply text, for the requests that have one.
  std::optional<std::string> handle(const tev::compat::CompatRequest& request,
                                    const std::string& peer,
                                    const std::function<bool()>& mayAdminister);

  const LockTable& table() const { return table_; }

 private:
  std::string lock(const tev::compat::CompatRequest& request, const std::string& peer);
  std::string unlock(const tev::compat::CompatRequest& request, const std::string& peer);
  void administer(const tev::compat::CompatRequest& request, const std::string& peer);

  tevbd::DaemonLog& log_;
  const std::function<void()> stopDaemon_;
  LockTable table_;
};

}  // namespace tevcompatd

#endif  // TEVCOMPATD_REQUEST_HANDLER_H
