#!/usr/bin/env python3
"""A local stand-in for GitHub, enough of it for what the agent does through `gh` and `git`.

One HTTPS server on 127.0.0.1 answers the REST v3 paths (under /api/v3) and the GraphQL queries (POST
/api/graphql) that `gh` sends for the agent's runs, in GitHub's response shapes, from a small world kept
in memory: repositories with stars, language and issues; forks; pull requests. `gh` reaches it with
GH_HOST=127.0.0.1:PORT, GH_ENTERPRISE_TOKEN and SSL_CERT_FILE naming the CA that signed the server's
certificate. Git goes over "SSH" through GIT_SSH_COMMAND pointing at the `ssh` script beside this file,
which serves the bare repositories under DIR/git.

Every request is appended to DIR/requests.jsonl (method, path, query, body; GraphQL query texts and
variables included). The world after each change is written to DIR/world.out.json. With
FAKE_GITHUB_ACTIVITY naming a file, a readable line per request is appended to it as well.

  fake_github.py DIR CERT KEY     reads DIR/world.json, serves until killed, writes DIR/port

The world file (every member optional):

  {"login": "quorvel-bot",                  the signed-in account
   "repos": {"owner/name": {"stars": 900, "language": "Python", "default_branch": "main",
                            "archived": false, "fork": false, "parent": null,
                            "issues": [{"number": 7, "title": "...", "body": "...",
                                        "labels": ["bug"], "state": "open", "locked": false,
                                        "assignees": [], "comments": [{"author": "ann", "body": "..."}]}],
                            "pulls": []}},
   "fork_delay": 0,                         seconds before a new fork's git repository exists
   "search_rate_limited": 0,                how many searches are refused for the rate limit first
   "refuse_forks": false}                   forks answer 403

Only the standard library is used.
"""

import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import graphql_select  # noqa: E402

STAMP = "2026-12-01T10:00:00Z"


class World:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.RLock()
        path = os.path.join(directory, "world.json")
        data = {}
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        self.login = data.get("login", "quorvel-bot")
        self.repos = data.get("repos", {})
        self.fork_delay = float(data.get("fork_delay", 0))
        self.search_rate_limited = int(data.get("search_rate_limited", 0))
        self.refuse_forks = bool(data.get("refuse_forks", False))
        self.next_id = 1000
        for full, repo in self.repos.items():
            self._complete(full, repo)
        self.requests = open(os.path.join(directory, "requests.jsonl"), "a", encoding="utf-8")

    def _complete(self, full, repo):
        repo.setdefault("stars", 0)
        repo.setdefault("language", None)
        repo.setdefault("default_branch", "main")
        repo.setdefault("archived", False)
        repo.setdefault("fork", False)
        repo.setdefault("parent", None)
        repo.setdefault("issues", [])
        repo.setdefault("pulls", [])
        for issue in repo["issues"]:
            issue.setdefault("title", "")
            issue.setdefault("body", "")
            issue.setdefault("labels", [])
            issue.setdefault("state", "open")
            issue.setdefault("locked", False)
            issue.setdefault("assignees", [])
            issue.setdefault("comments", [])
            issue.setdefault("created_at", STAMP)

    def record(self, entry):
        with self.lock:
            self.requests.write(json.dumps(entry) + "\n")
            self.requests.flush()

    def say(self, text):
        path = os.environ.get("FAKE_GITHUB_ACTIVITY")
        if not path:
            return
        with self.lock, open(path, "a", encoding="utf-8") as f:
            f.write(f"{'github':<8} │ {text}\n")

    def save(self):
        with self.lock:
            out = {"login": self.login, "repos": self.repos}
            tmp = os.path.join(self.directory, "world.out.json.tmp")
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(out, f, indent=1)
            os.replace(tmp, os.path.join(self.directory, "world.out.json"))

    def new_id(self):
        with self.lock:
            self.next_id += 1
            return self.next_id

    def git_path(self, full):
        return os.path.join(self.directory, "git", full + ".git")


WORLD = None
HOST = None


def node_id(kind, full, number=0):
    return f"{kind}_{full.replace('/', '_')}_{number}"


def user(login):
    return {"login": login, "id": 1, "node_id": "U_" + login, "type": "User",
            "html_url": f"https://{HOST}/{login}", "site_admin": False}


