/*
 * Reads NAME=value environment files into an ordered list of name and value pairs. parse splits
 * the text into lines and drops a leading byte-order mark, trailing carriage returns, blank lines
 * and comment lines. Each remaining valid UTF-8 line goes to parse_line, and any line it refuses
 * is logged with its source and line number, then skipped. read_file loads a whole file and hands
 * it to parse. Entries keep file order, duplicates included.
 */
#include "shared/dotenv.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include "shared/logging.hpp"
#include "shared/text.hpp"

namespace shared::dotenv {
namespace {

// Names may contain letters, digits, "_", "." and "-".
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line) {
  line = text::trim(line);
  // An optional shell "export " prefix is dropped, so "export A=1" gives name A.
  if (line.starts_with("export ") || line.starts_with("export\t")) line = text::trim(line.substr(7));
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trim(line.substr(0, eq));
  if (name.empty()) return std::nullopt;
  for (char c : name)
    if (!is_name_char(c)) return std::nullopt;
  std::string_view rest = text::trim(line.substr(eq + 1));
  std::string value;
  // Inside single quotes every character is kept as written. Double quotes also read \n, \t, \r,
  // \" and \\, and any other backslash pair is kept as both characters, so \d stays \d.
  if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
    const char quote = rest.front();
    std::size_t i = 1;
    bool closed = false;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      // The first matching quote ends the value.
      if (c == quote) { closed = true; ++i; break; }
      if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
        const char n = rest[++i];
        switch (n) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          default: value += '\\'; value += n;
        }
        continue;
      }
      value += c;
    }
    // An unterminated quote refuses the whole line rather than reading on to its end.
    if (!closed) return std::nullopt;
    // After the closing quote only blanks and a comment may follow.
    const std::string_view after = text::trim(rest.substr(i));
    if (!after.empty() && after.front() != '#') return std::nullopt;
  } else {
    // A bare value ends where a comment begins: "#" at the start or after white space.
    std::size_t end = rest.size();
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // "#" starts a comment only at the start of the value or after a blank, so "a#b" keeps its
      // "#" while "a #b" yields "a".
      if (rest[i] == '#' && (i == 0 || rest[i - 1] == ' ' || rest[i - 1] == '\t')) { end = i; break; }
    }
    value = std::string(text::trim(rest.substr(0, end)));
  }
  return std::make_pair(std::string(name), std::move(value));
}

}  // namespace

Entries parse(std::string_view text_in, std::string_view source) {
  Entries entries;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  if (text_in.starts_with("\xEF\xBB\xBF")) pos = 3;  // byte-order mark written by some editors
  // The "<=" lets a last line without a trailing newline be read; the break once nl reaches the
  // end stops after that line.
  while (pos <= text_in.size()) {
    auto nl = text_in.find('\n', pos);
    if (nl == std::string_view::npos) nl = text_in.size();
    std::string_view line = text_in.substr(pos, nl - pos);
    pos = nl + 1;
    // Every line is counted, blank and comment lines included, so warnings match the file's own
    // line numbers.
    ++line_no;
    // Strips the CR of CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = text::trim(line);
    if (t.empty() || t.front() == '#') {
      if (nl == text_in.size()) break;
      continue;
    }
    std::optional<std::pair<std::string, std::string>> entry;
    // A line that is not valid UTF-8 is never parsed and is reported like a malformed one.
    if (text::is_utf8(line)) entry = parse_line(line);
    if (entry) {
      entries.push_back(std::move(*entry));
    } else {
      logging::get_logger("shared.config")
          ->warn(fmt::format("{}: line {} skipped: not NAME=value", source, line_no));
    }
    if (nl == text_in.size()) break;
  }
  return entries;
}

Entries read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives no entries and no warning.
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  return parse(buf.str(), path);
}

}  // namespace shared::dotenv
