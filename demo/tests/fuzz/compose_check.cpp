/*
 * Checks a composed mysql command by reading it back as its two consumers would. ParseShellWords
 * takes the command text apart under a strict subset of shell rules, and ReadOptionFilePassword
 * reads the option file as the client does. CheckComposed compares the results with ExpectedWords
 * and the password in the map, and returns nothing when they agree or a description of the first
 * difference. SplitArguments turns raw bytes into an argument list. No state is kept between
 * calls.
 */
#include "compose_check.h"

namespace {

// A missing key and an empty value both give an empty string; where the difference matters, as for
// -p, the caller has to count the key as well.
std::string Lookup(const ParaMap& paraMap, const char* key) {
  const auto it = paraMap.find(key);
  return it == paraMap.end() ? std::string() : it->second;
}

// Unquoted characters that mean nothing special to the shell anywhere in a
// word ('=' only after the first word, where it can't make an assignment).
bool IsPlain(char c, bool firstWord) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return c == '-' || c == '_' || c == '.' || c == '/' ||
         (c == '=' && !firstWord);
}

std::string Printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so that a real newline, shown as \x0a, can't be mistaken for
    // those four characters typed out.
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string Describe(const ShellWords& parsed) {
  std::string out = "[";
  for (const std::string& word : parsed.words)
    out += " <" + Printable(word) + ">";
  out += " ]";
  if (parsed.input) out += " < <" + Printable(*parsed.input) + ">";
  return out;
}

// Lets the client's latin1 notion of white space decide what it strips.
bool IsOptionSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The client cuts a line at the first '#' outside quotes.
std::string_view CutComment(std::string_view line) {
  char quote = 0;
  bool escape = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if ((c == '\'' || c == '"') && !escape) {
      if (quote == 0) {
        quote = c;
      } else if (quote == c) {
        quote = 0;
      }
    }
    if (quote == 0 && c == '#') return line.substr(0, i);
    // A backslash escapes only inside quotes, and an escaped one escapes nothing. In "a\"#b" the
    // middle quote is therefore skipped and the # stays, whereas after "a\\" the quote has closed
    // and a # would cut the line.
    escape = quote != 0 && c == '\\' && !escape;
  }
  return line;
}

std::string Unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash as the last character has nothing to escape and stays as it is. An unknown
    // escape keeps its backslash as well, so \q remains two characters.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char c = value[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 's':
        out += ' ';
        break;
      case '"':
      case '\'':
      case '\\':
        out += c;
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> SplitArguments(std::string_view data) {
  // Empty data gives the program name alone. Otherwise each NUL separates two arguments, so a
  // trailing or doubled NUL yields an empty one: "a", NUL gives "a" and "".
  std::vector<std::string> args = {"sqlimport"};
  if (data.empty()) return args;
  size_t start = 0;
  for (;;) {
    const size_t end = data.find('\0', start);
    args.emplace_back(data.substr(start, end - start));
    if (end == std::string_view::npos) return args;
    start = end + 1;
  }
}

ShellWords ParseShellWords(std::string_view text) {
  ShellWords parsed;
  std::string word;
  // Kept apart from word, because '' is a word although it holds no characters.
  bool inWord = false;
  bool redirect = false;  // the next word is the script
  // Quoted, escaped and plain pieces that touch make one word, which ends only at a space or at
  // the end of the text: 'it'\''s' becomes it's.
  const auto finishWord = [&] {
    if (!inWord) return;
    if (redirect) {
      parsed.input = word;
      redirect = false;
    } else {
      parsed.words.push_back(word);
    }
    word.clear();
    inWord = false;
  };
  for (size_t i = 0; i < text.size() && !parsed.err; ++i) {
    const char c = text[i];
    // Once the script's name is complete only spaces may follow, so a second word or another
    // redirection is an error.
    if (parsed.input && c != ' ') {
      parsed.err = "text after the redirection";
    } else if (c == ' ') {
      finishWord();
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        parsed.err = "unterminated single quote";
      } else {
        word.append(text.substr(i + 1, close - i - 1));
        inWord = true;
        i = close;
      }
    } else if (c == '\\') {
      // A shell removes a backslash together with a newline after it, so that pair can't stand for
      // a newline in a word.
      if (i + 1 == text.size() || text[i + 1] == '\n') {
        parsed.err = "backslash at the end or before a newline";
      } else {
        word += text[++i];
        inWord = true;
      }
    } else if (c == '<' && !inWord && !redirect && !parsed.words.empty()) {
      redirect = true;
    } else if (IsPlain(c, parsed.words.empty())) {
      word += c;
      inWord = true;
    } else {
      parsed.err = "unquoted special character 0x" +
                   Printable(std::string(1, c)) + " at " + std::to_string(i);
    }
  }
  finishWord();
  // The redirect flag is cleared when its target word ends, so if it is still set here, no word
  // came after the <.
  if (!parsed.err && redirect) parsed.err = "redirection without a target";
  return parsed;
}

