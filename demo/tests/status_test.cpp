/*
 * Checks signal wording and the messages made from raw wait statuses, each against a table of
 * literal cases.
 */
#include "status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <utility>

namespace {

TEST(SignalDescriptionTest, Table) {
  const std::pair<int, std::string> cases[] = {
      {SIGHUP, "hangup"},          {SIGINT, "interrupt"},
      {SIGKILL, "killed"},         {SIGSEGV, "segmentation fault"},
      {SIGPIPE, "broken pipe"},    {SIGTERM, "terminated"},
      {SIGSTKFLT, "stack fault"},  {SIGTTOU, "stopped (tty output)"},
      {SIGSYS, "bad system call"}, {0, "signal 0"},
      {32, "signal 32"},           {SIGRTMAX, "signal 64"},
  };
  for (const auto& [signal, description] : cases) {
    EXPECT_EQ(SignalDescription(signal), description);
  }
}

TEST(StatusMessageTest, Table) {
  // Hand-built Linux wait statuses: exit code in bits 8 to 15, signal in the low seven, 0x80 for a
  // core dump, so SIGSEGV | 0x80 is 139. Status 0 must give no message at all, not an empty
  // string.
  const std::pair<int, std::optional<std::string>> cases[] = {
      {0, std::nullopt},
      {1 << 8, "exit status 1"},
      {127 << 8, "exit status 127"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
  };
  for (const auto& [status, message] : cases) {
    EXPECT_EQ(StatusMessage(status), message) << status;
  }
}

}  // namespace