def rest_issue(full, issue):
    owner, name = full.split("/", 1)
    base = f"https://{HOST}/api/v3/repos/{full}"
    return {
        "url": f"{base}/issues/{issue['number']}",
        "repository_url": base,
        "html_url": f"https://{HOST}/{full}/issues/{issue['number']}",
        "id": issue["number"] + 500000,
        "node_id": node_id("I", full, issue["number"]),
        "number": issue["number"],
        "title": issue["title"],
        "user": user(issue.get("author", "reporter")),
        "labels": [{"id": i + 1, "node_id": f"LA_{i}", "name": l, "color": "ededed", "default": False,
                    "description": ""} for i, l in enumerate(issue["labels"])],
        "state": issue["state"],
        "locked": issue["locked"],
        "assignee": user(issue["assignees"][0]) if issue["assignees"] else None,
        "assignees": [user(a) for a in issue["assignees"]],
        "milestone": None,
        "comments": len(issue["comments"]),
        "created_at": issue["created_at"],
        "updated_at": issue["created_at"],
        "closed_at": None,
        "author_association": "NONE",
        "body": issue["body"],
        "score": 1.0,
    }


def tokens(q):
    """GitHub's search syntax: blank-separated words; a word that opens with a double quote is a phrase
    (searched as text, whatever it holds); a quote inside a word groups blanks into a qualifier's value
    (label:"good first issue"). Gives (is_phrase, text) pairs."""
    out, i, n = [], 0, len(q)
    while i < n:
        if q[i].isspace():
            i += 1
            continue
        if q[i] == '"':
            j, buf = i + 1, []
            while j < n and q[j] != '"':
                if q[j] == "\\" and j + 1 < n:
                    j += 1
                buf.append(q[j])
                j += 1
            out.append((True, "".join(buf)))
            i = j + 1
            continue
        buf, quoted = [], False
        while i < n and (quoted or not q[i].isspace()):
            if q[i] == '"':
                quoted = not quoted
            else:
                buf.append(q[i])
            i += 1
        out.append((False, "".join(buf)))
    return out


def search_issues(q):
    quals, text = {}, []
    for phrase, w in tokens(q):
        m = None if phrase else re.match(r"^(-?[a-z]+):(.*)$", w, re.S)
        if m and m.group(1) in ("is", "type", "label", "language", "stars", "no", "state", "sort", "repo",
                                 "user", "org", "in", "author", "assignee"):
            quals.setdefault(m.group(1), []).append(m.group(2))
        else:
            text.append(w)
    results = []
    with WORLD.lock:
        for full, repo in WORLD.repos.items():
            for issue in repo["issues"]:
                if any(t.lower() not in (issue["title"] + " " + issue["body"]).lower() for t in text):
                    continue
                if "label" in quals and not all(l in issue["labels"] for l in quals["label"]):
                    continue
                if "language" in quals and (repo["language"] or "").lower() not in [x.lower() for x in quals["language"]]:
                    continue
                states = quals.get("state", []) + [x for x in quals.get("is", []) if x in ("open", "closed")]
                if states and issue["state"] not in states:
                    continue
                if "assignee" in quals.get("no", []) and issue["assignees"]:
                    continue
                # The issue search does not filter by the repository's stars: `stars:` is accepted and
                # ignored, as on GitHub, so a caller has to check them itself.
                results.append(rest_issue(full, issue))
    return results


def repo_object(full, repo):
    owner, name = full.split("/", 1)
    parent = WORLD.repos.get(repo["parent"]) if repo.get("parent") else None
    obj = {
        "id": "R_" + full.replace("/", "_"),
        "name": name,
        "nameWithOwner": full,
        "owner": {"id": "O_" + owner, "login": owner},
        "url": f"https://{HOST}/{full}",
        "stargazerCount": repo["stars"],
        "primaryLanguage": {"name": repo["language"]} if repo["language"] else None,
        "isArchived": repo["archived"],
        "isFork": repo["fork"],
        "isPrivate": False,
        "hasIssuesEnabled": True,
        "hasWikiEnabled": True,
        "description": "",
        "viewerPermission": "READ" if owner != WORLD.login else "ADMIN",
        "defaultBranchRef": {"name": repo["default_branch"]},
        "mergeCommitAllowed": True,
        "rebaseMergeAllowed": True,
        "squashMergeAllowed": True,
        "sshUrl": f"git@{HOST.split(':')[0]}:{full}.git",
    }
    obj["parent"] = repo_object(repo["parent"], parent) if parent else None
    return obj


