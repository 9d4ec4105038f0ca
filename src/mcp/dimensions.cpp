#include "mcp/dimensions.h"

#include <optional>

#include "sql/plan.h"

namespace korvel::mcp {

namespace {

json::Value texts(const std::vector<std::string>& items) { return json::Array(items.begin(), items.end()); }

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// The name by which a query reaches `column` of `model`: table.column, which
// the planner splits at the first full stop. A table whose name has a full
// stop of its own is reached only by the bare column name, when the planner
// resolves that name to this very column.
std::optional<std::string> query_name(const sql::plan::ProjectIndex& index, const sql::plan::Query& metrics_only,
                                      const Model& model, const Column& column) {
    if (model.table.name.find('.') == std::string::npos) return model.table.name + "." + column.name;
    sql::plan::Query q = metrics_only;
    q.dimensions = {column.name};
    auto resolved = sql::plan::resolve(index, q);
    if (!resolved || resolved->dimensions[0].table != model.table.name) return std::nullopt;
    return column.name;
}

}  // namespace

Result<json::Value, sql::QueryError> list_dimensions(const sql::plan::ProjectIndex& index,
                                                     const std::vector<std::string>& metrics) {
    const Project& project = index.project();
    sql::plan::Query query;
    query.metrics = metrics;
    auto resolved = sql::plan::resolve(index, query);
    if (!resolved) return fail(std::move(resolved).error());
    const Model& base = *resolved->base;

    // The grains the planner accepts for these metrics, and the column they bucket.
    json::Array grains;
    std::optional<std::string> time_column;
    for (auto grain : EnumNames<TimeGrain>::written) {
        sql::plan::Query with_grain = query;
        with_grain.grain = parse_written<TimeGrain>(grain);
        auto bucketed = sql::plan::resolve(index, with_grain);
        if (!bucketed) continue;
        grains.emplace_back(grain);
        time_column = bucketed->time_column;
    }

    // A table is usable when the planner's own search finds a path to it that
    // does not fan out. The base table comes first, the others in project order.
    std::vector<const Model*> tables{&base};
    for (const auto& [path, model] : project.models) {
        // A table name given twice leads to its first model only.
        if (&model == &base || index.find_model(model.table.name) != &model) continue;
        if (sql::plan::bfs_path(index.join_graph(), base.table.name, model.table.name, false)) tables.push_back(&model);
    }
    json::Array dimensions;
    for (const Model* model : tables) {
        for (const auto& column : model->columns) {
            auto name = query_name(index, query, *model, column);
            if (!name) continue;
            const bool is_time = model == &base && time_column == column.name;
            dimensions.push_back(json::Object{
                {"name", *name},
                {"table", model->table.name},
                {"column", column.name},
                {"type", column.type},
                {"description", optional_text(column.description)},
                {"synonyms", texts(column.synonyms)},
                {"grains", is_time ? json::Value(grains) : json::Value(json::Array{})},
                {"deprecated", column.deprecated ? json::Value(column.deprecated->note) : json::Value()},
            });
        }
    }
    return json::Value(json::Object{
        {"metrics", texts(metrics)},
        {"base_table", base.table.name},
        {"time_dimension", time_column ? json::Value(base.table.name + "." + *time_column) : json::Value()},
        {"grains", std::move(grains)},
        {"dimensions", std::move(dimensions)},
    });
}

}  // namespace korvel::mcp