ShellWords ExpectedWords(const ParaMap& paraMap) {
  const std::string password = Lookup(paraMap, "-p");
  ShellWords expected;
  expected.words.push_back("mysql");
  // The client accepts this option only as its first, so it has to stand right after the program
  // name. The password itself stays out of the words.
  if (!password.empty()) {
    expected.words.push_back("--defaults-extra-file=/dev/fd/3");
  }
  expected.words.insert(expected.words.end(),
                        {"-P", Lookup(paraMap, "-port"), "-h",
                         Lookup(paraMap, "-h"), "-u" + Lookup(paraMap, "-u")});
  // An empty -p prompts (ComposeCommand's default); no -p at all, in a
  // build without a default password, passes no password option.
  if (password.empty() && paraMap.count("-p") != 0) {
    expected.words.push_back("-p");
  }
  expected.words.push_back("--database=" + Lookup(paraMap, "-database"));
  // This is set even for an empty path, so a command without any redirection doesn't match.
  expected.input = Lookup(paraMap, "-path");
  return expected;
}

std::optional<std::string> ReadOptionFilePassword(std::string_view file) {
  constexpr std::string_view kGroup = "[client]\n";
  if (file.substr(0, kGroup.size()) != kGroup || file.back() != '\n') {
    return std::nullopt;
  }
  std::string_view line = file.substr(kGroup.size());
  line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  // The order matters: the comment goes first, then trailing space, then the outer quotes, and
  // escapes last, so that an escaped quote isn't taken for the closing one. password="a\"#b" reads
  // back as a"#b.
  line = CutComment(line);
  while (!line.empty() && IsOptionSpace(line.back())) line.remove_suffix(1);
  constexpr std::string_view kKey = "password=";
  if (line.substr(0, kKey.size()) != kKey) return std::nullopt;
  std::string_view value = line.substr(kKey.size());
  while (!value.empty() && IsOptionSpace(value.front())) value.remove_prefix(1);
  if (value.size() > 1 && (value[0] == '"' || value[0] == '\'') &&
      value[0] == value.back()) {
    value = value.substr(1, value.size() - 2);
  }
  return Unescape(value);
}

std::optional<std::string> CheckComposed(const ParaMap& paraMap,
                                         const ImportCommand& command) {
  const ShellWords parsed = ParseShellWords(command.text);
  if (parsed.err) return "command text: " + *parsed.err;
  const ShellWords expected = ExpectedWords(paraMap);
  if (parsed.words != expected.words || parsed.input != expected.input) {
    return "command means " + Describe(parsed) + ", expected " +
           Describe(expected);
  }
  const std::string password = Lookup(paraMap, "-p");
  // The words were compared before this, so the text has to be right even when the password is
  // refused. A refusal is accepted only if twice the password's length plus 12 exceeds
  // kMaxOptionLine, and the option file isn't looked at then.
  if (command.err) {
    // Escaping at most doubles a byte, so only a long password can be refused.
    if (password.size() * 2 + 12 <= kMaxOptionLine) {
      return "refused a password of " + std::to_string(password.size()) +
             " bytes: " + *command.err;
    }
    return std::nullopt;
  }
  if (password.empty()) {
    if (!command.optionFile.empty()) return "option file without a password";
    return std::nullopt;
  }
  const std::optional<std::string> read =
      ReadOptionFilePassword(command.optionFile);
  // An unreadable option file gives an empty optional, which differs from every password and so is
  // reported here as well.
  if (read != password) {
    return "option file <" + Printable(command.optionFile) +
           "> reads back as <" + (read ? Printable(*read) : "nothing") + ">";
  }
  if (command.optionFile.size() > kMaxOptionLine + 10) {
    return "option line longer than the client reads";
  }
  return std::nullopt;
}
