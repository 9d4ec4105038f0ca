"""The korvel command against the module: the same results, exit statuses and messages."""
import json
import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KORVEL_BUILD", REPO / "build")).resolve()
COMMAND = BUILD / "korvel"
SHOP = str(REPO / "examples" / "shop")


def korvel_cmd(*args, stdin=None, cwd=None):
    return subprocess.run([str(COMMAND), *args], capture_output=True, text=True, input=stdin,
                          cwd=cwd, timeout=60)


@pytest.fixture
def broken(tmp_path):
    """A project that loads but fails validation twice."""
    (tmp_path / "semantic.yml").write_text("korvel: 1\nproject:\n  name: broken\nmodels: ['models/*.yml']\n")
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "a.yml").write_text(
        "version: 1\nsource: {format: parquet, location: a.parquet}\ntable: {name: a}\n"
        "columns:\n  - {name: id, type: int64}\n  - {name: id, type: integer}\n")
    return str(tmp_path)


def module_error(call):
    with pytest.raises(ValueError) as err:
        call()
    return str(err.value)


def test_json_output_equals_the_module(korvel, broken):
    cases = [
        (["validate", SHOP], korvel.validate(SHOP)),
        (["validate", broken], korvel.validate(broken)),
        (["lint", SHOP], korvel.lint(SHOP)),
        (["lint", broken], korvel.lint(broken)),
        (["bundle", SHOP], korvel.compile_bundle(SHOP)),
        (["schema"], korvel.model_json_schema()),
        (["context", SHOP], korvel.context_markdown(SHOP)),
    ]
    assert korvel.validate(broken), "the fixture must have findings"
    for args, expected in cases:
        run = korvel_cmd(*args, "--json")
        assert run.stdout.endswith("\n") and run.stdout.count("\n") == 1, args
        # Same dictionaries, member order included.
        assert json.dumps(json.loads(run.stdout)) == json.dumps(expected), args
        findings = args[0] in ("validate", "lint") and expected
        assert run.returncode == (1 if findings else 0), (args, run.stderr)


def test_human_output(korvel, broken):
    run = korvel_cmd("validate", broken)
    assert run.returncode == 1
    assert run.stdout.splitlines() == [f"{i['file']}: {i['message']}" for i in korvel.validate(broken)]

    run = korvel_cmd("validate", SHOP)
    assert (run.returncode, run.stdout) == (0, "")

    run = korvel_cmd("context", SHOP)
    assert (run.returncode, run.stdout) == (0, korvel.context_markdown(SHOP))

    # Indented for reading, the same value as the compact form.
    for args in (["schema"], ["bundle", SHOP]):
        pretty, compact = korvel_cmd(*args), korvel_cmd(*args, "--json")
        assert pretty.returncode == 0 and pretty.stdout.count("\n") > 50
        assert json.loads(pretty.stdout) == json.loads(compact.stdout)


def test_schema_of_each_model_version(korvel):
    v1 = korvel.model_json_schema()
    assert json.loads(korvel_cmd("schema", "--version", "1", "--json").stdout) == v1
    run = korvel_cmd("schema", "--version", "2", "--json")
    assert run.returncode == 0, run.stderr
    v2 = json.loads(run.stdout)
    metric = v2["definitions"]["Metric"]
    assert metric["required"] == ["name"]
    assert v2["definitions"]["MetricKind"] == {"enum": ["simple", "derived", "cumulative", "offset"], "type": "string"}
    assert set(metric["properties"]) - set(v1["definitions"]["Metric"]["properties"]) == {
        "kind", "of", "window", "to_date", "offset"}
    assert v2["properties"]["version"]["minimum"] == 2.0
    # Only the metric kinds differ from the version 1 document.
    for doc in (v1, v2):
        doc["definitions"].pop("Metric")
        doc["definitions"].pop("MetricKind", None)
        doc["properties"].pop("version")
    assert v2 == v1
    for bad in ("3", "0", "two"):
        run = korvel_cmd("schema", "--version", bad)
        assert (run.returncode, run.stdout) == (2, ""), bad
        assert "--version" in run.stderr, bad


