#include "command.h"

#include <string>

std::string OptionValue(const ParaMap& paraMap, const std::string& key) {
  const auto it = paraMap.find(key);
  return it == paraMap.end() ? std::string() : it->second;
}

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string EscapeOptionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out += c;
    }
  }
  return out;
}

ImportCommand ComposeCommand(const ParaMap& paraMap, int optionFd,
                             bool canPrompt, bool scriptFromTool) {
  const std::string port = OptionValue(paraMap, "-port");
  const std::string host = OptionValue(paraMap, "-h");
  const std::string user = OptionValue(paraMap, "-u");
  const std::string password = OptionValue(paraMap, "-p");
  const std::string database = OptionValue(paraMap, "-database");
  const std::string path = OptionValue(paraMap, "-path");

  ImportCommand command;
  // An empty password means "not the tool's": the client asks for it at a
  // terminal, and elsewhere finds its own (MYSQL_PWD, its option files) or
  // goes without, as it does by itself. No password at all (no -p, no
  // built-in one) never prompts: the client's own sources decide.
  const bool given = paraMap.count("-p") != 0;
  const bool prompt = given && password.empty() && canPrompt;
  const bool withOptions = !password.empty();
  // The defaults option must come first on the client's command line.
  command.text = "mysql";
  if (withOptions) {
    command.text +=
        " --defaults-extra-file=/dev/fd/" + std::to_string(optionFd);
  }
  command.text += " -P " + ShellQuote(port) + " -h " + ShellQuote(host) +
                  " -u" + ShellQuote(user);
  if (prompt) command.text += " -p" + ShellQuote(password);
  // Joined to its option, a name that starts with '-' stays a name.
  command.text += " --database=" + ShellQuote(database);
  if (!scriptFromTool) command.text += " < " + ShellQuote(path);

  if (withOptions) {
    const std::string line = "password=\"" + EscapeOptionValue(password) + "\"";
    if (line.size() > kMaxOptionLine) {
      command.err = "password too long for an option file";
    } else {
      command.optionFile = "[client]\n" + line + "\n";
    }
  }
  return command;
}
