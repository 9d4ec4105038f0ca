"""`korvel mcp` driven by the official MCP client (npm @modelcontextprotocol/sdk,
installed in tests/mcp/node_modules by scripts/setup-engines.sh), over stdio and
over Streamable HTTP with a bearer token: client.mjs runs the session and checks
every answer; here its report is checked again against the schemas the server
published, as JSON Schema draft 2020-12."""
import json
import os
import shutil
import subprocess

import jsonschema
import pytest

from mcp_env import REPO, korvel_bin, shop_copy  # noqa: F401 (fixtures)

HERE = REPO / "tests" / "mcp"


def type_arrays(schema, where="#"):
    """The places in a schema whose `type` is a list."""
    if isinstance(schema, dict):
        if isinstance(schema.get("type"), list):
            yield where
        for key, value in schema.items():
            yield from type_arrays(value, f"{where}/{key}")
    elif isinstance(schema, list):
        for i, value in enumerate(schema):
            yield from type_arrays(value, f"{where}/{i}")


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_official_client_session(korvel_bin, shop_copy, transport):
    node = shutil.which("node")
    if not node:
        pytest.fail("node is required (scripts/setup.sh installs it)")
    if not (HERE / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        pytest.fail("the MCP client is not installed: run scripts/setup.sh")
    version = subprocess.run([str(korvel_bin), "--version"], capture_output=True, text=True, check=True)
    env = dict(os.environ, KORVEL_VERSION=version.stdout.split()[-1])
    flags = ["--http"] if transport == "http" else []
    run = subprocess.run([node, str(HERE / "client.mjs"), str(korvel_bin), str(shop_copy), *flags],
                         capture_output=True, text=True, cwd=REPO, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)

    tools = {t["name"]: t for t in report["tools"]}
    for tool in tools.values():
        jsonschema.Draft202012Validator.check_schema(tool["inputSchema"])
        jsonschema.Draft202012Validator.check_schema(tool["outputSchema"])
        assert tool["description"] and tool["title"]
        assert tool["annotations"] == {"title": tool["title"], "readOnlyHint": True, "destructiveHint": False,
                                       "idempotentHint": True, "openWorldHint": False}
        # Only forms every client reads: one type name per `type`, alternatives under anyOf.
        assert not list(type_arrays(tool["inputSchema"])), tool["name"]
        assert not list(type_arrays(tool["outputSchema"])), tool["name"]
    called = set()
    for c in report["calls"]:
        tool = tools[c["name"]]
        jsonschema.Draft202012Validator(tool["inputSchema"]).validate(c["arguments"])
        jsonschema.Draft202012Validator(tool["outputSchema"]).validate(c["structured"])
        called.add(c["name"])
    assert called == set(tools)

    # The query tool answers as `korvel query` does: same SQL, engine, columns and values.
    for c in report["calls"]:
        if c["name"] != "query" or c["arguments"].get("dry_run"):
            continue
        command = subprocess.run([str(korvel_bin), "query", str(shop_copy), "--query", json.dumps(c["arguments"]),
                                  "--format", "json"], capture_output=True, text=True, cwd=REPO, check=True)
        assert c["structured"] == json.loads(command.stdout)

    context, bundle, schema = report["resources"]
    assert context["mimeType"] == "text/markdown"
    expected = subprocess.run([str(korvel_bin), "context", str(shop_copy)], capture_output=True, text=True,
                              check=True).stdout
    assert context["text"] == expected
    assert json.loads(bundle["text"]) == json.loads(
        subprocess.run([str(korvel_bin), "bundle", "--json", str(shop_copy)], capture_output=True, text=True,
                       check=True).stdout)
    jsonschema.Draft7Validator.check_schema(json.loads(schema["text"]))
