// korvel's command line, run as the built program: --version, --help, and
// what any other argument gets.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

struct Result {
  std::optional<int> status;  // none: it did not exit normally
  std::string out;  // standard output, lines ending in "\n"
};

// Windows' C runtime ends the lines it prints with CR LF.
std::string withLf(std::string s) {
  std::erase(s, '\r');
  return s;
}

// The built korvel. A cross build names korvel.exe by its Linux path, which
// Wine shows under drive Z:.
std::string korvelExe() {
  std::string exe = KORVEL_EXE;
#ifdef _WIN32
  if (!exe.empty() && exe[0] == '/') exe = "Z:" + exe;
#endif
  return exe;
}

Result korvel(const std::vector<std::string>& args) {
  platform::CaptureResult r = platform::runCapture({korvelExe(), args, ""}, 60s);
  EXPECT_TRUE(r.started) << r.error.message();
  EXPECT_FALSE(r.timedOut);
  return {r.exitStatus, withLf(r.out)};
}

#ifndef _WIN32
// What korvel writes to standard error (runCapture keeps only standard
// output, so a shell swaps the two).
std::string korvelStderr(const std::vector<std::string>& args) {
  std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", KORVEL_EXE};
  sh.insert(sh.end(), args.begin(), args.end());
  return platform::runCapture({"bash", sh, ""}, 60s).out;
}
#endif

TEST(CommandLine, VersionPrintsTheBuildVersion) {
  Result r = korvel({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "korvel " KORVEL_VERSION "\n");
}

TEST(CommandLine, HelpTellsWhatItIsTheKeysAndTheFiles) {
  for (const char* flag : {"--help", "-h"}) {
    Result r = korvel({flag});
    EXPECT_EQ(r.status, 0) << flag;
#ifdef _WIN32
    const std::string config = "%USERPROFILE%\\.korvel\\config.yaml";
    const std::string cache = "%USERPROFILE%\\.korvel\\session-cache.json";
#else
    const std::string config = "~/.korvel/config.yaml";
    const std::string cache = "~/.korvel/session-cache.json";
#endif
    EXPECT_EQ(r.out.rfind("korvel " KORVEL_VERSION ": a full-screen terminal launcher", 0), 0u)
        << r.out;
    for (const std::string& want : {std::string("Usage: korvel [--version | --help]\n"),
                                    std::string("  q, ctrl+c     quit\n"), "  " + config + "  ",
                                    "  " + cache + "  ", std::string("copy config.example.yaml")}) {
      EXPECT_NE(r.out.find(want), std::string::npos) << flag << ": no \"" << want << "\" in\n"
                                                     << r.out;
    }
  }
}

TEST(CommandLine, AnyOtherArgumentIsAUsageError) {
  const std::string usage = korvel({"--help"}).out;
  struct {
    std::vector<std::string> args;
    std::string first;  // the line before the usage
  } cases[] = {
      {{"--bogus"}, "korvel: unknown argument: --bogus"},
      {{"-v"}, "korvel: unknown argument: -v"},
      {{"version"}, "korvel: unknown argument: version"},
      {{""}, "korvel: unknown argument: "},
      {{"--version", "--help"}, "korvel: too many arguments"},
      {{"--help", "x"}, "korvel: too many arguments"},
  };
  for (const auto& c : cases) {
    Result r = korvel(c.args);
    EXPECT_EQ(r.status, 2) << c.first;
    EXPECT_EQ(r.out, "") << c.first;  // nothing on standard output
#ifndef _WIN32
    EXPECT_EQ(korvelStderr(c.args), c.first + "\n\n" + usage);
#endif
  }
}

}  // namespace
}  // namespace korvel
