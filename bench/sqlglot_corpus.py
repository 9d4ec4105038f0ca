"""sqlglot's time per expression for the benchmark corpus: parse in DuckDB's
grammar, qualify the bare columns of one table, print. Prints microseconds
per expression (the best of several passes), or fails when sqlglot cannot
read an expression.

    /usr/bin/python3 bench/sqlglot_corpus.py CORPUS TABLE PASSES
"""
import sys
import time

import sqlglot
from sqlglot import exp


def qualify(node, table):
    if isinstance(node, exp.Column) and not node.table:
        return exp.column(node.name, table=table, quoted=True)
    return node


def main():
    corpus, table, passes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(corpus, encoding="utf-8") as f:
        texts = [line.strip() for line in f if line.strip()]
    best = None
    for _ in range(passes):
        start = time.perf_counter()
        for text in texts:
            tree = sqlglot.parse_one(text, read="duckdb")
            tree.transform(qualify, table, copy=False).sql(dialect="duckdb")
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print(f"{best / len(texts) * 1e6:.3f}")


if __name__ == "__main__":
    main()
