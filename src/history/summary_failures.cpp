#include "history/summary_failures.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <nlohmann/json.hpp>

#include "history/own_files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace korvel::history {
namespace {

// One writer at a time within korvel (the summary chain runs one at a time,
// but a test or a second chain must not interleave a read and a write).
std::mutex gFailuresMu;

constexpr int kVersion = 1;

bool sameIdentity(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime;
}

// `whole`: the text was a usable file of this version.
SummaryFailures decode(const std::string& data, bool& whole) {
  SummaryFailures out;
  whole = false;
  auto doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.value("version", 0) != kVersion) return out;
  auto it = doc.find("failures");
  if (it == doc.end() || !it->is_object()) return out;
  whole = true;
  for (const auto& [path, e] : it->items()) {
    if (!e.is_object()) continue;
    try {
      SummaryFailure f;
      f.identity.dev = e.at("dev").get<std::uint64_t>();
      f.identity.ino = e.at("ino").get<std::uint64_t>();
      f.identity.size = e.at("size").get<std::int64_t>();
      f.identity.mtime.sec = e.at("mtimeSec").get<std::int64_t>();
      f.identity.mtime.nsec = e.at("mtimeNsec").get<std::int32_t>();
      f.reason = e.value("reason", std::string());
      out[path] = std::move(f);
    } catch (const nlohmann::json::exception&) {
      // An entry of another shape is passed over.
    }
  }
  return out;
}

std::string encode(const SummaryFailures& failures) {
  nlohmann::json list = nlohmann::json::object();
  for (const auto& [path, f] : failures) {
    list[path] = {{"dev", f.identity.dev},          {"ino", f.identity.ino},
                  {"size", f.identity.size},        {"mtimeSec", f.identity.mtime.sec},
                  {"mtimeNsec", f.identity.mtime.nsec}, {"reason", f.reason}};
  }
  nlohmann::json doc = {{"version", kVersion}, {"failures", std::move(list)}};
  // Texts that are not valid UTF-8 (a path, claude's message) are written
  // with U+FFFD in their place rather than failing the write.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// True when `path` still has `identity`.
bool unchanged(const std::string& path, const platform::FileIdentity& identity) {
  platform::FileIdentity now;
  return !platform::fileIdentity(path, now) && sameIdentity(now, identity);
}

}  // namespace

std::string summaryFailuresPath(const std::string& home) {
  return platform::joinPath(platform::joinPath(home, ".korvel"), "summary-failures.json");
}

SummaryFailures loadSummaryFailures(const std::string& home) {
  std::string data;
  if (platform::readFile(summaryFailuresPath(home), data)) return {};
  bool whole = false;
  return decode(data, whole);
}

void rememberSummaryFailure(const std::string& home, const std::string& path,
                            const platform::FileIdentity& identity, const std::string& reason) {
  std::lock_guard lock(gFailuresMu);
  SummaryFailures failures = loadSummaryFailures(home);
  for (auto it = failures.begin(); it != failures.end();) {
    it = unchanged(it->first, it->second.identity) ? std::next(it) : failures.erase(it);
  }
  failures[path] = {identity, reason};
  // Written under the file's lock like the cache, so another korvel's
  // failures are kept; a damaged file is set aside, not written over.
  SummaryFailures onDisk;
  OwnWrite w = changeOwnFile(
      home, summaryFailuresPath(home), "summary failures",
      [&](std::string_view bytes) {
        bool whole = false;
        onDisk = decode(std::string(bytes), whole);
        return whole ? Found::Good : Found::Damaged;
      },
      [&]() -> std::optional<std::string> {
        for (auto& [p, f] : onDisk) {
          if (!failures.count(p) && unchanged(p, f.identity)) failures.emplace(p, std::move(f));
        }
        return encode(failures);
      });
  if (w.error) platform::logf("[korvel] summary failures write fail: {}", w.error.message());
  postNotice(std::move(w.notice));
}

std::unordered_set<std::string> sessionsWithFailedSummary(
    const std::string& home, const std::vector<ProjectPtr>& projects) {
  std::unordered_set<std::string> out;
  const SummaryFailures failures = loadSummaryFailures(home);
  if (failures.empty()) return out;
  for (const auto& p : projects) {
    for (const auto& s : p->Sessions) {
      auto it = failures.find(s->FilePath);
      if (it != failures.end() && unchanged(s->FilePath, it->second.identity)) out.insert(s->ID);
    }
  }
  return out;
}

}  // namespace korvel::history
