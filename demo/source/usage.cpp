#include "usage.h"

#include <cstdio>
#include <cstring>

#include "options.h"

namespace {

// The synopsis, the six options and the quirks a line each; the manual page
// has the rest. The -p line depends on the build (a default password or
// none) and goes between the two parts.
constexpr char kUsageHead[] =
    "usage: sqlimport [-h HOST] [-port PORT] [-u USER] [-p PASSWORD]\n"
    "                 [-database NAME] [-path FILE]\n"
    "       sqlimport --help | --version\n"
    "\n"
    "Loads one SQL script into MySQL or MariaDB with the mysql client and\n"
    "reports on standard output.\n"
    "\n"
    "  -h HOST         server host (default: localhost)\n"
    "  -port PORT      server port (default: 3306)\n"
    "  -u USER         user name (default: root)\n";
constexpr char kPasswordBuiltIn[] =
    "  -p PASSWORD     password (default: the one built into the tool)\n";
constexpr char kPasswordNone[] =
    "  -p PASSWORD     password (default: none; the client's option files or\n"
    "                  MYSQL_PWD apply)\n";
constexpr char kUsageTail[] =
    "  -database NAME  database the script runs in (default: test)\n"
    "  -path FILE      script to load (default: 1.sql in the program's\n"
    "                  directory)\n"
    "\n"
    "Quirks:\n"
    "  - Names are matched lower-cased: -P sets the password, not the port.\n"
    "  - Values are lowered too, and spaces around them removed.\n"
    "  - Options are read in overlapping pairs: -database -h db1 sets the\n"
    "    database to -h and the host to db1.\n"
    "  - Unknown names are ignored; the last occurrence of an option wins.\n"
    "  - The exit status is 0 even when the import fails: only a run that\n"
    "    ends with 0 and prints exactly one line succeeded. A run stopped\n"
    "    by a signal ends by that signal.\n"
    "  - SQLIMPORT_EXIT_STATUS=1: 1 statement failed, 2 none ran, 3 unknown.\n"
    "  - MariaDB's client connects over TCP, even to localhost.\n"
    "  - --help and --version count only as the one argument.\n"
    "\n"
    "See sqlimport(1).\n";

}  // namespace

// Written straight from where the text is, with no allocation that could
// fail and keep the answer back.
bool AnswerHelpOrVersion(int argc, const char* const* argv) {
  if (argc != 2 || argv[1] == nullptr) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsageHead, stdout);
    std::fputs(HasDefaultPassword() ? kPasswordBuiltIn : kPasswordNone, stdout);
    std::fputs(kUsageTail, stdout);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("sqlimport %s\n", Version());
  } else {
    return false;
  }
  return true;
}
