#include "outcome.h"

#include <cstring>

namespace {

constexpr std::string_view kErrorStart = "ERROR ";
constexpr std::string_view kAtLine = "at line ";
constexpr std::string_view kNoPassword = "(using password: NO)";
constexpr int kAccessDenied = 1045;
constexpr int kServerGone = 2006;
constexpr int kConnectionLost = 2013;

struct ErrorLine {
  int code = 0;  // none for the client's own "ERROR at line N: ..."
  bool lineNamed = false;
};

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the digits at the start of `text` off it; false when there are none.
bool TakeNumber(std::string_view& text, int* number) {
  size_t length = 0;
  int value = 0;
  while (length < text.size() && IsDigit(text[length]) && length < 9) {
    value = value * 10 + (text[length] - '0');
    ++length;
  }
  if (length == 0) return false;
  text.remove_prefix(length);
  *number = value;
  return true;
}

// "at line N" at the start of `text`.
bool NamesLine(std::string_view text) {
  int line = 0;
  if (!StartsWith(text, kAtLine)) return false;
  text.remove_prefix(kAtLine.size());
  return TakeNumber(text, &line);
}

// "ERROR 1064 (42000) at line 4: ...", "ERROR 2002 (HY000): ...",
// "ERROR at line 3: ...": the forms the client gives its errors.
bool ParseErrorLine(std::string_view line, ErrorLine* error) {
  if (!StartsWith(line, kErrorStart)) return false;
  line.remove_prefix(kErrorStart.size());
  if (!TakeNumber(line, &error->code)) {
    error->code = 0;
    error->lineNamed = NamesLine(line);
    return error->lineNamed;
  }
  // The SQLSTATE, five characters in brackets.
  if (StartsWith(line, " (") && line.size() >= 9 && line[7] == ')') {
    line.remove_prefix(8);
  }
  if (StartsWith(line, ":")) return true;
  if (!StartsWith(line, " ")) return false;
  error->lineNamed = NamesLine(line.substr(1));
  return error->lineNamed;
}

}  // namespace

ClientErrors ReadClientErrors(std::string_view output) {
  ClientErrors errors;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size()
                                                       : end + 1);
    ErrorLine error;
    if (!ParseErrorLine(line, &error)) continue;
    errors.any = true;
    errors.lineNamed = errors.lineNamed || error.lineNamed;
    errors.connectionLost = errors.connectionLost ||
                            error.code == kConnectionLost ||
                            error.code == kServerGone;
    errors.lastRefusedWithoutPassword =
        error.code == kAccessDenied && !error.lineNamed &&
        line.find(kNoPassword) != std::string_view::npos;
  }
  return errors;
}

Outcome OutcomeOfFailure(const ClientErrors& errors, bool scriptRead) {
  if (errors.connectionLost) return Outcome::kUnknown;
  if (errors.lineNamed) return Outcome::kStatementFailed;
  // The client reads nothing of the script before it has connected: an
  // error at no line after it read some is not one that stopped it early.
  if (scriptRead) return Outcome::kUnknown;
  return Outcome::kNothingRan;
}

int ExitStatusFor(Outcome outcome, const char* setting) {
  if (setting == nullptr || std::strcmp(setting, "1") != 0) return 0;
  switch (outcome) {
    case Outcome::kRanToEnd:
      return 0;
    case Outcome::kStatementFailed:
      return 1;
    case Outcome::kNothingRan:
      return 2;
    case Outcome::kUnknown:
      return 3;
  }
  return 3;
}
