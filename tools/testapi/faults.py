"""Scripted faults and the request log of the test API.

A fault rule replaces the normal answer for the requests it matches. Rules are tried in the
order they were added; the first one that matches and has uses left wins, so a list of rules with
"times": 1 plays a sequence of replies.
"""

import json

ACTIONS = ("reply", "reset", "close", "stall")
RULE_KEYS = {"path", "method", "listener", "times", "action", "status", "body", "json",
             "contentType", "headers", "bodyBytes", "delayMs", "omitLength"}
MAX_DELAY_MS = 60_000
MAX_BODY_BYTES = 64 * 1024 * 1024


class FaultBook:
    def __init__(self):
        self._rules = []
        self._next_id = 1

    def add(self, rule):
        if not isinstance(rule, dict):
            raise ValueError("a fault rule is a JSON object")
        unknown = set(rule) - RULE_KEYS
        if unknown:
            raise ValueError("unknown fault keys: " + ", ".join(sorted(unknown)))
        if not isinstance(rule.get("path"), str):
            raise ValueError("a fault rule needs a path (or \"*\")")
        if rule.get("action", "reply") not in ACTIONS:
            raise ValueError("action must be one of " + ", ".join(ACTIONS))
        if not 0 <= int(rule.get("delayMs", 0)) <= MAX_DELAY_MS:
            raise ValueError("delayMs must lie between 0 and %d" % MAX_DELAY_MS)
        if not 0 <= int(rule.get("bodyBytes", 0)) <= MAX_BODY_BYTES:
            raise ValueError("bodyBytes must lie between 0 and %d" % MAX_BODY_BYTES)
        if "body" in rule and "json" in rule:
            raise ValueError("give either body or json")
        entry = dict(rule, id=self._next_id)
        self._next_id += 1
        self._rules.append(entry)
        return entry["id"]

    def clear(self):
        self._rules.clear()

    def rules(self):
        return [dict(rule) for rule in self._rules]

    def match(self, call):
        for rule in self._rules:
            if rule["path"] not in ("*", call.path):
                continue
            if "method" in rule and rule["method"].upper() != call.method:
                continue
            if "listener" in rule and rule["listener"] != call.listener:
                continue
            times = rule.get("times")
            if times is not None:
                if times <= 0:
                    continue
                rule["times"] = times - 1
            return rule
        return None

    @staticmethod
    def reply_of(rule):
        """(status, content type, body, extra headers) of a "reply" rule."""
        status = int(rule.get("status", 200))
        if "json" in rule:
            body = json.dumps(rule["json"], ensure_ascii=False).encode("utf-8")
            content_type = "application/json"
        elif "bodyBytes" in rule:
            body = b"x" * int(rule["bodyBytes"])
            content_type = "application/octet-stream"
        else:
            body = rule.get("body", "").encode("utf-8")
            content_type = "text/plain; charset=utf-8"
        content_type = rule.get("contentType", content_type)
        headers = rule.get("headers", {})
        extra = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
        return status, content_type, body, extra


class RequestLog:
    """Every request that reached a listener, in arrival order, numbered from 1."""

    def __init__(self):
        self._entries = []
        self._next_seq = 1

    def add(self, call, raw_headers, rule, tls_resumed=None):
        self._entries.append({
            "seq": self._next_seq,
            "listener": call.listener,
            "method": call.method,
            "path": call.path,
            "query": call.query,
            "headers": [[name, value] for name, value in raw_headers],
            "body": call.body.decode("utf-8", errors="replace"),
            "fault": rule["id"] if rule else None,
            # Whether the connection's TLS handshake resumed an earlier session (None: plain HTTP).
            "tlsResumed": tls_resumed,
        })
        self._next_seq += 1

    def since(self, seq):
        return [entry for entry in self._entries if entry["seq"] > seq]

    def clear(self):
        self._entries.clear()
