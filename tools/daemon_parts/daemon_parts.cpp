// SPDX-License-Identifier: MIT
#include "daemon_parts.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <asio/error.hpp>

#include "daemon/bd_client.h"
#include "frame/settings.h"

namespace daemons {

std::vector<std::string> optionWords(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    size_t equals = word.find('=');
    // Only the first '=' splits: "-log-file=a=b" gives "-log-file" and "a=b", while a word without
    // a leading dash stays whole.
    if (word.size() > 1 && word[0] == '-' && equals != std::string::npos) {
      words.push_back(word.substr(0, equals));
      words.push_back(word.substr(equals + 1));
    } else {
      words.push_back(word);
    }
  }
  return words;
}

std::string optionName(const std::string& word) {
  if (word.compare(0, 2, "--") == 0) return word.substr(2);
  if (!word.empty() && word[0] == '-') return word.substr(1);
  return std::string();
}

bool readPort(const std::string& text, int* port) {
  return tev::bd::readPortValue(text.c_str(), port);
}

OptionVerdict readCommonOption(const std::vector<std::string>& words, size_t* at,
                               CommonOptions* options, std::string* error) {
  const std::string name = optionName(words[*at]);
  if (name == "help" || name == "h") {
    options->help = true;
  } else if (name == "version") {
    options->version = true;
  } else if (name == "debug") {
    options->debug = true;
  } else if (name == "log-file" || name == "log-dir" || name == "pid-file" || name == "timeout" ||
             name == "portnum") {
    if (*at + 1 >= words.size()) {
      *error = "option " + words[*at] + " needs a value";
      return OptionVerdict::kBad;
    }
    const std::string& value = words[++*at];
    if (name == "log-file") options->logFile = value;
    if (name == "log-dir") options->logDir = value;
    if (name == "pid-file") options->pidFile = value;
    if (name == "portnum") {
      options->portGiven = true;
      options->portText = value;
    }
    std::chrono::milliseconds timeout{};
    if (name == "timeout" && !tev::parseTimeoutSeconds(value, &timeout)) {
      *error = "bad -timeout value \"" + value + "\" (0.1 to 3600 seconds)";
      return OptionVerdict::kBad;
    }
    if (name == "timeout") options->timeout = timeout;
  } else {
    return OptionVerdict::kOther;
  }
  return OptionVerdict::kTaken;
}

std::chrono::milliseconds chooseTimeout(const CommonOptions& options) {
  if (options.timeout) tev::setPeerTimeout(*options.timeout);
  return tev::peerTimeout();
}

std::string secondsText(std::chrono::milliseconds bound) {
  std::string text = std::to_string(bound.count() / 1000);
  long long ms = bound.count() % 1000;
  if (ms != 0) {
    std::string fraction = std::to_string(1000 + ms).substr(1);
    text += "." + fraction.substr(0, fraction.find_last_not_of('0') + 1);
  }
  return text + " s";
}

bool choosePort(const CommonOptions& options, const char* variable, int fallback, int* port,
                std::string* warning, std::string* error) {
  if (options.portGiven) {
    if (readPort(options.portText, port)) return true;
    *error = "bad -portnum value \"" + options.portText + "\" (a port from 1 to 65535)";
    return false;
  }
  *port = fallback;
  const char* fromEnvironment = std::getenv(variable);
  if (fromEnvironment != nullptr && !tev::bd::readPortValue(fromEnvironment, port)) {
    *warning = tev::bd::badPortVariableText(variable, printable(fromEnvironment).c_str());
  }
  return true;
}

std::string printable(const std::string& text) {
  constexpr size_t kShown = 256;
  std::string out = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
  for (char& c : out) {
    // Where char is signed, a byte such as 0xC3 would compare as negative and be taken for a
    // control character.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::string frameOf(const std::string& text) {
  auto n = static_cast<uint32_t>(text.size());
  // A text of 258 bytes gets the prefix 00 00 01 02.
  std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  return bytes + text;
}

bool isResourceShortage(const std::error_code& ec) {
  int e = ec.value();
  // An error number has its meaning only within its category, so the same value from another one
  // does not count.
  return ec.category() == asio::error::get_system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

}  // namespace daemons
