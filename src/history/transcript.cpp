#include "history/transcript.h"

#include <algorithm>
#include <cstring>

namespace korvel::history {

namespace {

constexpr std::size_t kChunk = 1u << 20;

}  // namespace

Error Transcript::open(const std::string& path) {
  path_ = path;
  starts_.clear();
  ends_.clear();
  end_ = 0;
  openTail_ = false;
  state_ = TranscriptState::Readable;
  if (Error e = file_.open(path)) return e;
  if (Error e = platform::fileIdentity(path, identity_)) return e;
  return indexFrom(0);
}

std::uint64_t Transcript::lineBytes(std::size_t i) const {
  return i < starts_.size() ? ends_[i] - starts_[i] : 0;
}

Error Transcript::indexFrom(std::uint64_t from) {
  std::string buf(kChunk, '\0');
  std::uint64_t pos = from;        // offset of buf[0] at the next read
  std::uint64_t lineStart = from;  // the line being scanned
  for (;;) {
    long long got = file_.readAt(pos, buf.data(), buf.size());
    if (got < 0) return Error("read " + path_);
    if (got == 0) break;
    const char* data = buf.data();
    const auto n = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at < n;) {
      const void* nl = std::memchr(data + at, '\n', n - at);
      if (!nl) break;
      const auto k = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      std::uint64_t lineEnd = pos + k;
      // A carriage return before the line feed is not part of the line.
      if (lineEnd > lineStart && k > 0 && data[k - 1] == '\r') --lineEnd;
      if (lineEnd > lineStart) {
        starts_.push_back(lineStart);
        ends_.push_back(lineEnd);
      }
      lineStart = pos + k + 1;
      at = k + 1;
    }
    pos += n;
  }
  openTail_ = pos > lineStart;
  if (openTail_) {
    starts_.push_back(lineStart);
    ends_.push_back(pos);
  }
  end_ = pos;
  return {};
}

TranscriptState Transcript::refresh() {
  if (state_ != TranscriptState::Readable) return state_;
  platform::FileIdentity now;
  if (platform::fileIdentity(path_, now)) return state_ = TranscriptState::Gone;
  if (now.dev != identity_.dev || now.ino != identity_.ino ||
      now.size < static_cast<std::int64_t>(end_)) {
    return state_ = TranscriptState::Shrunk;
  }
  if (now.size > static_cast<std::int64_t>(end_)) {
    std::uint64_t from = end_;
    if (openTail_) {
      from = starts_.back();
      starts_.pop_back();
      ends_.pop_back();
    }
    if (indexFrom(from)) return state_ = TranscriptState::Gone;
  }
  identity_ = now;
  return state_;
}

bool Transcript::readLine(std::size_t i, std::string& out) {
  out.clear();
  if (state_ != TranscriptState::Readable || i >= starts_.size()) return false;
  const std::uint64_t n = ends_[i] - starts_[i];
  if (n > kMaxLineBytes) return false;
  out.resize(static_cast<std::size_t>(n));
  std::size_t have = 0;
  while (have < out.size()) {
    long long got = file_.readAt(starts_[i] + have, out.data() + have, out.size() - have);
    if (got <= 0) {
      out.clear();
      // Short of what was indexed: the file was cut (or could not be read).
      refresh();
      if (state_ == TranscriptState::Readable) state_ = got < 0 ? TranscriptState::Gone
                                                                : TranscriptState::Shrunk;
      return false;
    }
    have += static_cast<std::size_t>(got);
  }
  return true;
}

Error forEachLine(const std::string& path, std::uint64_t upTo, const std::atomic<bool>* cancel,
                  const std::function<void(std::string_view line, bool tooLong)>& each) {
  platform::InputFile file;
  if (Error e = file.open(path)) return e;
  std::string buf(kChunk, '\0');
  std::string line;  // the part of a line carried over from earlier chunks
  bool tooLong = false;
  std::uint64_t pos = 0;
  auto finish = [&](std::string_view rest) {
    if (line.size() + rest.size() > Transcript::kMaxLineBytes) tooLong = true;
    if (tooLong) {
      each({}, true);
    } else {
      std::string_view l = rest;
      if (!line.empty()) {
        line.append(rest);
        l = line;
      }
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (!l.empty()) each(l, false);
    }
    line.clear();
    tooLong = false;
  };
  while (pos < upTo) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return {};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), upTo - pos));
    long long got = file.read(buf.data(), want);
    if (got < 0) return Error("read " + path);
    if (got == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
    pos += chunk.size();
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      finish(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
    }
    if (!tooLong) {
      if (line.size() + chunk.size() > Transcript::kMaxLineBytes) {
        tooLong = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(chunk);
      }
    }
  }
  if (!line.empty() || tooLong) finish({});
  return {};
}

}  // namespace korvel::history
