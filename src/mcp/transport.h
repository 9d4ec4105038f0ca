// The stdio transport: one message per line in, one per line out.
#pragma once

#include <string>

namespace korvel::mcp {

// Serves the project on the two file descriptors until `in` ends or `out`
// can no longer be written: reads each line (its line end, LF or CRLF,
// removed), hands it to a Server and writes the answer, if any, as one line.
// Lines longer than kMaxMessageBytes are skipped unread and answered with a
// parse error. Returns 0 when `in` ended, 1 when reading or writing failed.
int serve(const std::string& project, int in, int out);

}  // namespace korvel::mcp