def graphql_issue(full, issue):
    return {
        "__typename": "Issue",
        "id": node_id("I", full, issue["number"]),
        "number": issue["number"],
        "title": issue["title"],
        "body": issue["body"],
        "url": f"https://{HOST}/{full}/issues/{issue['number']}",
        "state": issue["state"].upper(),
        "locked": issue["locked"],
        "createdAt": issue["created_at"],
        "comments": {
            "nodes": [{
                "id": f"IC_{i}",
                "author": ({"login": c["author"], "id": "U_" + str(c["author"]), "name": ""}
                           if c.get("author") is not None else None),
                "authorAssociation": "NONE",
                "body": c.get("body", ""),
                "createdAt": STAMP,
                "includesCreatedEdit": False,
                "isMinimized": False,
                "minimizedReason": "",
                "reactionGroups": [],
                "url": f"https://{HOST}/{full}/issues/{issue['number']}#issuecomment-{i}",
                "viewerDidAuthor": False,
            } for i, c in enumerate(issue["comments"])],
            "pageInfo": {"hasNextPage": False, "endCursor": ""},
            "totalCount": len(issue["comments"]),
        },
        "labels": {"nodes": [{"id": f"LA_{i}", "name": l, "description": "", "color": "ededed"}
                             for i, l in enumerate(issue["labels"])], "totalCount": len(issue["labels"])},
    }


