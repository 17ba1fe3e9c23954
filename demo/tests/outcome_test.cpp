/*
 * Checks how a failed import is judged from the text the client printed. ReadClientErrors
 * condenses the text, OutcomeOfFailure weighs it together with whether the script was seen read,
 * and ExitStatusFor turns the outcome into the tool's exit status. The tables lean on small
 * differences in wording, above all whether an error names a line of the script.
 */
#include "outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct OutputCase {
  const char* what;
  std::string output;  // as the capture holds it
  Outcome outcome;     // with the script not seen read
  // Expected value of two conditions together: the last error was a refusal with no password
  // offered, and nothing ran.
  bool refusedWithoutPassword;
};

// What the client prints, as MariaDB's client printed it against the real
// server, and the script's own words in its output and its echo of the
// failing statement.
TEST(OutcomeTest, ClientOutput) {
  const OutputCase cases[] = {
      {"closed port",
       "ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)\n",
       Outcome::kNothingRan, false},
      {"no password offered",
       "ERROR 1045 (28000): Access denied for user 'app'@'localhost' "
       "(using password: NO)\n",
       Outcome::kNothingRan, true},
      {"a wrong password",
       "ERROR 1045 (28000): Access denied for user 'app'@'localhost' "
       "(using password: YES)\n",
       Outcome::kNothingRan, false},
      {"no such database", "ERROR 1049 (42000): Unknown database 'nosuch'\n",
       Outcome::kNothingRan, false},
      {"the shell could not open the script",
       "/bin/sh: 1: cannot open nosuch.sql: No such file\n",
       Outcome::kNothingRan, false},
      {"nothing said", "", Outcome::kNothingRan, false},
      {"a statement failed",
       "--------------\nSELEKT 1\n--------------\n\nERROR 1064 (42000) at "
       "line 4: You have an error in your SQL syntax; ... near 'SELEKT 1' "
       "at line 1\n",
       Outcome::kStatementFailed, false},
      {"the first statement names a missing database",
       "ERROR 1049 (42000) at line 1: Unknown database 'nosuch'\n",
       Outcome::kStatementFailed, false},
      {"a client command failed", "ERROR at line 3: Unknown command '\\j'.\n",
       Outcome::kStatementFailed, false},
      {"a sourced file failed",
       "ERROR 1146 (42S02) at line 1 in file: 'x.sql': Table 'a.b' doesn't "
       "exist\n",
       Outcome::kStatementFailed, false},
      {"the script's words, in its output and in the statement echoed",
       "ERROR 1045 (28000): Access denied (using password: NO)\n"
       "--------------\nSELEC 1\nERROR 2002 (HY000): x\n--------------\n\n"
       "ERROR 1064 (42000) at line 2: ... near 'SELEC 1\n"
       "ERROR 1045 (28000): Access denied (using password: NO)' at line 1\n",
       Outcome::kStatementFailed, false},
      {"the connection lost mid-statement",
       "ERROR 2013 (HY000) at line 2: Lost connection to server during "
       "query\n",
       Outcome::kUnknown, false},
      {"the server gone",
       "ERROR 2006 (HY000) at line 3: Server has gone away\n",
       Outcome::kUnknown, false},
      {"the connection lost while connecting",
       "ERROR 2013 (HY000): Lost connection to server at 'handshake: reading "
       "initial communication packet', system error: 0\n",
       Outcome::kUnknown, false},
      {"look-alikes that are not the client's errors",
       " ERROR 1064 (42000) at line 1: x\nERRORS 1 at line 2\n"
       "ERROR 20x at line 2: x\n",
       Outcome::kNothingRan, false},
  };
  for (const OutputCase& c : cases) {
    const ClientErrors errors = ReadClientErrors(c.output);
    EXPECT_EQ(OutcomeOfFailure(errors, false), c.outcome) << c.what;
    // The refusal flag is not enough by itself, since a script can print or echo the same words.
    // The row with the script's words ends in such a 1045 line, yet expects false because its
    // outcome is a failed statement.
    EXPECT_EQ(errors.lastRefusedWithoutPassword &&
                  OutcomeOfFailure(errors, false) == Outcome::kNothingRan,
              c.refusedWithoutPassword)
        << c.what;
  }
}

// An error at no line from a client that had read some of the script did
// not stop it before it ran anything.
TEST(OutcomeTest, ScriptReadIsNeverNothingRan) {
  // The same kind of error counts as nothing ran in the table above, where the script was not seen
  // read. Passing true is the whole difference.
  const ClientErrors refused = ReadClientErrors(
      "ERROR 2002 (HY000): Can't connect to server on 'db' (115)\n");
  EXPECT_EQ(OutcomeOfFailure(refused, true), Outcome::kUnknown);
  const ClientErrors failed =
      ReadClientErrors("ERROR 1064 (42000) at line 1: x\n");
  // An error that names a line settles the outcome by itself, so having seen the script read
  // changes nothing.
  EXPECT_EQ(OutcomeOfFailure(failed, true), Outcome::kStatementFailed);
}

TEST(OutcomeTest, ExitStatusOnlyWhenAskedWithExactlyOne) {
  // The cast gives the null pointer the same type as the literals, without which the list's
  // element type can't be deduced. Null stands for a setting that is absent. "01", "1 " and " 1"
  // are here because reading the setting as a number would accept them, while the match must be on
  // the exact text.
  for (const char* setting : {static_cast<const char*>(nullptr), "", "0", "2",
                              "1 ", " 1", "01", "yes", "true"}) {
    for (Outcome outcome : {Outcome::kRanToEnd, Outcome::kStatementFailed,
                            Outcome::kNothingRan, Outcome::kUnknown}) {
      EXPECT_EQ(ExitStatusFor(outcome, setting), 0)
          << (setting ? setting : "(unset)");
    }
  }
  // A completed run gives 0 with the setting on as well, so 1 to 3 are left to tell the failures
  // apart.
  EXPECT_EQ(ExitStatusFor(Outcome::kRanToEnd, "1"), 0);
  EXPECT_EQ(ExitStatusFor(Outcome::kStatementFailed, "1"), 1);
  EXPECT_EQ(ExitStatusFor(Outcome::kNothingRan, "1"), 2);
  EXPECT_EQ(ExitStatusFor(Outcome::kUnknown, "1"), 3);
}

}  // namespace
