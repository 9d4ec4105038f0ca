#include "mcp/transport.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "mcp/server.h"

namespace korvel::mcp {

namespace {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool answer(int out, const std::optional<std::string>& reply) {
    return !reply || write_all(out, *reply + "\n");
}

}  // namespace

int serve(const std::string& project, int in, int out) {
    Server server(project);
    std::string line;     // the part of the current line read so far
    bool skipping = false;  // the current line is too long and is being skipped
    std::string chunk(std::size_t{1} << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0) break;
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        while (!data.empty()) {
            const auto end = data.find('\n');
            const std::string_view part = data.substr(0, end);
            if (!skipping) {
                if (line.size() + part.size() > kMaxMessageBytes) {
                    skipping = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(part);
                }
            }
            if (end == std::string_view::npos) break;
            data.remove_prefix(end + 1);
            if (!skipping && !line.empty() && line.back() == '\r') line.pop_back();
            const bool ok =
                answer(out, skipping ? std::optional<std::string>(Server::too_large()) : server.handle(line));
            skipping = false;
            line.clear();
            if (!ok) return 1;
        }
    }
    // A last message without its line end is still a message.
    if (skipping) return answer(out, Server::too_large()) ? 0 : 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return answer(out, server.handle(line)) ? 0 : 1;
}

}  // namespace korvel::mcp
