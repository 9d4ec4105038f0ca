// SQL expression parser and printer, in every dialect: a failure is a parser
// error description; what parses prints as text that reads back into the same
// tree and prints the same again. The same holds once bare names are qualified
// the way statements qualify them, and for a metric built on the text with its
// filters attached to the aggregates.
#include "sql/expr.h"
#include "plan/render.h"
#include "check.h"

using namespace korvel;
using namespace korvel::sql;

namespace {

constexpr Dialect kDialects[] = {Dialect::DuckDb, Dialect::Postgres, Dialect::Databricks, Dialect::Snowflake,
                                 Dialect::SqlServer};

// A base table whose columns the qualification finds, as in a real metric.
const Model& base_model() {
    static const Model model = [] {
        Model m;
        m.table.name = "orders";
        for (const char* name : {"amount", "status", "order_id", "x", "a", "b"}) {
            Column c;
            c.name = name;
            c.type = "string";
            m.columns.push_back(c);
        }
        return m;
    }();
    return model;
}

// Printing `tree` gives text that parses back into `tree` and prints the same again.
void check_round_trip(const Expr& tree, Dialect d, std::string_view input, std::string_view what) {
    std::string_view name = traits(d).name;
    std::string once = print(tree);
    auto again = parse_expr(once, d);
    CHECK(again.ok(), "{}: {} of `{}` prints as `{}`, which does not parse: {}", name, what, input, once,
          again.error());
    CHECK(!again->next, "{}: {} of `{}` prints as `{}`, which leaves `{}`", name, what, input, once,
          *again->next);
    CHECK(*again->expr == tree, "{}: {} of `{}` prints as `{}`, which reads as another tree:\n  {}\n  {}", name,
          what, input, once, dump(tree), dump(*again->expr));
    std::string twice = print(*again->expr);
    CHECK(twice == once, "{}: {} of `{}` prints as `{}`, then as `{}`", name, what, input, once, twice);
}

void check_dialect(std::string_view text, Dialect d) {
    std::string_view name = traits(d).name;
    auto parsed = parse_expr(text, d);
    if (!parsed) {
        CHECK(fuzz::starts_with(parsed.error(), "sql parser error: "), "{}: `{}` fails with `{}`", name, text,
              parsed.error());
        return;
    }
    if (parsed->next) {
        CHECK(!parsed->next->empty(), "{}: `{}` leaves an empty token", name, text);
        return;
    }
    check_round_trip(*parsed->expr, d, text, "the tree");

    ExprPtr qualified = parsed->expr;
    walk(qualified, [&](ExprPtr& e) {
        if (const auto* id = e->as<Identifier>()) e = compound({"orders", id->name.value}, traits(d).quote_open);
    });
    check_round_trip(*qualified, d, text, "the qualified tree");

    Metric metric;
    metric.name = "m";
    metric.expr = std::string(text);
    metric.filters = {"status = 'paid' OR amount > 0", "x IS NOT NULL"};
    auto rendered = plan::render_metric(metric, Qualifier(base_model(), d));
    CHECK(rendered.ok(), "{}: the metric `{}` fails: {}", name, text, rendered.error().text());
    auto reparsed = parse_expr(*rendered, d);
    CHECK(reparsed.ok() && !reparsed->next, "{}: the metric `{}` renders as `{}`, which does not read back", name,
          text, *rendered);
    CHECK(print(*reparsed->expr) == *rendered, "{}: the metric `{}` renders as `{}`, which prints as `{}`", name,
          text, *rendered, print(*reparsed->expr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    for (Dialect d : kDialects) check_dialect(text, d);
    return 0;
}
