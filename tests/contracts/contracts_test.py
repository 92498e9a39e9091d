#!/usr/bin/env python3
"""Checks the embedded JSON Schema contracts with an independent validator.

Every text in contracts/phase9 must be a pretty-printed draft 2020-12 schema in
the house form, every registry the service builds from them must resolve all
of its references without the network, and the fixture tables (a valid
baseline plus one mutation per row) must get the verdict each row expects.
The fixtures are plain JSON so that the service's own validator can run the
same rows; see fixtures/README.md for their format.
"""

import copy
import ctypes
import ctypes.util
import datetime
import glob
import json
import os
import re
import socket
import sys
import unittest
import urllib.parse

SKIP = 77  # CTest's SKIP_RETURN_CODE for this test

try:
    import jsonschema
    from jsonschema import Draft202012Validator, FormatChecker
except ImportError:  # pragma: no cover - depends on the machine
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(SKIP)

try:  # jsonschema >= 4.18 resolves references through `referencing`
    import referencing
    import referencing.jsonschema
    HAVE_REFERENCING = True
except ImportError:  # Debian 12 ships 4.10, which still has RefResolver
    HAVE_REFERENCING = False

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CONTRACTS = os.path.join(ROOT, "contracts", "phase9")
FIXTURES = os.path.join(HERE, "fixtures")
META = "https://json-schema.org/draft/2020-12/schema"

with open(os.path.join(FIXTURES, "registries.json"), encoding="utf-8") as f:
    REGISTRIES = json.load(f)
BASE = REGISTRIES["base"]

TITLES = {
    "common-v1": "Tessaryn Phase 9 common definitions v1",
    "common-v2": "Tessaryn Phase 9 credential-target common definitions v2",
    "client-capabilities-v1": "Tessaryn client capabilities v1",
    "profile-keyset-v1": "Tessaryn profile signing keyset v1",
    "credential-envelope-v1": "Tessaryn CredentialEnvelope v1",
    "connection-manifest-v1": "Tessaryn ConnectionManifest v1",
    "routing-snapshot-v1": "Tessaryn RoutingSnapshot v1",
    "profiles-v2-request-v1": "Tessaryn profiles v2 enrolled-device request v1",
    "managed-delivery-v1": "Tessaryn managed delivery transition messages v1",
    "credential-target-plan-v2": "Tessaryn credential target plan v2",
    "credential-target-envelope-v2": "Tessaryn credential target envelope v2",
    "credential-target-secret-payload-v2": "Tessaryn credential target secret payload v2",
    "controller-generation-api-v2": "Tessaryn controller credential-target generation API v2",
    "profiles-v2-v1": "Tessaryn signed profiles v2 device bundle v1",
    "profiles-v2-response-v1": "Tessaryn profiles v2 online-freshness response v1",
    "windows-protected-journal-v1": "Tessaryn Windows protected journal slot v1",
    "credential-rollout-authority-v1": "Tessaryn credential rollout authority v1",
    "rollout-admission-wire-v1": "Tessaryn rollout admission wire messages v1",
    "owner-approval-v1": "Tessaryn owner approval v1",
    "credential-key-lifecycle-v1": "Tessaryn credential key lifecycle messages v1",
}


def no_network(*_args, **_kwargs):
    raise AssertionError("a contract check tried to reach the network")


# Nothing in this process may open a connection: a reference that escapes the
# registry must fail, not be fetched.
socket.socket.connect = no_network
socket.create_connection = no_network


def read_text(name):
    with open(os.path.join(CONTRACTS, name + ".schema.json"), "rb") as f:
        return f.read()


def load_docs():
    return {name: json.loads(read_text(name)) for name in TITLES}


DOCS = load_docs()


# ---------------------------------------------------------------------------
# Formats. The service's validator asserts "date-time" and "uuid" for the
# managed-delivery registry; these checkers are this test's own, so the
# verdicts do not depend on which optional format packages are installed.

RFC3339 = re.compile(
    r"([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?"
    r"([Zz]|([+-])([0-9]{2}):([0-9]{2}))\Z")
