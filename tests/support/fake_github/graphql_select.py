"""Answers a GraphQL query from a full object: keeps exactly the fields the query selects.

`gh` decodes some answers strictly (a member it did not ask for is an error), so the fake GitHub builds
each answer as a plain object holding everything it knows and lets the query's own selection set pick
the members, aliases, fragments and inline fragments included:

  doc = parse(query_text)
  answer = select(doc, {"repository": {...}})   # {"repository": {...only the selected members...}}

Arguments are skipped: the handler has already answered for them. A field the object lacks is null.
"""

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
            if self.peek() == "(":
                self.skip_group("(", ")")
            while self.peek() == "@":
                self.take()
                self.take()
                if self.peek() == "(":
                    self.skip_group("(", ")")
            sub = self.selection() if self.peek() == "{" else None
            items.append(("field", (alias, name), sub))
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


def _pick(doc, value, items, out):
    for kind, what, sub in items:
        if kind == "field":
            alias, name = what
            out[alias] = _project(doc, value.get(name), sub)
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


def select(doc, root):
    return _project(doc, root, doc["operation"])
