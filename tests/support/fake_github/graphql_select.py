"""Answers a GraphQL query from a full object: keeps exactly the fields the query selects.

`gh` decodes some answers strictly (a member it did not ask for is an error), so the fake GitHub builds
each answer as a plain object holding everything it knows and lets the query's own selection set pick
the members, aliases, fragments and inline fragments included:

  doc = parse(query_text)
  answer = select(doc, {"repository": {...}})   # {"repository": {...only the selected members...}}

A member of the object may be a function instead: it is called with the field's arguments (variables
put in) and its result is selected from, so one object can answer `object(expression: "HEAD:a.md")`
and `object(expression: "HEAD:b.md")` under two aliases. A field the object lacks is null.
"""

import json

import re

_TOKEN = re.compile(r'\s+|,|#[^\n]*|"(?:\\.|[^"\\])*"|\.\.\.|[{}()\[\]:!$=@]|[A-Za-z_][A-Za-z0-9_]*|-?[0-9][0-9.eE+-]*')


def _tokens(text):
    out, pos = [], 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            raise ValueError(f"unexpected character {text[pos]!r} in query")
        tok = m.group(0)
        pos = m.end()
        if tok.isspace() or tok == "," or tok.startswith("#"):
            continue
        out.append(tok)
    return out


class _Var:
    def __init__(self, name):
        self.name = name


class _Parser:
    def __init__(self, text):
        self.toks = _tokens(text)
        self.i = 0

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else None

    def take(self, expected=None):
        tok = self.peek()
        if tok is None or (expected is not None and tok != expected):
            raise ValueError(f"expected {expected!r}, got {tok!r}")
        self.i += 1
        return tok

    def skip_group(self, open_, close):
        depth = 0
        while True:
            tok = self.take()
            if tok == open_:
                depth += 1
            elif tok == close:
                depth -= 1
                if depth == 0:
                    return

    def value(self):
        tok = self.take()
        if tok == "$":
            return _Var(self.take())
        if tok.startswith('"'):
            return json.loads(tok)
        if tok == "[":
            items = []
            while self.peek() != "]":
                items.append(self.value())
            self.take("]")
            return items
        if tok == "{":
            obj = {}
            while self.peek() != "}":
                key = self.take()
                self.take(":")
                obj[key] = self.value()
            self.take("}")
            return obj
        if tok in ("true", "false"):
            return tok == "true"
        if tok == "null":
            return None
        if re.fullmatch(r"-?[0-9]+", tok):
            return int(tok)
        if re.fullmatch(r"-?[0-9.eE+-]+", tok):
            return float(tok)
        return tok  # an enumeration value

    def arguments(self):
        self.take("(")
        args = {}
        while self.peek() != ")":
            name = self.take()
            self.take(":")
            args[name] = self.value()
        self.take(")")
        return args

    def selection(self):
        self.take("{")
        items = []
        while self.peek() != "}":
            if self.peek() == "...":
                self.take()
                if self.peek() == "on":
                    self.take()
                    cond = self.take()
                    items.append(("inline", cond, self.selection()))
                else:
                    items.append(("spread", self.take(), None))
                continue
            name = self.take()
            alias = name
            if self.peek() == ":":
                self.take()
                name = self.take()
            args = self.arguments() if self.peek() == "(" else {}
            while self.peek() == "@":
                self.take()
                self.take()
                if self.peek() == "(":
                    self.skip_group("(", ")")
            sub = self.selection() if self.peek() == "{" else None
            items.append(("field", (alias, name, args), sub))
        self.take("}")
        return items

    def document(self):
        doc = {"fragments": {}, "operation": None, "kind": None, "name": None}
        while self.peek() is not None:
            tok = self.peek()
            if tok == "fragment":
                self.take()
                name = self.take()
                self.take("on")
                cond = self.take()
                doc["fragments"][name] = (cond, self.selection())
            elif tok in ("query", "mutation"):
                doc["kind"] = self.take()
                if self.peek() not in ("{", "("):
                    doc["name"] = self.take()
                if self.peek() == "(":
                    self.skip_group("(", ")")
                doc["operation"] = self.selection()
            elif tok == "{":
                doc["kind"] = "query"
                doc["operation"] = self.selection()
            else:
                raise ValueError(f"unexpected {tok!r} at the top of the query")
        if doc["operation"] is None:
            raise ValueError("no operation in the query")
        return doc


def parse(text):
    return _Parser(text).document()


def _applies(cond, value):
    typename = value.get("__typename")
    return typename is None or typename == cond


def _bind(value, variables):
    if isinstance(value, _Var):
        return variables.get(value.name)
    if isinstance(value, list):
        return [_bind(v, variables) for v in value]
    if isinstance(value, dict):
        return {k: _bind(v, variables) for k, v in value.items()}
    return value


def _pick(doc, value, items, out):
    for kind, what, sub in items:
        if kind == "field":
            alias, name, args = what
            member = value.get(name)
            if callable(member):
                member = member(_bind(args, doc.get("variables", {})))
            out[alias] = _project(doc, member, sub)
        elif kind == "inline":
            if _applies(what, value):
                _pick(doc, value, sub, out)
        else:
            cond, frag = doc["fragments"][what]
            if _applies(cond, value):
                _pick(doc, value, frag, out)


def _project(doc, value, items):
    if items is None or value is None:
        return value
    if isinstance(value, list):
        return [_project(doc, v, items) for v in value]
    out = {}
    _pick(doc, value, items, out)
    return out


def select(doc, root, variables=None):
    doc["variables"] = variables or {}
    return _project(doc, root, doc["operation"])
