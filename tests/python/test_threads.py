"""korvel under Python threads: the interpreter lock is released while korvel
works, and results stay those of the files on disk while other threads edit them."""
import os
import sys
import threading

import pytest

MANIFEST = "korvel: 1\nproject:\n  name: {name}\nmodels:\n  - models/*.yml\n"
MODEL = """\
version: 1
source: {{format: parquet, location: data/{table}.parquet}}
table: {{name: {table}}}
columns:
  - {{name: id, type: int64}}
  - {{name: amount, type: float64}}
metrics:
  - {{name: {metric}, expr: '{expr}'}}
"""


def write_project(root, name, models):
    """`models` maps file names below models/ to (table, metric, expr)."""
    (root / "models").mkdir(parents=True, exist_ok=True)
    (root / "semantic.yml").write_text(MANIFEST.format(name=name))
    for file, (table, metric, expr) in models.items():
        (root / "models" / file).write_text(MODEL.format(table=table, metric=metric, expr=expr))
    return str(root)


def test_other_threads_run_while_korvel_works(korvel, tmp_path):
    project = write_project(tmp_path / "big", "big", {f"t{i}.yml": (f"t{i}", f"m{i}", "SUM(amount)") for i in range(300)})
    in_call = threading.Event()
    go = threading.Event()
    seen = []

    def other():
        go.wait()
        seen.append(in_call.is_set())

    interval = sys.getswitchinterval()
    # No forced switches: the other thread gets the lock only when this one
    # lets it go, which korvel does while it loads the project.
    sys.setswitchinterval(100)
    try:
        thread = threading.Thread(target=other)
        thread.start()
        in_call.set()
        go.set()
        assert korvel.validate(project) == []
        in_call.clear()
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen == [True]


GENERATIONS = 40


def live_models(generation):
    models = {f"other{k}.yml": (f"other{k}", f"total{k}", "COUNT(*)") for k in range(20)}
    models["live.yml"] = ("live", "live", f"SUM(amount) + {generation}")
    return models


def test_threads_calling_while_files_change(korvel, tmp_path):
    query = {"metrics": ["live"]}
    # What a first, cold load of each generation gives.
    cold = [korvel.generate_sql(write_project(tmp_path / f"cold{g}", "live", live_models(g)), query)
            for g in range(GENERATIONS + 1)]
    assert len(set(cold)) == len(cold)
    projects = [write_project(tmp_path / f"p{p}", "live", live_models(0)) for p in range(3)]
    written = [0] * len(projects)  # generations completely written, per project
    done = threading.Event()

    def editor():
        for generation in range(1, GENERATIONS + 1):
            for p, root in enumerate(projects):
                live = os.path.join(root, "models", "live.yml")
                with open(live + ".next", "w") as f:
                    f.write(MODEL.format(table="live", metric="live", expr=f"SUM(amount) + {generation}"))
                os.replace(live + ".next", live)
                written[p] = generation
            threading.Event().wait(0.002)
        done.set()

    failures = []

    def caller(t):
        call = 0
        while not done.is_set() or call < 20:
            p = (t + call) % len(projects)
            before = written[p]
            sql = korvel.generate_sql(projects[p], query)
            after = written[p]
            # On disk during the call: from `before` up to one generation past `after`.
            if sql not in cold[before:after + 2]:
                failures.append((projects[p], before, after, sql))
            if call % 5 == 0 and korvel.validate(projects[p]) != []:
                failures.append((projects[p], "validate"))
            call += 1

    threads = [threading.Thread(target=caller, args=(t,)) for t in range(8)] + [threading.Thread(target=editor)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for root in projects:
        assert korvel.generate_sql(root, query) == cold[GENERATIONS]
