#include "exec/answer.h"

#include <cassert>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace korvel::exec {

api::Outcome<Rows> answer(const api::CompiledQuery& compiled, const Limits& limits) {
    assert(compiled.target);
    const auto& target = *compiled.target;
    if (!target) return fail(api::Error{api::ErrorKind::NotRun, target.error().reason, {}, {}, {}});
    // Both engines read LIMIT as a signed 64-bit integer and fail on anything larger.
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (compiled.limit && *compiled.limit > kLargest)
        return fail(api::Error{api::ErrorKind::TooLarge,
                               fmt::format("`limit` {} is more than the engine can take; give at most {}",
                                           *compiled.limit, kLargest),
                               {}, {}, {}});
    auto rows = run(*target, compiled.sql, limits);
    if (rows) return std::move(rows).value();
    const ExecError& e = rows.error();
    const auto kind = e.code == ExecError::Code::Unavailable ? api::ErrorKind::NotRun
                      : e.code == ExecError::Code::Timeout   ? api::ErrorKind::Timeout
                      : e.code == ExecError::Code::Cancelled ? api::ErrorKind::Cancelled
                                                             : api::ErrorKind::Run;
    return fail(api::Error{kind, e.message, {}, {}, kind == api::ErrorKind::NotRun ? std::string() : compiled.sql});
}

}  // namespace korvel::exec
