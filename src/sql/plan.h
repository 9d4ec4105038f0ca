// The semantic query, its reading from JSON, and its resolution against a
// project: metrics, base table, time column, dimensions and joins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/project.h"
#include "core/result.h"
#include "core/types.h"
#include "sql/dialect.h"
#include "sql/error.h"

// The plan module has its own namespace: the expression engine's tree also
// has a node named Query (a subquery), distinct from the semantic query here.
namespace korvel::sql::plan {

struct OrderBy {
    std::string field;
    bool desc = false;
};

struct Query {
    std::vector<std::string> metrics;
    std::vector<std::string> dimensions;
    std::vector<std::string> filters;
    std::optional<TimeGrain> grain;
    std::vector<OrderBy> order_by;
    std::optional<std::uint64_t> limit;
};

// Readers of the caller's JSON; a failure is the reader's message.
Result<Query, std::string> read_query(const json::Value& value);
Result<OrderBy, std::string> read_order_by(const json::Value& value);

// ------------------------------------------------------------ resolution

struct DimensionRef {
    std::string table;
    std::string column;
};

struct JoinStep {
    std::string from_table;
    std::string from_column;
    std::string to_table;
    std::string to_column;
};

struct ResolvedQuery {
    std::vector<const Metric*> metrics;      // query order, duplicates kept
    std::vector<DimensionRef> dimensions;    // query order, duplicates kept
    std::vector<JoinStep> joins;             // in writing order
    const Model* base = nullptr;
    std::optional<std::string> time_column;  // present exactly when the query has a grain
};

class ProjectIndex;

// Metrics, base table, grain, dimensions, then the joins to every table the
// dimensions and the query filters name. `dialect` is the grammar the filters
// are read in to find the tables they name.
Result<ResolvedQuery, QueryError> resolve(const ProjectIndex& index, const Query& query,
                                          Dialect dialect = Dialect::DuckDb);
// The same with an index built for this one query.
Result<ResolvedQuery, QueryError> resolve(const Project& project, const Query& query,
                                          Dialect dialect = Dialect::DuckDb);

// The project tables that query filters name: the qualifier of each qualified
// column reference (table.column, "table".column, ...) that is a table of the
// project, in order of first appearance. References inside subqueries belong
// to the subquery's own FROM and are left out; a filter that does not parse
// names nothing (the statement reports it).
std::vector<std::string_view> filter_tables(const ProjectIndex& index, const std::vector<std::string>& filters,
                                            Dialect dialect);

// At most three candidates within edit distance 2, nearest first, ties by bytes.
std::vector<std::string> nearest(std::string_view name, const std::vector<std::string_view>& candidates);
// `nearest` over the sorted, de-duplicated column names of every model.
std::vector<std::string> dimension_suggestions(const Project& project, std::string_view name);
// Edit distance over Unicode scalar values.
std::size_t levenshtein(std::string_view a, std::string_view b);
// min(levenshtein(a, b), limit + 1), computed only within the band that matters.
std::size_t levenshtein_bounded(std::string_view a, std::string_view b, std::size_t limit);

// ------------------------------------------------------------ join graph

struct JoinEdge {
    std::string_view from_table;
    std::string_view from_column;
    std::string_view to_table;
    std::string_view to_column;
    bool fans_out = false;
};

// Two edges per usable relationship (forward, then reverse), models in
// project order, relationships in file order. Views into the project.
std::vector<JoinEdge> build_join_graph(const Project& project);

// The edge list with the positions of the edges leaving each table, in
// edge-list order, so a search looks only at the edges it may follow.
class JoinGraph {
public:
    explicit JoinGraph(std::vector<JoinEdge> edges);
    const std::vector<JoinEdge>& edges() const { return edges_; }
    // Positions of the edges leaving `table`, ascending.
    std::span<const std::size_t> leaving(std::string_view table) const;

private:
    std::vector<JoinEdge> edges_;
    std::vector<std::size_t> by_from_;  // positions ordered by from table, then position
};

// Breadth-first search for the shortest path of edge positions; ties go to
// the edge that comes first in the list. Nothing when the goal is unreachable.
std::optional<std::vector<std::size_t>> bfs_path(const JoinGraph& graph, std::string_view start,
                                                 std::string_view goal, bool allow_fan_out);

// The joins from the base table to each of `tables` in turn, fan-out-free
// paths only; tables already reached add nothing.
Result<std::vector<JoinStep>, QueryError> plan_joins(const ProjectIndex& index, const Model& base,
                                                     const std::vector<std::string_view>& tables);

// ------------------------------------------------------------ project lookups

// What planning looks up in a project again and again, built once per loaded
// project and shared by every query against it (and by threads: it never
// changes). Views into the project, which must outlive it and stay unchanged.
class ProjectIndex {
public:
    explicit ProjectIndex(const Project& project);
    ProjectIndex(const ProjectIndex&) = delete;
    ProjectIndex& operator=(const ProjectIndex&) = delete;

    const Project& project() const { return project_; }
    // Project::find_model by binary search.
    const Model* find_model(std::string_view table) const;
    // The first definition of a metric name, models in project order.
    struct MetricRef {
        const Metric* metric;
        const Model* model;
        // Project order, for metrics of the one project.
        friend bool operator<(const MetricRef& a, const MetricRef& b) {
            return a.model != b.model ? std::less<>()(a.model, b.model) : std::less<>()(a.metric, b.metric);
        }
    };
    const MetricRef* find_metric(std::string_view name) const;
    const JoinGraph& join_graph() const { return graph_; }

private:
    const Project& project_;
    // Sorted by name, ties in project order, so the first match is the first definition.
    std::vector<const Model*> tables_;
    std::vector<MetricRef> metrics_;
    JoinGraph graph_;
};

}  // namespace korvel::sql::plan
