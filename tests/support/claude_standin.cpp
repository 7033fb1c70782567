#include "support/claude_standin.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/temp_home.h"

namespace korvel::testing {

namespace fs = std::filesystem;

ClaudeStandIn::ClaudeStandIn(double sleepSeconds) {
  std::string tmpl = fs::temp_directory_path().string() + "/korvel-claude-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(root_ + "/calls");
  std::string sleepLine = sleepSeconds > 0 ? fmt::format("sleep {}\n", sleepSeconds) : "";
  // The record is written under a temporary name and renamed, so a reader
  // never sees half of it.
  writeFile(binDir() + "/claude",
            "#!/bin/bash\n"
            "start=$(date +%s%N)\n" +
                sleepLine +
                "end=$(date +%s%N)\n"
                "f='" +
                root_ +
                "/calls/'\"$start-$$\"\n"
                "printf '%s\\0' \"$start\" \"$end\" \"$PWD\" \"$@\" > \"$f.tmp\" && mv \"$f.tmp\" "
                "\"$f\"\n"
                "exit 0\n",
            0755);
}

ClaudeStandIn::~ClaudeStandIn() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<ClaudeCall> ClaudeStandIn::calls() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_ + "/calls", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() < 4 || name.substr(name.size() - 4) != ".tmp") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<ClaudeCall> out;
  for (const auto& name : names) {
    const std::string data = readFile(root_ + "/calls/" + name);
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < data.size()) {
      const std::size_t nul = data.find('\0', pos);
      if (nul == std::string::npos) break;
      fields.push_back(data.substr(pos, nul - pos));
      pos = nul + 1;
    }
    if (fields.size() < 3) continue;
    ClaudeCall c;
    c.startNs = std::stoll(fields[0]);
    c.endNs = std::stoll(fields[1]);
    c.cwd = fields[2];
    c.args.assign(fields.begin() + 3, fields.end());
    out.push_back(std::move(c));
  }
  return out;
}

bool ClaudeStandIn::waitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (calls().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace korvel::testing
