#!/usr/bin/env python3
"""Local stand-ins for the outside services the agent talks to, for the sandbox.

One HTTP server on 127.0.0.1 plays three parts and prints what arrives:

  * the Anthropic Messages API  (POST /v1/messages): answers the ranking, the analysis and the
    pull request text with canned replies chosen by the request's system text;
  * the projects backend REST API (under /api/v1): heartbeats, lookups, creates and updates of
    contribution records, kept in memory;
  * the agent link (a WebSocket under /ws/agent/...): statuses and streamed log records.

It never connects anywhere. Usage:

  stand_ins.py serve DIR      serve until killed; writes the port to DIR/port and appends every
                              event to DIR/activity.log and DIR/events.jsonl
  stand_ins.py summary DIR    prints the summary of a finished sandbox run from DIR/events.jsonl

Only the standard library is used, so the sandbox needs nothing beyond python3.
"""

import base64
import hashlib
import json
import os
import re
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
EXPECTED_AGENT_KEY = os.environ.get("SANDBOX_AGENT_KEY", "")


class Recorder:
    """Appends human-readable lines to activity.log and machine-readable events to events.jsonl."""

    def __init__(self, directory):
        self.lock = threading.Lock()
        self.activity = open(os.path.join(directory, "activity.log"), "a", encoding="utf-8")
        self.events = open(os.path.join(directory, "events.jsonl"), "a", encoding="utf-8")
        self.directory = directory

    def say(self, who, text):
        with self.lock:
            self.activity.write(f"{who:<8} │ {text}\n")
            self.activity.flush()

    def event(self, kind, **data):
        with self.lock:
            self.events.write(json.dumps({"kind": kind, "time": time.time(), **data}) + "\n")
            self.events.flush()

    def outcome(self, status):
        # The sandbox script waits for this file to stop the agent after its first contribution.
        path = os.path.join(self.directory, "outcome")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(status)
        os.replace(path + ".tmp", path)


RECORDER = None
RECORDS = {}  # (repo, issue) -> id
RECORDS_LOCK = threading.Lock()