def test_refusals_carry_the_modules_messages(korvel, broken, tmp_path):
    missing = str(tmp_path / "nowhere")
    cases = [
        (["validate", missing], lambda: korvel.validate(missing)),
        (["context", broken], lambda: korvel.context_markdown(broken)),
        (["bundle", broken], lambda: korvel.compile_bundle(broken)),
        (["sql", SHOP, "-m", "revenu"], lambda: korvel.generate_sql(SHOP, {"metrics": ["revenu"]})),
        (["sql", SHOP, "-m", "revenue", "-d", "products.category"],
         lambda: korvel.generate_sql(SHOP, {"metrics": ["revenue"], "dimensions": ["products.category"]})),
        (["sql", SHOP, "--query", '{"metrics": ["revenue"], "dims": []}'],
         lambda: korvel.generate_sql(SHOP, {"metrics": ["revenue"], "dims": []})),
        (["sql", SHOP, "-m", "revenue", "--grain", "Day"],
         lambda: korvel.generate_sql(SHOP, {"metrics": ["revenue"], "grain": "Day"})),
        # Past its own arguments the command follows the module's order: the load first.
        (["sql", missing, "--query", '{"metrics": ['], lambda: korvel.validate(missing)),
    ]
    for args, call in cases:
        for extra in ([], ["--json"]):
            run = korvel_cmd(*args, *extra)
            assert (run.returncode, run.stdout) == (1, ""), args
            assert run.stderr == module_error(call) + "\n", args

    # A query error is its JSON object, for agents to branch on.
    run = korvel_cmd("sql", SHOP, "-m", "revenue", "-d", "products.category")
    assert json.loads(run.stderr)["code"] == "fan_out_join"

    run = korvel_cmd("sql", SHOP, "--query", '{"metrics": ["revenue"]')
    assert run.returncode == 1 and run.stderr.startswith("bad query JSON: ")


QUERY = {"metrics": ["revenue", "order_count"], "dimensions": ["regions.region_name"],
         "filters": ["channel = 'web'", "amount > 10"], "grain": "month",
         "order_by": [{"field": "revenue", "desc": True}, {"field": "region_name", "desc": False}],
         "limit": 7}
FLAGS = ["-m", "revenue", "--metric", "order_count", "-d", "regions.region_name",
         "--filter", "channel = 'web'", "--filter", "amount > 10", "--grain", "month",
         "--order-by", "-revenue", "--order-by", "region_name", "--limit", "7"]


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "databricks", "snowflake", "sqlserver"])
def test_query_forms_agree_with_the_module(korvel, tmp_path, dialect):
    expected = korvel.generate_sql(SHOP, QUERY, dialect)
    (tmp_path / "q.json").write_text(json.dumps(QUERY))
    forms = [
        (["--query", json.dumps(QUERY)], None),
        (["--query", "@" + str(tmp_path / "q.json")], None),
        (["--query", "@-"], json.dumps(QUERY)),
        (FLAGS, None),
    ]
    for args, stdin in forms:
        run = korvel_cmd("sql", SHOP, *args, "--dialect", dialect, stdin=stdin)
        assert (run.returncode, run.stderr) == (0, ""), args
        assert run.stdout == expected + "\n", args
    run = korvel_cmd("sql", SHOP, *FLAGS, "--dialect", dialect, "--json")
    assert json.loads(run.stdout) == expected


def test_multi_fact_flag(korvel):
    query = {"metrics": ["revenue", "refunded_amount"], "dimensions": ["regions.region_name"]}
    args = ["sql", SHOP, "-m", "revenue", "-m", "refunded_amount", "-d", "regions.region_name"]
    run = korvel_cmd(*args, "--multi-fact", "--dialect", "postgres")
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == korvel.generate_sql(SHOP, query, "postgres", multi_fact=True) + "\n"
    refused = korvel_cmd(*args)
    assert refused.returncode == 1
    assert refused.stderr == module_error(lambda: korvel.generate_sql(SHOP, query)) + "\n"
    assert json.loads(refused.stderr)["code"] == "metrics_span_tables"


def test_default_dialect_is_duckdb(korvel):
    run = korvel_cmd("sql", SHOP, "-m", "revenue")
    assert run.stdout == korvel.generate_sql(SHOP, {"metrics": ["revenue"]}) + "\n"


USAGE = [
    [],
    ["frobnicate"],
    ["validate"],
    ["validate", SHOP, "--bogus"],
    ["validate", SHOP, SHOP],
    ["schema", SHOP],
    ["sql", SHOP],
    ["sql", SHOP, "--query", '{"metrics": ["revenue"]}', "-m", "revenue"],
    ["sql", SHOP, "-m", "revenue", "--dialect", "oracle"],
    ["sql", SHOP, "-m", "revenue", "--limit", "-1"],
    ["sql", SHOP, "-m", "revenue", "--limit", "18446744073709551616"],
    ["sql", SHOP, "-m", "revenue", "--limit", "1.5"],
    ["sql", SHOP, "--query", "@/nonexistent/q.json"],
]


@pytest.mark.parametrize("args", USAGE, ids=[" ".join(a) or "(none)" for a in USAGE])
def test_usage_errors_exit_2(args):
    run = korvel_cmd(*args)
    assert run.returncode == 2, run.stderr
    assert run.stdout == "" and run.stderr.strip()


