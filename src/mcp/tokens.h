// Bearer tokens of the HTTP transport: the file that lists them, and the
// check of a request's Authorization header against them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvel::mcp {

// The tokens of a token file: one per line, surrounding spaces and tabs (and a
// CR line end) removed; blank lines and lines starting with `#` are skipped.
// A file that cannot be read, a token with a space inside, or no token at all
// is refused with a message that never contains a token.
Result<std::vector<std::string>, std::string> read_token_file(const std::string& path);
// The same, from the file's text.
Result<std::vector<std::string>, std::string> parse_tokens(std::string_view text);

// Whether `header`, an Authorization header's value, is `Bearer <token>` with
// one of `tokens`. Every byte of every token is compared, whatever matched
// before, so that the time taken tells nothing about how much of a token was
// right.
bool bearer_matches(const std::vector<std::string>& tokens, std::string_view header);

}  // namespace korvel::mcp