def model_answer(system, user):
    """The canned reply text for one model request, and a label for the log."""
    if "contribution strategist" in system:
        count = len(re.findall(r"^\[\d+\] ", user, re.M))
        return "[0]", f"ranking of {count} candidate(s) → [0]"
    if "analyzing an opensource issue" in system:
        reply = {
            "analysis": "parse() indexes the first character without checking for empty input.",
            "plan": "1. Return an empty list for empty input.\n2. Add a regression test.",
        }
        return json.dumps(reply), "analysis and plan"
    if "pull request descriptions" in system:
        m = re.search(r"Issue: #(\d+)", user)
        number = m.group(1) if m else "0"
        has_template = "The project has a PR template" in user
        reply = {
            "title": "Return an empty list from parse() for empty input",
            "body": (
                f"Fixes #{number}\n\n## Summary\n\nparse() now returns [] for empty input instead of raising "
                "IndexError.\n\n## How was this tested?\n\nAdded a regression test; the test suite passes."
            ),
        }
        fenced = "```json\n" + json.dumps(reply) + "\n```"
        return fenced, "pull request text" + (" (template filled in)" if has_template else "")
    return "{}", "unknown request"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sandbox-stand-ins"

    def log_message(self, fmt, *args):  # the default writes every request to stderr
        pass

    # --- plumbing ---
    def body_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw.decode("utf-8")) if raw else None
        except ValueError:
            return None

    def answer(self, status, payload):
        data = json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def check_key(self):
        key = self.headers.get("X-Agent-Key", "")
        if EXPECTED_AGENT_KEY and key != EXPECTED_AGENT_KEY:
            RECORDER.say("backend", "WARNING: request without the agent key")

    # --- routes ---
    def do_POST(self):
        path = urlsplit(self.path).path
        body = self.body_json()
        if path == "/v1/messages":
            return self.model(body or {})
        if path == "/api/v1/heartbeat":
            self.check_key()
            RECORDER.event("heartbeat")
            RECORDER.say("backend", "heartbeat")
            return self.answer(200, {"ok": True})
        if path == "/api/v1/opensource":
            self.check_key()
            return self.write_record("create", None, body or {})
        self.answer(404, {"detail": "Not found"})

    def do_PATCH(self):
        path = urlsplit(self.path).path
        body = self.body_json()
        m = re.fullmatch(r"/api/v1/opensource/(\d+)", path)
        if not m:
            return self.answer(404, {"detail": "Not found"})
        self.check_key()
        self.write_record("update", int(m.group(1)), body or {})

    def do_GET(self):
        parts = urlsplit(self.path)
        if self.headers.get("Upgrade", "").lower() == "websocket" and parts.path.startswith("/ws/agent/"):
            return self.link(parts)
        if parts.path == "/api/v1/opensource/lookup":
            self.check_key()
            q = parse_qs(parts.query)
            key = (q.get("repo", [""])[0], q.get("issue", [""])[0])
            with RECORDS_LOCK:
                record_id = RECORDS.get(key)
            if record_id is None:
                return self.answer(404, {"detail": "Not found"})
            return self.answer(200, {"id": record_id})
        self.answer(404, {"detail": "Not found"})

    def model(self, body):
        system = body.get("system", "")
        messages = body.get("messages") or [{}]
        user = messages[0].get("content", "") if isinstance(messages[0], dict) else ""
        text, label = model_answer(system, user)
        RECORDER.event("model", label=label, system=system, user=user)
        RECORDER.say("model", f"{label} (model {body.get('model')}, {len(user)} characters asked)")
        self.answer(200, {
            "id": "msg_sandbox", "type": "message", "role": "assistant", "model": body.get("model"),
            "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
            "usage": {"input_tokens": 1, "output_tokens": 1},
        })

    def write_record(self, kind, record_id, body):
        if kind == "create":
            with RECORDS_LOCK:
                record_id = len(RECORDS) + 1
                RECORDS[(body.get("repo_full_name", ""), str(body.get("issue_number", "")))] = record_id
        status = body.get("status", "?")
        RECORDER.event("report", action=kind, id=record_id, body=body)
        fields = ", ".join(k for k in body if k != "status")
        RECORDER.say("backend", f"{'create' if kind == 'create' else 'update'} record {record_id}: "
                                f"status={status}" + (f"  [{fields}]" if fields else ""))
        if status in ("pr_opened", "failed"):
            RECORDER.outcome(status)
        self.answer(201 if kind == "create" else 200, {"id": record_id})

    # --- the agent link: a minimal WebSocket server (RFC 6455) ---
    def link(self, parts):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        self.wfile.flush()
        instance = parts.path.rsplit("/", 1)[-1]
        RECORDER.event("link_connected", instance=instance)
        RECORDER.say("link", f"agent connected as {instance}")
        self.close_connection = True
        try:
            while True:
                frame = self.read_frame()
                if frame is None:
                    return
                opcode, payload = frame
                if opcode == 0x8:
                    self.send_frame(0x8, payload[:2])
                    return
                if opcode == 0x9:
                    self.send_frame(0xA, payload)
                elif opcode == 0x1:
                    self.link_message(payload.decode("utf-8", "replace"))
        except (ConnectionError, OSError):
            return

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.rfile.read(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_frame(self):
        message, first_opcode = b"", None
        while True:
            head = self.read_exact(2)
            if head is None:
                return None
            fin, opcode = head[0] & 0x80, head[0] & 0x0F
            masked, length = head[1] & 0x80, head[1] & 0x7F
            if length == 126:
                length = struct.unpack("!H", self.read_exact(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self.read_exact(8))[0]
            mask = self.read_exact(4) if masked else b"\0\0\0\0"
            payload = bytearray(self.read_exact(length) or b"")
            for i in range(len(payload)):
                payload[i] ^= mask[i % 4]
            if opcode >= 0x8:  # control frames come whole, also between fragments
                return opcode, bytes(payload)
            if first_opcode is None:
                first_opcode = opcode
            message += payload
            if fin:
                return first_opcode, message

    def send_frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack("!H", n)
        else:
            head += bytes([127]) + struct.pack("!Q", n)
        self.wfile.write(head + payload)
        self.wfile.flush()

    def link_message(self, text):
        try:
            envelope = json.loads(text)
        except ValueError:
            RECORDER.say("link", "WARNING: a message that is not JSON")
            return
        kind, data = envelope.get("type"), envelope.get("data") or {}
        RECORDER.event("link", type=kind, data=data)
        if kind == "status":
            extra = ""
            if data.get("task"):
                extra = f" ({data['task']}"
                detail = data.get("detail") or data.get("details")
                if isinstance(detail, dict) and detail.get("repo"):
                    extra += f": {detail.get('repo')}#{detail.get('issue')}"
                extra += ")"
            RECORDER.say("link", f"status {data.get('status')}{extra}")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(directory):
    global RECORDER
    RECORDER = Recorder(directory)
    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    with open(os.path.join(directory, "port.tmp"), "w") as f:
        f.write(str(port))
    os.replace(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))
    RECORDER.say("sandbox", f"stand-ins for the model, the backend and the link on http://127.0.0.1:{port}")
    server.serve_forever()


def summary(directory):
    events = []
    path = os.path.join(directory, "events.jsonl")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            events = [json.loads(line) for line in f if line.strip()]
    reports = [e for e in events if e["kind"] == "report"]
    statuses = [e for e in events if e["kind"] == "link" and e.get("type") == "status"]
    models = [e["label"] for e in events if e["kind"] == "model"]
    logs = sum(1 for e in events if e["kind"] == "link" and e.get("type") == "log")
    heartbeats = sum(1 for e in events if e["kind"] == "heartbeat")

    def status_text(d):
        return d.get("status", "?") + (f"({d['task']})" if d.get("task") else "")

    print("Summary")
    print("  model requests      : " + (", ".join(models) or "none"))
    print("  contribution reports: " + (" → ".join(r["body"].get("status", "?") for r in reports) or "none"))
    final = {}
    for r in reports:
        final.update(r["body"])
    if final.get("pr_url"):
        print(f"  pull request        : {final['pr_url']} (#{final.get('pr_number')}) \"{final.get('pr_title')}\"")
    if final.get("error_message"):
        print(f"  failure             : {final['error_message']}")
    if final.get("fork_branch"):
        print(f"  fix branch          : {final['fork_branch']} on {final.get('fork_url')}")
    if "analysis_duration_seconds" in final:
        print(f"  durations           : analysis {final['analysis_duration_seconds']} s, "
              f"fix {final.get('implementation_duration_seconds', '-')} s")
    print("  link statuses       : " + (" → ".join(status_text(e["data"]) for e in statuses) or "none"))
    print(f"  log records on link : {logs}")
    print(f"  heartbeats          : {heartbeats}")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("serve", "summary"):
        sys.exit(__doc__)
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    else:
        summary(sys.argv[2])
