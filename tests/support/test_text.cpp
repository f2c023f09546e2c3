// SPDX-License-Identifier: MIT
// The parts of the test support that are the same on every system: whole-file reads and writes
// and the helpers' key=value output.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace tevtest {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::map<std::string, std::string> parseKeyValues(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string& value = values[line.substr(0, eq)];
    value += (value.empty() ? "" : "; ") + line.substr(eq + 1);
  }
  return values;
}

}  // namespace tevtest
