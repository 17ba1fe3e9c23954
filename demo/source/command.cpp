#include "command.h"

namespace {

std::string Lookup(const ParaMap& paraMap, const std::string& key) {
  const auto it = paraMap.find(key);
  return it == paraMap.end() ? std::string() : it->second;
}

}  // namespace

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

ImportCommand ComposeCommand(const ParaMap& paraMap) {
  const std::string port = Lookup(paraMap, "-port");
  const std::string host = Lookup(paraMap, "-h");
  const std::string user = Lookup(paraMap, "-u");
  const std::string password = Lookup(paraMap, "-p");
  const std::string database = Lookup(paraMap, "-database");
  const std::string path = Lookup(paraMap, "-path");

  ImportCommand command;
  // The defaults option must come first on the client's command line.
  command.text =
      password.empty() ? "mysql" : "mysql --defaults-extra-file=/dev/fd/3";
  command.text += " -P " + ShellQuote(port) + " -h " + ShellQuote(host) +
                  " -u" + ShellQuote(user);
  // An empty password stays on the command line as a bare -p, so that the
  // client prompts for it just as it would on its own.
  if (password.empty()) command.text += " -p" + ShellQuote(password);
  command.text += " " + ShellQuote(database) + " < " + ShellQuote(path);

  if (!password.empty()) {
    const std::string line = "password=\"" + EscapeOptionValue(password) + "\"";
    if (line.size() > kMaxOptionLine) {
      command.err = "password too long for an option file";
    } else {
      command.optionFile = "[client]\n" + line + "\n";
    }
  }
  return command;
}
