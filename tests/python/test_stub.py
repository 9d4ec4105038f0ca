"""The type stub python/korvel.pyi says what the built module says: the same
names in the same order, and for each function the same parameters (name, kind,
default) and the same docstring."""
import ast
import inspect
import pathlib

import pytest

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "korvel.pyi"


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_functions():
    return {f.name: f for f in stub_tree().body if isinstance(f, ast.FunctionDef)}


def stub_parameters(f):
    """(name, kind, default) of each parameter, as inspect.signature gives them."""
    args = f.args
    assert not (args.vararg or args.kwarg or args.posonlyargs), f.name
    positional_defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    params = []
    for arg, default in zip(args.args, positional_defaults):
        params.append((arg.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                       inspect.Parameter.empty if default is None else ast.literal_eval(default)))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        params.append((arg.arg, inspect.Parameter.KEYWORD_ONLY,
                       inspect.Parameter.empty if default is None else ast.literal_eval(default)))
    return params


def module_parameters(fn):
    return [(p.name, p.kind, p.default) for p in inspect.signature(fn).parameters.values()]


def test_stub_names_match_module(korvel):
    tree = stub_tree()
    all_node = next(n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert ast.literal_eval(all_node.value) == korvel.__all__
    assert list(stub_functions()) == korvel.__all__
    classes = {c.name: c for c in tree.body if isinstance(c, ast.ClassDef)}
    assert list(classes) == ["PanicException"]
    assert [b.id for b in classes["PanicException"].bases] == [
        b.__name__ for b in korvel.PanicException.__bases__]
    assert ast.get_docstring(classes["PanicException"]) == korvel.PanicException.__doc__


@pytest.mark.parametrize("name", ["validate", "lint", "compile_bundle", "generate_sql",
                                  "model_json_schema", "context_markdown"])
def test_stub_function_matches_module(korvel, name):
    fn = getattr(korvel, name)
    stub = stub_functions()[name]
    assert stub_parameters(stub) == module_parameters(fn)
    # The docstring byte for byte, once the stub's indentation is taken off.
    assert ast.get_docstring(stub, clean=True) == fn.__doc__