UUID = re.compile(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\Z")


def is_date_time(value):
    if not isinstance(value, str):
        return True
    m = RFC3339.match(value)
    if not m:
        return False
    year, month, day, hour, minute, second = (int(m.group(i)) for i in range(1, 7))
    try:
        datetime.date(year, month, day)
    except ValueError:
        return False
    if hour > 23 or minute > 59 or second > 60:
        return False
    if m.group(9) and (int(m.group(10)) > 23 or int(m.group(11)) > 59):
        return False
    return True


def is_uuid(value):
    return not isinstance(value, str) or bool(UUID.match(value))


def asserting_format_checker():
    checker = FormatChecker(formats=())
    checker.checks("date-time")(is_date_time)
    checker.checks("uuid")(is_uuid)
    return checker


# ---------------------------------------------------------------------------
# Patterns. The contracts' patterns are ECMA-262 expressions, where "$" matches
# only at the very end of the text; Python's "$" also matches before a final
# line feed. The texts given to Python get "\Z" in place of every "$" anchor.

def ecma_to_python(pattern):
    out, in_class, i = [], False, 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\":
            out.append(pattern[i:i + 2])
            i += 2
            continue
        if in_class:
            in_class = c != "]"
        elif c == "[":
            in_class = True
        elif c == "$":
            c = r"\Z"
        out.append(c)
        i += 1
    return "".join(out)


def python_dialect(schema):
    if isinstance(schema, list):
        return [python_dialect(s) for s in schema]
    if not isinstance(schema, dict):
        return schema
    out = {}
    for key, value in schema.items():
        if key == "pattern" and isinstance(value, str):
            out[key] = ecma_to_python(value)
        elif key == "patternProperties" and isinstance(value, dict):
            out[key] = {ecma_to_python(k): python_dialect(v) for k, v in value.items()}
        else:
            out[key] = python_dialect(value)
    return out


def walk(node, path=""):
    """Yields (json pointer, dict) for every object in a document."""
    if isinstance(node, dict):
        yield path, node
        for key, value in node.items():
            yield from walk(value, path + "/" + key.replace("~", "~0").replace("/", "~1"))
    elif isinstance(node, list):
        for index, value in enumerate(node):
            yield from walk(value, path + "/" + str(index))


def patterns_of(doc):
    for path, node in walk(doc):
        if isinstance(node.get("pattern"), str):
            yield path, node["pattern"]
        if isinstance(node.get("patternProperties"), dict):
            for key in node["patternProperties"]:
                yield path + "/patternProperties", key


class Pcre2:
    """Just enough of libpcre2-8 to ask whether a pattern compiles."""

    UTF = 0x00080000
    DOLLAR_ENDONLY = 0x00000010

    def __init__(self):
        name = ctypes.util.find_library("pcre2-8") or "libpcre2-8.so.0"
        lib = self.lib = ctypes.CDLL(name)
        lib.pcre2_compile_8.restype = ctypes.c_void_p
        lib.pcre2_compile_8.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_size_t),
                                        ctypes.c_void_p]
        lib.pcre2_code_free_8.argtypes = [ctypes.c_void_p]
        lib.pcre2_get_error_message_8.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
        lib.pcre2_match_data_create_from_pattern_8.restype = ctypes.c_void_p
        lib.pcre2_match_data_create_from_pattern_8.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.pcre2_match_data_free_8.argtypes = [ctypes.c_void_p]
        lib.pcre2_match_8.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                      ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p]

    def _compile(self, pattern, options):
        data = pattern.encode("utf-8")
        code, offset = ctypes.c_int(), ctypes.c_size_t()
        compiled = self.lib.pcre2_compile_8(data, len(data), options, ctypes.byref(code), ctypes.byref(offset),
                                            None)
        return compiled, code.value, offset.value

    def compile_error(self, pattern):
        compiled, code, offset = self._compile(pattern, self.UTF)
        if compiled:
            self.lib.pcre2_code_free_8(compiled)
            return None
        buffer = ctypes.create_string_buffer(256)
        self.lib.pcre2_get_error_message_8(code, buffer, len(buffer))
        return "%s at offset %d" % (buffer.value.decode(), offset)

    def matcher(self, pattern):
        """A search function with the ECMA-262 meaning of "$"."""
        compiled, _, _ = self._compile(pattern, self.UTF | self.DOLLAR_ENDONLY)
        assert compiled, pattern
        match_data = self.lib.pcre2_match_data_create_from_pattern_8(compiled, None)

        def search(text):
            data = text.encode("utf-8")
            return self.lib.pcre2_match_8(compiled, data, len(data), 0, 0, match_data, None) >= 0
        return search


