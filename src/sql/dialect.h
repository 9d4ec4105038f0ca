// The backends korvel knows, in one table: each connection kind of the
// manifest with the SQL dialect korvel writes for it (everything that differs
// between dialects: quoting, statement shape, file readers, the expression
// grammar), the engine that runs its statements here, if any, and its names.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace korvel::sql {

enum class Dialect { DuckDb, Postgres, Databricks, Snowflake, SqlServer };
// The engines korvel runs statements on itself.
enum class Engine { DuckDb, Postgres };

enum class FilterStyle { FilterClause, CaseWhen };
enum class RowLimit { Limit, Top };
// Where the engine sorts NULLs when a sort key says nothing about them.
enum class NullsOrder {
    Last,                // last in both directions
    FirstWhenDescending, // NULLs sort as the largest value
    FirstWhenAscending,  // NULLs sort as the smallest value
};
// How ORDER BY keeps NULLs last where the engine's default differs: the
// NULLS LAST clause, or a key CASE WHEN x IS NULL THEN 1 ELSE 0 END before x.
enum class NullsLast { Clause, NullKey };
// How GROUP BY names the grouped select items: by position, or by repeating their
// expressions where the engine takes no positions there (SQL Server).
enum class GroupBy { Positions, Expressions };

// How two grouping columns are matched so that NULL meets NULL: a IS NOT
// DISTINCT FROM b, or (a = b OR (a IS NULL AND b IS NULL)) where the engine
// has no such operator.
enum class NullMatch { NotDistinct, EqualOrBothNull };

// How a period is moved back by an interval: x - INTERVAL '3 months',
// x - INTERVAL 3 MONTHS, or DATEADD(month, -3, x).
enum class DateShift { QuotedInterval, BareInterval, DateAdd };

// What the expression parser accepts in each dialect.
struct Grammar {
    bool double_quoted_identifiers;  // "name" (otherwise "..." is a string)
    bool backtick_identifiers;       // `name`
    bool bracket_identifiers;        // [name], which rules out a[i]
    bool backslash_escapes;          // 'it\'s' in plain strings
    bool escape_strings;             // E'...'
    bool national_strings;           // N'...'
    bool hex_strings;                // X'1F'
    bool raw_strings;                // r'\d+'
    bool dollar_strings;             // $$...$$, $tag$...$tag$
    bool nested_comments;            // /* /* */ */
    bool slash_comments;             // // to the end of the line
    bool dollar_in_identifiers;      // a$b
    bool number_suffixes;            // 1L, 2.5D, 3BD
    bool hex_numbers;                // 0x1F
    bool double_colon_cast;          // x::int
    bool try_cast;
    bool pipe_concat;                // ||
    bool json_arrows;                // -> ->>
    bool hash_operators;             // # #> #>> ? ?| ?&
    bool containment;                // @> <@ &&
    bool regex_tilde;                // ~ ~* !~ !~*
    bool null_safe_eq;               // <=>
    bool double_eq;                  // ==
    bool not_lt_gt;                  // !< !>
    bool caret;                      // ^ (power or exclusive or: printed as written either way)
    bool bitwise;                    // & | ~
    bool shifts;                     // << >>
    bool slash_slash_div;            // //
    bool star_star_pow;              // **
    bool div_keyword;                // a DIV b
    bool boolean_literals;           // TRUE / FALSE
    bool is_true_false;              // IS [NOT] TRUE / FALSE
    bool is_unknown;                 // IS [NOT] UNKNOWN
    bool ilike;
    bool similar_to;
    bool rlike;                      // RLIKE / REGEXP
    bool glob;
    bool filter_clause;              // agg(...) FILTER (WHERE ...)
    bool order_in_call;              // string_agg(x, ',' ORDER BY y)
    bool arrow_named_args;           // f(name => value)
    bool walrus_named_args;          // f(name := value)
    bool at_time_zone;
    bool extract;
    bool interval;                   // INTERVAL '1' DAY
    bool interval_bare_value;        // INTERVAL 1 DAY
    bool typed_literals;             // DATE '2024-01-01'
    bool angle_types;                // ARRAY<STRING> in casts
    bool array_constructor;          // ARRAY[1, 2]
    bool list_literal;               // [1, 2]
    bool subscripts;                 // a[1]
    bool colon_paths;                // payload:customer.name
    bool field_access;               // (expr).field
    bool struct_literal;             // {'a': 1}
    bool isnull_postfix;             // x ISNULL, x NOTNULL
    bool filter_where_optional;      // FILTER (x > 1)
    bool between_symmetric;          // BETWEEN SYMMETRIC
    bool parse_as;                   // PARSE(x AS type USING culture)
    bool lambdas;                    // x -> x + 1 as a call argument
    bool limit;                      // LIMIT n in subqueries
    bool top;                        // SELECT TOP (n)
    bool qualify;                    // QUALIFY in subqueries
};

// The time bucket: `function`('grain', column), the grain a string literal or a bare word.
struct TimeBucket {
    std::string_view function;
    bool grain_as_string;
};

// The table function that reads each file format, by SourceFormat; empty where
// the dialect reads no files (or not that format).
struct FileReaders {
    std::string_view delta, iceberg, parquet, csv, txt, json;
    std::string_view operator[](SourceFormat format) const;
};

struct DialectTraits {
    std::string_view name;       // the canonical lower-case name: its backend's
    char quote_open;             // identifier quoting; closing_quote gives the other side
    FilterStyle metric_filters;  // how metric filters reach aggregates
    TimeBucket time_bucket;
    RowLimit row_limit;
    GroupBy group_by;
    NullMatch null_match;
    NullsOrder nulls_order;
    NullsLast nulls_last;
    FileReaders file_readers;    // file sources read through table functions
    Grammar grammar;             // the expression grammar
    DateShift date_shift;
    // The type a dividend is cast to where `/` divides integers as integers; empty where it never does.
    std::string_view division_cast;
};

const DialectTraits& traits(Dialect d);

// One kind of backend. Its name is the connection kind's written form, which
// is also the source format of its tables and, where it has one, the name of
// its dialect.
struct Backend {
    ConnectionKind kind;
    std::optional<Dialect> dialect;  // none: korvel writes no SQL in a dialect of its own for it
    std::array<std::string_view, 2> aliases;  // other names its dialect is asked for by
    std::optional<Engine> engine;    // none: its statements go to the warehouse's own client
    std::string_view name() const { return written(kind); }
};

// Every backend: those with a dialect first, in the order of Dialect, then the rest.
const std::vector<Backend>& backends();
const Backend& backend(ConnectionKind kind);
const Backend& backend(Dialect dialect);
std::string_view name(Dialect dialect);
std::string_view name(Engine engine);

// The dialect names for help texts: "duckdb (default), postgres, ..., or sqlserver".
std::string dialect_choices();

// The closing quote of an identifier opened with `open` (']' for '[', the same
// character otherwise); doubled when it occurs inside the identifier.
constexpr char closing_quote(char open) { return open == '[' ? ']' : open; }

// A dialect name or one of its aliases (postgresql, spark, mssql, tsql), ASCII
// letters in any case, no trimming; nothing for unknown names.
std::optional<Dialect> dialect_named(std::string_view name);

// `text` enclosed in `open` and its closing quote, the closing quote doubled
// inside: a quoted identifier ("a""b", [a]]b]) or, opened with ', a string literal.
void append_sql_quoted(std::string& out, std::string_view text, char open);
std::string sql_quoted(std::string_view text, char open);

// The identifier enclosed in the dialect's quotes, closing quotes doubled.
std::string quote(Dialect d, std::string_view identifier);

}  // namespace korvel::sql
