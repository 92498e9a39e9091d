"""The python-jsonschema side of validator_peers_bench: Draft 2020-12 over
the same contract texts and documents the benchmark wrote.

Usage: python3 jsonschema_peer.py <work folder>
Prints one line per document: "<name> <nanoseconds per validation>" (the
best run's).
"""
import json
import os
import sys
import time

import jsonschema

work = sys.argv[1]
with open(os.path.join(work, "plan.json"), encoding="utf-8") as f:
    plan = json.load(f)


def load(name):
    with open(os.path.join(work, "schemas", name + ".schema.json"), encoding="utf-8") as f:
        return json.load(f)


def validator_for(doc):
    texts = [load(name) for name in doc["contracts"]]
    cls = jsonschema.Draft202012Validator
    checker = cls.FORMAT_CHECKER if doc["assert_formats"] else None
    root = {"$ref": doc["schema_id"]}
    try:
        from referencing import Registry, Resource

        registry = Registry().with_resources(
            (text["$id"], Resource.from_contents(text)) for text in texts)
        return cls(root, registry=registry, format_checker=checker)
    except ImportError:  # jsonschema before 4.18
        store = {text["$id"]: text for text in texts}
        resolver = jsonschema.RefResolver("", root, store=store)
        return cls(root, resolver=resolver, format_checker=checker)


for doc in plan["documents"]:
    validator = validator_for(doc)
    with open(os.path.join(work, doc["file"]), encoding="utf-8") as f:
        value = json.load(f)
    if not validator.is_valid(value):
        raise SystemExit(doc["name"] + " must be valid: " +
                         str(next(validator.iter_errors(value)).message))
    # The best run: other processes on the machine can only slow one down.
    best = float("inf")
    runs = 0
    start = time.perf_counter_ns()
    while time.perf_counter_ns() - start < plan["seconds"] * 1e9 or runs < 3:
        t0 = time.perf_counter_ns()
        validator.is_valid(value)
        best = min(best, time.perf_counter_ns() - t0)
        runs += 1
    print(doc["name"], best, flush=True)