def pull_node(full, pull):
    return {"__typename": "PullRequest", "id": node_id("PR", full, pull["number"]), "number": pull["number"],
            "url": pull.get("url") or f"https://{HOST}/{full}/pull/{pull['number']}",
            "repository": {"nameWithOwner": full}, "mergedAt": pull.get("merged_at"), "closedAt": pull.get("closed_at"),
            "state": pull["state"], "title": pull["title"], "body": pull["body"],
            "baseRefName": pull.get("base_ref", "main"), "headRefName": pull.get("head_ref", ""), "isDraft": pull.get("draft", False),
            "isCrossRepository": True, "createdAt": pull.get("created_at", STAMP),
            "headRepositoryOwner": {"id": "O_" + pull.get("head_owner", ""), "login": pull.get("head_owner", "")},
            "author": {"login": pull.get("author", WORLD.login)}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, payload, headers=None):
        body = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Oauth-Scopes", "repo, read:org, workflow")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def not_found(self):
        self.send_json(404, {"message": "Not Found", "documentation_url": "https://docs.github.com/rest"})

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        query = {k: v if len(v) > 1 else v[0] for k, v in parse_qs(parts.query).items()}
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        WORLD.record({"method": self.command, "path": parts.path, "query": query, "body": body,
                      "time": time.time()})
        WORLD.say(describe(self.command, parts.path, query, body))
        if parts.path == "/api/graphql" and self.command == "POST":
            return self.graphql(body or {})
        if parts.path.startswith("/api/v3/"):
            return self.rest(self.command, parts.path[len("/api/v3"):], query, body)
        self.not_found()

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = handle_any

    # --- REST ---
    def rest(self, method, path, query, body):
        if method == "GET" and path == "/search/issues":
            if WORLD.search_rate_limited > 0:
                with WORLD.lock:
                    WORLD.search_rate_limited -= 1
                return self.send_json(403, {
                    "message": "API rate limit exceeded for user ID 1. If you reach out to GitHub Support for "
                               "help, please include the request ID.",
                    "documentation_url": "https://docs.github.com/rest/overview/rate-limits-for-the-rest-api"},
                    {"X-RateLimit-Remaining": "0", "X-RateLimit-Limit": "30", "X-RateLimit-Resource": "search"})
            items = search_issues(query.get("q", ""))
            per_page = int(query.get("per_page", 30))
            return self.send_json(200, {"total_count": len(items), "incomplete_results": False,
                                        "items": items[:per_page]})
        m = re.match(r"^/repos/([^/]+)/([^/]+)/forks$", path)
        if m and method == "POST":
            return self.fork(m.group(1) + "/" + m.group(2), (body or {}) if isinstance(body, dict) else {})
        m = re.match(r"^/repos/([^/]+)/([^/]+)/pulls/([0-9]+)(/merge)?$", path)
        if m and method in ("PUT", "PATCH"):
            return self.settle_pull(m.group(1) + "/" + m.group(2), int(m.group(3)), method, m.group(4), body)
        if method == "GET" and path in ("/", ""):
            return self.send_json(200, {"current_user_url": f"https://{HOST}/api/v3/user"})
        if method == "GET" and path == "/user":
            return self.send_json(200, user(WORLD.login))
        self.not_found()

    def fork(self, full, body):
        with WORLD.lock:
            upstream = WORLD.repos.get(full)
            if upstream is None:
                return self.not_found()
            if WORLD.refuse_forks:
                return self.send_json(403, {"message": "Resource not accessible by integration"})
            owner = body.get("organization") or WORLD.login
            name = full.split("/", 1)[1]
            # GitHub answers with the fork the owner already has of this repository, or makes a new one,
            # named after the upstream unless the owner has a repository of that name already.
            for other, repo in WORLD.repos.items():
                if other.startswith(owner + "/") and repo.get("parent") == full:
                    return self.send_json(202, self.rest_repo(other, repo))
            candidate, n = name, 0
            while f"{owner}/{candidate}" in WORLD.repos:
                n += 1
                candidate = f"{name}-{n}"
            fork_full = f"{owner}/{candidate}"
            repo = {"stars": 0, "language": upstream["language"], "default_branch": upstream["default_branch"],
                    "fork": True, "parent": full}
            WORLD._complete(fork_full, repo)
            WORLD.repos[fork_full] = repo
            WORLD.save()
        src, dst = WORLD.git_path(full), WORLD.git_path(fork_full)

        def make():
            tmp = dst + ".making"
            subprocess.run(["git", "clone", "-q", "--bare", src, tmp], check=False)
            os.replace(tmp, dst)

        if os.path.isdir(src):
            if WORLD.fork_delay > 0:
                threading.Timer(WORLD.fork_delay, make).start()
            else:
                make()
        return self.send_json(202, self.rest_repo(fork_full, repo))

    def settle_pull(self, full, number, method, merge, body):
        with WORLD.lock:
            repo = WORLD.repos.get(full)
            pull = next((p for p in (repo or {}).get("pulls", []) if p["number"] == number), None)
            if pull is None:
                return self.not_found()
            now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            if method == "PUT" and merge:
                pull.update(state="MERGED", merged_at=now, closed_at=now)
            elif method == "PATCH" and isinstance(body, dict) and body.get("state") == "closed":
                pull.update(state="CLOSED", closed_at=now)
            WORLD.save()
        return self.send_json(200, {"number": number, "state": pull["state"].lower(), "merged": pull["state"] == "MERGED"})

    def rest_repo(self, full, repo):
        owner, name = full.split("/", 1)
        return {"id": abs(hash(full)) % 10**8, "node_id": "R_" + full.replace("/", "_"), "name": name,
                "full_name": full, "owner": user(owner), "private": False, "fork": repo["fork"],
                "html_url": f"https://{HOST}/{full}", "ssh_url": f"git@{HOST.split(':')[0]}:{full}.git",
                "clone_url": f"https://{HOST}/{full}.git", "default_branch": repo["default_branch"],
                "stargazers_count": repo["stars"], "archived": repo["archived"], "created_at": STAMP}

    # --- GraphQL ---
    def graphql(self, body):
        q = body.get("query", "") if isinstance(body, dict) else ""
        v = (body.get("variables") if isinstance(body, dict) else None) or {}
        try:
            doc = graphql_select.parse(q)
        except ValueError as e:
            return self.send_json(200, {"errors": [{"message": f"Parse error: {e}"}]})
        # gh's own queries have handlers of their name; any other query is answered field by field.
        handler = getattr(self, "gql_" + (doc["name"] or ""), None) or self.gql_any
        root, errors = handler(v)
        answer = {"data": graphql_select.select(doc, root, v)}
        if errors:
            answer["errors"] = errors
        return self.send_json(200, answer)

    @staticmethod
    def missing_repo(owner, name):
        return {"repository": None}, [{"type": "NOT_FOUND", "path": ["repository"],
                                       "message": f"Could not resolve to a Repository with the name '{owner}/{name}'."}]

    def gql_RepositoryInfo(self, v):
        full = f"{v.get('owner')}/{v.get('name')}"
        repo = WORLD.repos.get(full)
        if repo is None:
            return self.missing_repo(v.get("owner"), v.get("name"))
        return {"repository": repo_object(full, repo)}, None

    def gql_IssueByNumber(self, v):
        full = f"{v.get('owner')}/{v.get('repo')}"
        repo = WORLD.repos.get(full)
        if repo is None:
            return self.missing_repo(v.get("owner"), v.get("repo"))
        found = next((i for i in repo["issues"] if i["number"] == v.get("number")), None)
        data = repo_object(full, repo)
        if found is None:
            data["issueOrPullRequest"] = None
            return {"repository": data}, [{"type": "NOT_FOUND", "path": ["repository", "issue"],
                                           "message": "Could not resolve to an issue or pull request with the "
                                                      f"number of {v.get('number')}."}]
        data["issueOrPullRequest"] = data["issue"] = graphql_issue(full, found)
        return {"repository": data}, None

    def gql_any(self, v):
        errors = []

        def repository(args):
            full = f"{args.get('owner')}/{args.get('name')}"
            if full not in WORLD.repos:
                errors.extend(self.missing_repo(args.get("owner"), args.get("name"))[1])
                return None
            return repo_graph(full)

        return {"repository": repository, "viewer": viewer_graph()}, errors

    def gql_UserCurrent(self, v):
        return {"viewer": {"login": WORLD.login, "id": "U_" + WORLD.login, "name": ""}}, None

    def gql_CommentsForIssue(self, v):
        full, issue = find_issue_by_node(v.get("id"))
        return {"node": graphql_issue(full, issue) if issue else None}, None

    def gql_PullRequestForBranch(self, v):
        full = f"{v.get('owner')}/{v.get('repo')}"
        repo = WORLD.repos.get(full)
        if repo is None:
            return self.missing_repo(v.get("owner"), v.get("repo"))
        states = v.get("states") or ["OPEN", "CLOSED", "MERGED"]
        data = repo_object(full, repo)
        data["pullRequests"] = {"nodes": [pull_node(full, p) for p in reversed(repo["pulls"])
                                          if p["head_ref"] == v.get("headRefName") and p["state"] in states]}
        return {"repository": data}, None

    def gql_PullRequestCreate(self, v):
        pr_input = v.get("input") or {}
        with WORLD.lock:
            full = next((f for f, r in WORLD.repos.items() if repo_object(f, r)["id"] == pr_input.get("repositoryId")), None)
            if full is None:
                return {"createPullRequest": None}, [{"type": "NOT_FOUND", "message": "Could not resolve to a node"}]
            repo = WORLD.repos[full]
            head = pr_input.get("headRefName", "")
            head_owner, _, head_ref = head.rpartition(":")
            head_owner = head_owner or full.split("/")[0]
            # GitHub refuses a head branch that its head repository does not have.
            fork = next((f for f, r in WORLD.repos.items() if f.startswith(head_owner + "/") and
                         (f == full or r.get("parent") == full)), None)
            if fork is None or not branch_exists(fork, head_ref):
                return {"createPullRequest": None}, [{"type": "UNPROCESSABLE", "message":
                    f"Head sha can't be blank, Base sha can't be blank, No commits between "
                    f"{pr_input.get('baseRefName')} and {head_ref}, Head ref must be a branch"}]
            number = 1 + max([i["number"] for i in repo["issues"]] + [p["number"] for p in repo["pulls"]] + [0])
            pull = {"number": number, "url": f"https://{HOST}/{full}/pull/{number}", "state": "OPEN",
                    "title": pr_input.get("title", ""), "body": pr_input.get("body", ""), "base_ref": pr_input.get("baseRefName"),
                    "head_ref": head_ref, "head_owner": head_owner, "draft": bool(pr_input.get("draft")),
                    "author": WORLD.login, "created_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
            repo["pulls"].append(pull)
            WORLD.save()
        return {"createPullRequest": {"pullRequest": pull_node(full, pull)}}, None

def describe(method, path, query, body):
    """One readable line for the activity log."""
    if path == "/api/graphql" and isinstance(body, dict):
        op = re.search(r"\b(query|mutation)\s+(\w+)", body.get("query", ""))
        v = body.get("variables") or {}
        if op and op.group(2) == "PullRequestCreate":
            i = v.get("input", {})
            return f"GraphQL PullRequestCreate head={i.get('headRefName')} base={i.get('baseRefName')} title={i.get('title')!r}"
        shown = {k: v[k] for k in ("owner", "name", "repo", "number", "headRefName") if k in v}
        return f"GraphQL {op.group(2) if op else '?'} {json.dumps(shown)}"
    if path.endswith("/search/issues"):
        return f"{method} search/issues q={query.get('q')!r} sort={query.get('sort')}"
    extra = f" {json.dumps(body)}" if isinstance(body, dict) and body else ""
    return f"{method} {path[len('/api/v3/'):] if path.startswith('/api/v3/') else path}{extra}"


def closes(pull, number):
    """A closing reference in a pull request's text: "Fixes #7", "closes #7", "resolved #7"..."""
    return re.search(r"\b(close[sd]?|fix(e[sd])?|resolve[sd]?)\s+#" + str(number) + r"\b",
                     pull.get("body", "") + " " + pull.get("title", ""), re.I) is not None


def mentions(pull, number):
    return re.search(r"#" + str(number) + r"\b", pull.get("body", "") + " " + pull.get("title", "")) is not None


def git_object(full, expression):
    """`object(expression: "HEAD:path")`: a Blob with its text, a Tree with its entries, or null."""
    git_dir = WORLD.git_path(full)
    kind = subprocess.run(["git", "--git-dir", git_dir, "cat-file", "-t", expression],
                          capture_output=True, text=True).stdout.strip()
    if kind == "blob":
        text = subprocess.run(["git", "--git-dir", git_dir, "cat-file", "blob", expression],
                              capture_output=True).stdout.decode("utf-8", "replace")
        return {"__typename": "Blob", "text": text, "byteSize": len(text.encode())}
    if kind == "tree":
        names = subprocess.run(["git", "--git-dir", git_dir, "ls-tree", "--name-only", expression],
                               capture_output=True, text=True).stdout.split("\n")
        base = expression.rstrip("/")
        return {"__typename": "Tree", "entries": [
            {"name": n, "object": git_object(full, f"{base}/{n}")} for n in names if n]}
    return None


def issue_graph(full, issue):
    repo = WORLD.repos[full]
    number = issue["number"]
    data = graphql_issue(full, issue)

    def closing(args):
        with_closed = bool(args.get("includeClosedPrs"))
        return {"nodes": [pull_node(full, p) for p in repo["pulls"]
                          if closes(p, number) and (with_closed or p["state"] == "OPEN")]}

    def timeline(args):
        nodes = []
        for other, r in WORLD.repos.items():
            for p in r["pulls"]:
                if (other == full and mentions(p, number)) or f"{full}#{number}" in p.get("body", ""):
                    nodes.append({"__typename": "CrossReferencedEvent", "willCloseTarget": closes(p, number),
                                  "source": pull_node(other, p)})
        return {"nodes": nodes}

    data["closedByPullRequestsReferences"] = closing
    data["timelineItems"] = timeline
    return data


def repo_graph(full):
    repo = WORLD.repos[full]
    data = repo_object(full, repo)

    def issue(args):
        found = next((i for i in repo["issues"] if i["number"] == args.get("number")), None)
        return issue_graph(full, found) if found else None

    data["issue"] = issue
    data["object"] = lambda args: git_object(full, args.get("expression", ""))
    return data


def viewer_graph():
    def pulls(args):
        mine = []
        for full, repo in WORLD.repos.items():
            mine += [(p.get("created_at", STAMP), pull_node(full, p)) for p in repo["pulls"]
                     if p.get("author", WORLD.login) == WORLD.login]
        mine.sort(key=lambda x: x[0], reverse=True)
        states = args.get("states")
        nodes = [n for _, n in mine if not states or n["state"] in states]
        return {"nodes": nodes[: int(args.get("first") or 100)], "totalCount": len(nodes)}

    return {"login": WORLD.login, "id": "U_" + WORLD.login, "pullRequests": pulls}


def branch_exists(full, branch):
    path = WORLD.git_path(full)
    r = subprocess.run(["git", "--git-dir", path, "rev-parse", "--verify", "-q", "refs/heads/" + branch],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def find_issue_by_node(node):
    with WORLD.lock:
        for full, repo in WORLD.repos.items():
            for issue in repo["issues"]:
                if node_id("I", full, issue["number"]) == node:
                    return full, issue
    return None, None


def main():
    global WORLD, HOST
    directory, cert, key = sys.argv[1:4]
    WORLD = World(directory)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    HOST = f"127.0.0.1:{server.server_address[1]}"
    WORLD.save()
    with open(os.path.join(directory, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