# ---------------------------------------------------------------------------
# Registries: the texts a loader registers, resolved among themselves only.

def references_of(doc):
    for path, node in walk(doc):
        if isinstance(node.get("$ref"), str):
            yield path, node["$ref"]


def resolve_pointer(doc, fragment):
    node = doc
    if fragment in ("", "/"):
        return node
    for token in fragment.lstrip("/").split("/"):
        token = urllib.parse.unquote(token).replace("~1", "/").replace("~0", "~")
        if isinstance(node, list):
            node = node[int(token)]
        else:
            node = node[token]
    return node


def finish_registry(docs):
    """Returns the list of references that do not resolve among the docs."""
    by_id = {}
    problems = []
    for doc in docs:
        if not isinstance(doc.get("$id"), str):
            problems.append("a text has no text $id")
            continue
        by_id[doc["$id"]] = doc
    for doc in docs:
        if not isinstance(doc.get("$id"), str):
            continue
        for path, ref in references_of(doc):
            target = urllib.parse.urljoin(doc["$id"], ref)
            uri, _, fragment = target.partition("#")
            if uri not in by_id:
                problems.append("%s%s: %s is not registered" % (doc.get("$id"), path, uri))
                continue
            try:
                resolve_pointer(by_id[uri], fragment)
            except (KeyError, IndexError, ValueError):
                problems.append("%s%s: %s does not resolve" % (doc.get("$id"), path, target))
    return problems


def registry_docs(name):
    return [DOCS[c] for c in REGISTRIES["registries"][name]["contracts"]]


def make_validator(registry_name, target):
    """A validator of the schema {"$ref": target} with one loader's registry."""
    entry = REGISTRIES["registries"][registry_name]
    docs = [python_dialect(DOCS[c]) for c in entry["contracts"]]
    schema = {"$schema": META, "$ref": urllib.parse.urljoin(BASE, target)}
    checker = asserting_format_checker() if entry["formats"] == "asserted" else None
    if HAVE_REFERENCING:
        resources = [(d["$id"], referencing.jsonschema.DRAFT202012.create_resource(d)) for d in docs]
        registry = referencing.Registry().with_resources(resources)
        return Draft202012Validator(schema, registry=registry, format_checker=checker)
    store = {d["$id"]: d for d in docs}
    resolver = jsonschema.RefResolver(base_uri=BASE, referrer=schema, store=store,
                                      handlers={"http": no_network, "https": no_network})
    return Draft202012Validator(schema, resolver=resolver, format_checker=checker)


# ---------------------------------------------------------------------------
# Fixture mutations: JSON Patch "add", "remove", "replace", plus "repeat",
# which fills an object or an array with many copies of one value, and "text",
# which puts a text made of many copies of a shorter one.

def parse_pointer(path):
    if path == "":
        return []
    return [t.replace("~1", "/").replace("~0", "~") for t in path[1:].split("/")]


