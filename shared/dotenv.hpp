// `.env` reader: NAME=value lines as operators write them.
//
// Understood: blank lines, lines starting with "#", an optional "export " prefix, values in single
// quotes (taken literally), in double quotes (\n, \t, \", \\ escapes), or bare (ending at " #", which
// starts a comment, and trimmed). A line that does not parse, or is not valid UTF-8, is skipped with a
// WARNING that names its line number; its content is never logged, since it may hold a secret.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared::dotenv {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries of the text in file order; `source` names the file in warnings.
Entries parse(std::string_view text, std::string_view source = ".env");

// Entries of the file; empty when it does not exist or cannot be read.
Entries read_file(const std::string& path);

}  // namespace shared::dotenv
