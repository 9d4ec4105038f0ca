// The distinct values of one dimension with their row counts: the dimension
// named as a query names it, and the statement that counts its values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/types.h"
#include "plan/bind.h"
#include "plan/error.h"
#include "sql/dialect.h"

namespace korvel::plan {

struct ValueDimension {
    const Model* model = nullptr;
    const Column* column = nullptr;
    std::string name() const { return model->table.name + "." + column->name; }
};

// `name` as table.column (split at the first full stop) or a bare column name
// that exactly one table has: unknown_dimension with the nearest names, or
// ambiguous_dimension with every table.column it could be.
Result<ValueDimension, QueryError> resolve_value_dimension(const ProjectIndex& index, std::string_view name);

// SELECT value, count, distinct_values FROM the dimension's table, most rows
// first, ties by value with NULL last, at most `limit` rows; `distinct_values`
// counts every value that matches (NULL counts as one). `search` keeps the
// values whose text holds it, ignoring case, its `%`, `_` and `\` taken
// literally.
std::string value_counts_sql(const ValueDimension& dimension, sql::Dialect dialect,
                             const std::optional<std::string>& search, std::uint64_t limit);

}  // namespace korvel::plan