def apply_patch(doc, ops):
    doc = copy.deepcopy(doc)
    for op in ops:
        tokens = parse_pointer(op["path"])
        kind = op["op"]
        if kind == "text":
            kind, op = "replace", {"path": op["path"], "value": op["value"] * op["count"]}
        elif kind == "repeat":
            if "key" in op:
                value = {op["key"].replace("{index22}", "%022d" % i): copy.deepcopy(op["value"])
                         for i in range(op["count"])}
            else:
                value = [copy.deepcopy(op["value"]) for _ in range(op["count"])]
            kind, op = "replace", {"path": op["path"], "value": value}
        if not tokens:
            if kind == "remove":
                raise ValueError("cannot remove the whole document")
            doc = copy.deepcopy(op["value"])
            continue
        parent = doc
        for token in tokens[:-1]:
            parent = parent[int(token)] if isinstance(parent, list) else parent[token]
        last = tokens[-1]
        if isinstance(parent, list):
            index = len(parent) if last == "-" else int(last)
            if kind == "add":
                parent.insert(index, copy.deepcopy(op["value"]))
            elif kind == "remove":
                del parent[index]
            else:
                parent[index] = copy.deepcopy(op["value"])
        else:
            if kind in ("remove", "replace") and last not in parent:
                raise KeyError("%s: no member %s" % (op["path"], last))
            if kind == "remove":
                del parent[last]
            else:
                parent[last] = copy.deepcopy(op["value"])
    return doc


def fixture_files():
    return sorted(p for p in glob.glob(os.path.join(FIXTURES, "*.json")) if not p.endswith("registries.json"))


# ---------------------------------------------------------------------------

class ContractForm(unittest.TestCase):
    def test_every_contract_file_is_known(self):
        files = sorted(os.path.basename(p) for p in glob.glob(os.path.join(CONTRACTS, "*")))
        self.assertEqual(files, sorted(name + ".schema.json" for name in TITLES))

    def test_texts_are_pretty_printed_in_house_form(self):
        for name in TITLES:
            with self.subTest(contract=name):
                raw = read_text(name)
                text = raw.decode("utf-8")
                doc = json.loads(text)
                self.assertEqual(text, json.dumps(doc, indent=2, ensure_ascii=False) + "\n")
                self.assertEqual(list(doc)[:3], ["$schema", "$id", "title"])
                self.assertEqual(doc["$schema"], META)
                self.assertEqual(doc["$id"], BASE + name + ".schema.json")
                self.assertEqual(doc["title"], TITLES[name])

    def test_texts_are_valid_draft_2020_12_schemas(self):
        for name, doc in DOCS.items():
            with self.subTest(contract=name):
                Draft202012Validator.check_schema(doc)

    def test_objects_are_closed_and_read_plainly(self):
        for name, doc in DOCS.items():
            for path, node in walk(doc):
                self.assertNotIn("unevaluatedProperties", node, name + path)
                self.assertNotIn("unevaluatedItems", node, name + path)
                if "properties" in node and node.get("type") == "object":
                    with self.subTest(contract=name, at=path):
                        self.assertIs(node.get("additionalProperties"), False)

    def test_references_are_relative(self):
        for name, doc in DOCS.items():
            for path, ref in references_of(doc):
                with self.subTest(contract=name, at=path):
                    self.assertFalse(urllib.parse.urlsplit(ref).scheme, ref)

    def test_patterns_compile_in_pcre2_and_stay_portable(self):
        pcre2 = Pcre2()
        for name, doc in DOCS.items():
            for path, pattern in patterns_of(doc):
                with self.subTest(contract=name, at=path, pattern=pattern):
                    self.assertIsNone(pcre2.compile_error(pattern))
                    re.compile(ecma_to_python(pattern))
                    # Classes whose meaning differs between ECMA-262, PCRE2 and
                    # Python, and escapes PCRE2 does not know by default.
                    self.assertIsNone(re.search(r"\\[dDwWsSbBuU]", pattern))
                    for bound in re.findall(r"\{([0-9]+)(?:,([0-9]*))?\}", pattern):
                        self.assertTrue(all(int(b) <= 65535 for b in bound if b))


    def test_patterns_judge_fixture_texts_as_pcre2_does(self):
        # Python's re stands in for ECMA-262 here; PCRE2 is what the service
        # uses. Every pattern must give both the same verdict on every text
        # the fixtures hold, and on each of them with a line feed appended.
        texts = {"", "\n"}
        for path in fixture_files():
            with open(path, encoding="utf-8") as f:
                for _, node in walk(json.load(f)):
                    for value in node.values():
                        if isinstance(value, str) and len(value) <= 600:
                            texts.update((value, value + "\n"))
                        if isinstance(value, list):
                            texts.update(v for v in value if isinstance(v, str) and len(v) <= 600)
                    texts.update(k for k in node if len(k) <= 600)
        pcre2 = Pcre2()
        patterns = {pattern for doc in DOCS.values() for _, pattern in patterns_of(doc)}
        for pattern in sorted(patterns):
            search = pcre2.matcher(pattern)
            python = re.compile(ecma_to_python(pattern))
            differ = [t for t in texts if bool(python.search(t)) != search(t)]
            self.assertEqual(differ, [], pattern)