COMMANDS = "validate, lint, sql, query, values, context, bundle, schema, mcp"


@pytest.mark.parametrize("args,message", [
    (["qurey", SHOP, "-m", "revenue"], "unknown command `qurey`; did you mean `query`?"),
    (["Query", SHOP], "unknown command `Query`; did you mean `query`?"),
    (["valdate", SHOP], "unknown command `valdate`; did you mean `validate`?"),
    (["sq"], "unknown command `sq`; did you mean `sql`?"),
    (["mql", SHOP], "unknown command `mql`; did you mean `sql` or `mcp`?"),
    (["frobnicate"], f"unknown command `frobnicate`; the commands are {COMMANDS} (korvel --help tells what each does)"),
    ([SHOP], f"unknown command `{SHOP}`; the commands are {COMMANDS} (korvel --help tells what each does)"),
])
def test_unknown_command_names_the_nearest(args, message):
    run = korvel_cmd(*args)
    assert (run.returncode, run.stdout, run.stderr) == (2, "", "korvel: " + message + "\n")


def test_options_before_the_command_stay_cli11s():
    assert korvel_cmd("--version").returncode == 0
    run = korvel_cmd("--bogus", "validate", SHOP)
    assert run.returncode == 2 and "unknown command" not in run.stderr


def test_a_file_in_place_of_a_project_says_what_was_expected(korvel, tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("just: some\nnotes\n")
    binary = tmp_path / "data.bin"
    binary.write_bytes(b"\xff\xfe")
    model = str(REPO / "examples" / "shop" / "models" / "orders.yml")
    for path in (str(text), str(binary), model):
        hint = (f"korvel: {path} is a file, so it was read as the project's manifest; "
                "give the project's folder, or its semantic.yml\n")
        for args in (["validate", path], ["lint", path, "--json"], ["context", path], ["bundle", path],
                     ["sql", path, "-m", "revenue"], ["query", path, "-m", "revenue"]):
            run = korvel_cmd(*args)
            assert (run.returncode, run.stdout) == (1, ""), args
            # The module's message first, unchanged.
            assert run.stderr == module_error(lambda: korvel.validate(path)) + "\n" + hint, args


def test_no_file_hint_where_a_manifest_was_meant(tmp_path):
    """A broken semantic.yml, a manifest of another name that loads, and a broken model file
    behind a good manifest get no hint."""
    (tmp_path / "semantic.yml").write_text("korvel: 1\nproject: {name: x}\n")
    other = tmp_path / "other.yml"
    other.write_text("korvel: 1\nproject: {name: x}\nmodels: [models/*.yml]\n")
    (tmp_path / "models").mkdir()
    for path, status in ((tmp_path / "semantic.yml", 1), (other, 0)):
        run = korvel_cmd("validate", str(path))
        assert run.returncode == status and "korvel:" not in run.stderr, run.stderr
    (tmp_path / "models" / "a.yml").write_text("nonsense: [")
    run = korvel_cmd("validate", str(other))
    assert run.returncode == 1 and run.stderr.startswith("failed to parse ") and "korvel:" not in run.stderr


def test_unknown_dialect_message():
    run = korvel_cmd("sql", SHOP, "-m", "revenue", "--dialect", "Oracle")
    assert run.stderr == "unknown dialect `Oracle`\n"


def test_largest_limit_is_accepted(korvel):
    run = korvel_cmd("sql", SHOP, "-m", "revenue", "--limit", "18446744073709551615")
    assert run.returncode == 0
    assert run.stdout.rstrip("\n").endswith("LIMIT 18446744073709551615")


@pytest.mark.parametrize("sub,shown", [
    ("sql", ["--limit UINT "]),
    ("query", ["--limit UINT ", "--max-rows UINT=10000 ", "--timeout SECONDS=30 "]),
])
def test_help_shows_numbers_and_defaults(sub, shown):
    lines = korvel_cmd(sub, "--help").stdout.splitlines()
    for option in shown:
        assert [line for line in lines if line.strip().startswith(option)], (option, lines)
    assert not [line for line in lines if line.strip().startswith(("--limit TEXT", "--max-rows TEXT", "--timeout TEXT"))]


@pytest.mark.parametrize("sub", ["", "validate", "lint", "sql", "context", "bundle", "schema"])
def test_help(sub):
    run = korvel_cmd(*([sub] if sub else []), "--help")
    assert run.returncode == 0 and run.stderr == ""
    assert "Usage" in run.stdout or "usage" in run.stdout
    if sub:
        assert sub in run.stdout
