"""Every statement of the query matrix runs on DuckDB and on PostgreSQL and returns the
answer computed in Python from the generated rows."""

import json

import pytest

from conftest import ENGINES
from engines import EngineError
from oracle import compare
from shop_cases import CASES, expected_for
import shop_world

SHOP = shop_world.SHOP


def check(korvel, engine, world, query, engine_name, dialect=None, multi_fact=False):
    default_dialect = ENGINES[engine_name]
    sql = korvel.generate_sql(SHOP, query, dialect or default_dialect, multi_fact=multi_fact)
    try:
        names, rows = engine.run(sql)
    except EngineError as e:
        pytest.fail(f"{engine_name} refused the statement:\n{sql}\n--\n{e}")
    exp_names, exp_rows, width, order = expected_for(world, query, multi_fact)
    try:
        compare(names, rows, exp_names, exp_rows, width, order, query.get("limit"))
    except AssertionError as e:
        raise AssertionError(f"{e}\nstatement ({engine_name}):\n{sql}") from None


@pytest.mark.parametrize("query", [q for _, q in CASES], ids=[c for c, _ in CASES])
def test_duckdb(korvel, duckdb_engine, shop, query):
    check(korvel, duckdb_engine, shop, query, "duckdb")


@pytest.mark.parametrize("query", [q for _, q in CASES], ids=[c for c, _ in CASES])
def test_postgres(korvel, postgres_shop, shop, query):
    check(korvel, postgres_shop, shop, query, "postgres")


@pytest.mark.parametrize("query", [q for _, q in CASES], ids=[c for c, _ in CASES])
def test_snowflake_form_on_postgres(korvel, postgres_shop, shop, query):
    """The Snowflake statement applies metric filters as CASE WHEN inside each aggregate (as
    SQL Server's does) and otherwise uses double quotes, date_trunc and LIMIT, which
    PostgreSQL reads the same way: running it there proves the numbers of that form."""
    check(korvel, postgres_shop, shop, query, "postgres", dialect="snowflake")


# Statements that would give wrong numbers are refused instead of generated.
REFUSED = [
    ({"metrics": ["revenue"], "dimensions": ["order_items.product_id"]},
     {"code": "fan_out_join", "from": "orders", "to": "order_items"}),
    ({"metrics": ["order_count"], "dimensions": ["returns.reason"]},
     {"code": "fan_out_join", "from": "orders", "to": "returns"}),
    ({"metrics": ["customer_count"], "dimensions": ["orders.channel"]},
     {"code": "fan_out_join", "from": "customers", "to": "orders"}),
    ({"metrics": ["product_count"], "grain": "month"},
     {"code": "no_time_dimension", "table": "products"}),
    ({"metrics": ["revenue"], "grain": "hour"},
     {"code": "incompatible_grain", "metric": "revenue", "grain": "hour",
      "valid": ["day", "week", "month", "quarter", "year"]}),
]


@pytest.mark.parametrize("query,error", REFUSED, ids=[e["code"] + "-" + "-".join(q["metrics"]) for q, e in REFUSED])
def test_refuses_queries_that_would_miscount(korvel, query, error):
    with pytest.raises(ValueError) as info:
        korvel.generate_sql(SHOP, query, "duckdb")
    assert json.loads(str(info.value)) == error