class Registries(unittest.TestCase):
    def test_each_loaders_registry_finishes(self):
        for name in REGISTRIES["registries"]:
            with self.subTest(registry=name):
                self.assertEqual(finish_registry(registry_docs(name)), [])

    def test_the_fifteen_refuse_a_reference_outside_them(self):
        docs = copy.deepcopy(registry_docs("managed-delivery"))
        bundle = next(d for d in docs if d["$id"].endswith("/profiles-v2-v1.schema.json"))
        bundle["$defs"]["approval"] = {"$ref": "owner-approval-v1.schema.json#/$defs/ownerApprovalId"}
        problems = finish_registry(docs)
        self.assertEqual(len(problems), 1)
        self.assertIn("owner-approval-v1.schema.json", problems[0])

    def test_a_text_without_a_text_id_stops_the_registry(self):
        for bad in [None, 7, ["common-v1.schema.json"]]:
            with self.subTest(id=bad):
                docs = copy.deepcopy(registry_docs("managed-delivery"))
                if bad is None:
                    del docs[0]["$id"]
                else:
                    docs[0]["$id"] = bad
                self.assertNotEqual(finish_registry(docs), [])

    def test_the_fifteen_do_not_name_the_other_five(self):
        fifteen = set(REGISTRIES["registries"]["managed-delivery"]["contracts"])
        for name in fifteen:
            for _, ref in references_of(DOCS[name]):
                target = ref.partition("#")[0]
                if target:
                    self.assertIn(target[:-len(".schema.json")], fifteen, name)

    def test_compiled_validators_reject_non_objects(self):
        for target in ["profiles-v2-v1.schema.json", "profiles-v2-response-v1.schema.json",
                       "credential-target-secret-payload-v2.schema.json"]:
            validator = make_validator("managed-delivery", target)
            for value in [None, 1, "text", [], True]:
                with self.subTest(target=target, value=value):
                    self.assertFalse(validator.is_valid(value))


class FixtureTables(unittest.TestCase):
    def test_fixture_tables(self):
        files = fixture_files()
        self.assertTrue(files)
        covered = set()
        for path in files:
            with open(path, encoding="utf-8") as f:
                fixture = json.load(f)
            covered.add(fixture["contract"])
            for table in fixture["tables"]:
                validator = make_validator(table["registry"], table["schema"])
                where = "%s: %s" % (os.path.basename(path), table["name"])
                with self.subTest(table=where, row="baseline"):
                    errors = [e.message for e in validator.iter_errors(table["baseline"])]
                    self.assertEqual(errors, [], "baseline must be valid")
                for row in table["rows"]:
                    with self.subTest(table=where, row=row["name"]):
                        doc = apply_patch(table["baseline"], row["patch"])
                        verdict = validator.is_valid(doc)
                        if verdict != row["valid"]:
                            detail = [e.message[:200] for e in validator.iter_errors(doc)][:3]
                            self.fail("expected %s, got %s %s" % (row["valid"], verdict, detail))
        self.assertEqual(covered, set(TITLES))


if __name__ == "__main__":
    unittest.main(verbosity=1)
