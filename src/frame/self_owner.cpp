// SPDX-License-Identifier: MIT
#include "frame/self_owner.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "frame/creation_time.h"
#include "frame/errors.h"
#include "frame/settings.h"
#include "platform/platform.h"

namespace tev {
namespace {

// Copied to the heap for every record, because freeOwnerInfo passes stakeVersion to free and must
// not be given a pointer to this constant.
constexpr char kStakeVersion[] = "1.1";

std::string lowerCase(const std::string& text) {
  std::string lower = text;
  // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
  // behaviour is undefined.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "localhost", or "localhost." and a domain; host names ignore letter case.
bool isLoopbackName(const std::string& name) {
  constexpr char kLoopback[] = "localhost";
  constexpr size_t kLength = sizeof kLoopback - 1;
  if (name.size() < kLength) return false;
  for (size_t i = 0; i < kLength; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kLoopback[i]) return false;
  }
  // The length check above makes name[kLength] readable here: "LocalHost.lan" passes on its dot,
  // "localhosts" does not.
  return name.size() == kLength || name[kLength] == '.';
}

std::string readableTime(int64_t instant) {
  std::tm tm;
  if (!platform::localTime(instant, &tm)) return std::string();
  char buffer[2047];
  // strftime returns 0 when the text does not fit, so the result is then empty, which
  // tevBuildSelfOwner treats as a failure.
  size_t n = std::strftime(buffer, sizeof buffer, "%c %Z", &tm);
  return std::string(buffer, n);
}

std::string selfHostName() {
  std::string given;
  if (platform::hostName(&given) != 0) return "Unknown Host";
  return chooseHostName(given,
                        platform::canonicalHostName(given, static_cast<int>(peerTimeout().count())));
}

}  // namespace

std::string chooseHostName(const std::string& given, const std::string& official) {
  // With given "alpha" and official "localhost.localdomain" the result is "alpha". given is not
  // tested itself, so the result can still be a loopback name.
  if (official.empty() || isLoopbackName(official)) return given;
  return official;
}

bool isLoopbackHostName(const std::string& name) {
  std::string lower = lowerCase(name);
  // Drops one root dot, so that "LOCALHOST." compares equal to "localhost".
  if (endsWith(lower, ".")) lower.pop_back();
  for (const char* loopback : {"localhost", "localhost6", "ip6-localhost", "ip6-loopback"}) {
    // The added dot makes the prefix end at a label: "localhost6.lan" matches, "localhost6x" does
    // not.
    if (lower == loopback || startsWith(lower, (std::string(loopback) + ".").c_str())) return true;
  }
  return endsWith(lower, ".localhost");
}

void warnIfHostNamesNoHost(const char* hostName) {
  static std::atomic<bool> warned{false};
  // The exchange comes last, so that only a loopback name uses up the one warning; when threads
  // race, a single one sees false and prints.
  if (hostName == nullptr || !isLoopbackHostName(hostName) || warned.exchange(true)) return;
  std::fprintf(stderr,
               "tev: warning: this host calls itself \"%s\", a name every host may use for "
               "itself. Edit Locks held here cannot be told from those of other hosts so "
               "named, and a dead holder's lock is not taken over; give each host that shares "
               "a tree a name of its own.\n",
               hostName);
}

void freeOwnerInfo(tevOwnerInfo* owner) {
  if (owner == nullptr) return;
  std::free(owner->stakeVersion);
  std::free(owner->loginName);
  // hostName hangs off process and has to go first; process is null when its own allocation
  // failed.
  if (owner->process != nullptr) std::free(owner->process->hostName);
  std::free(owner->process);
  std::free(owner->creationTimeReadable);
  std::free(owner->appIdentifier);
  std::free(owner->osType);
  std::free(owner);
}

}  // namespace tev

// Allocates both structs zeroed, then fills them one field at a time. Each failing step leaves
// through fail, and out is written only after the last copy has succeeded.
int tevBuildSelfOwner(const char* appIdentifier, tevOwnerInfo** out, char** errMsg) {
  using namespace tev;
  auto* owner = static_cast<tevOwnerInfo*>(std::calloc(1, sizeof(tevOwnerInfo)));
  auto* process = static_cast<tevProcessId*>(std::calloc(1, sizeof(tevProcessId)));
  // Either allocation may have failed, so process is attached here, or freed alone when there is
  // no owner to carry it. Fields not yet filled are null from calloc, which free ignores.
  auto fail = [&](int code) {
    if (owner != nullptr) owner->process = process;
    else std::free(process);
    freeOwnerInfo(owner);
    return code;
  };
  auto noMemory = [&] { return fail(tevSetErrMsg(TEV_NO_MEMORY, outOfMemMsg, errMsg)); };
  if (owner == nullptr || process == nullptr) return noMemory();
  owner->process = process;

  if ((owner->stakeVersion = copyText(kStakeVersion)) == nullptr) return noMemory();
  process->pid = platform::currentProcessId();
  CreationTimes times = tevGetProcessCreationTimes(process->pid);
  // The argument is evaluated before fail runs, so errno is read before any block is released.
  if (!times.ok) return fail(tevSetErrnoMsg(TEV_SYSTEM_ERROR, errMsg));
  process->creationTime = times.utcField;
  std::string readable = readableTime(times.local);
  if (readable.empty()) return fail(tevSetErrnoMsg(TEV_SYSTEM_ERROR, errMsg));
  if ((owner->creationTimeReadable = copyText(readable)) == nullptr) return noMemory();
  std::string login = platform::loginName();
  // An empty login name is replaced, not treated as an error; only a failed copy ends the build.
  if ((owner->loginName = copyText(login.empty() ? "Unknown User" : login)) == nullptr) {
    return noMemory();
  }
  if ((process->hostName = copyText(selfHostName())) == nullptr) return noMemory();
  if ((owner->osType = copyText(platform::osType())) == nullptr) return noMemory();
  owner->appIdentifier =
      copyText(appIdentifier != nullptr ? appIdentifier : "Unknown Application");
  if (owner->appIdentifier == nullptr) return noMemory();
  *out = owner;
  return TEV_OK;
}
