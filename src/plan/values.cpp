#include "plan/values.h"

#include <fmt/format.h>

#include <vector>

#include "plan/render.h"

namespace korvel::plan {

namespace {

const Column* find_column(const Model& model, std::string_view name) {
    for (const auto& column : model.columns)
        if (column.name == name) return &column;
    return nullptr;
}

// `text` as a LIKE pattern matching itself only, with \ as the escape character.
std::string like_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

Result<ValueDimension, QueryError> resolve_value_dimension(const ProjectIndex& index, std::string_view name) {
    const Project& project = index.project();
    if (const auto dot = name.find('.'); dot != std::string_view::npos) {
        if (const Model* model = index.find_model(name.substr(0, dot)))
            if (const Column* column = find_column(*model, name.substr(dot + 1))) return ValueDimension{model, column};
        std::vector<std::string> qualified;
        for (const auto& [path, model] : project.models)
            for (const auto& column : model.columns) qualified.push_back(model.table.name + "." + column.name);
        const std::vector<std::string_view> names(qualified.begin(), qualified.end());
        return fail(QueryError{QueryError::UnknownDimension{std::string(name), nearest(name, names)}});
    }
    std::vector<ValueDimension> found;
    for (const auto& [path, model] : project.models) {
        // A table name given twice leads to its first model only.
        if (index.find_model(model.table.name) != &model) continue;
        if (const Column* column = find_column(model, name)) found.push_back({&model, column});
    }
    if (found.size() == 1) return found.front();
    if (found.empty())
        return fail(QueryError{QueryError::UnknownDimension{std::string(name), dimension_suggestions(project, name)}});
    Texts candidates;
    for (const auto& d : found) candidates.push_back(d.name());
    return fail(QueryError{QueryError::AmbiguousDimension{std::string(name), std::move(candidates)}});
}

std::string value_counts_sql(const ValueDimension& dimension, sql::Dialect dialect,
                             const std::optional<std::string>& search, std::uint64_t limit) {
    const std::string column =
        sql::quote(dialect, dimension.model->table.name) + "." + sql::quote(dialect, dimension.column->name);
    std::string where;
    if (search)
        where = fmt::format("\nWHERE CAST({} AS VARCHAR) ILIKE {} ESCAPE '\\'", column,
                            sql::sql_quoted("%" + like_literal(*search) + "%", '\''));
    return fmt::format("SELECT\n  {0} AS {1},\n  COUNT(*) AS {2},\n  COUNT(*) OVER () AS {3}\nFROM {4}{5}\n"
                       "GROUP BY {0}\nORDER BY {2} DESC, {1} ASC NULLS LAST\nLIMIT {6}",
                       column, sql::quote(dialect, "value"), sql::quote(dialect, "count"),
                       sql::quote(dialect, "distinct_values"), render_relation(*dimension.model, dialect), where,
                       limit);
}

}  // namespace korvel::plan
