#!/usr/bin/env python3
"""Expected version-4 signatures for signing_test.cpp, computed with Python's hmac/hashlib only.

Run: python3 make_signing_vectors.py   (prints the C++ table rows pasted into signing_test.cpp)
"""
import hashlib
import hmac
import urllib.parse
from datetime import datetime, timezone

UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def enc(s, keep_slash):
    out = []
    for b in s.encode():
        if b in UNRESERVED or (keep_slash and b == ord("/")):
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def norm_path(p):
    if p == "":
        return "/"
    if not p.startswith("/"):
        p = "/" + p
    if "." not in p and "//" not in p:
        return p
    kept = []
    for seg in p.split("/"):
        if seg in ("", "."):
            continue
        if seg == "..":
            if kept:
                kept.pop()
            continue
        kept.append(seg)
    out = "/" + "/".join(kept)
    if any(p.endswith(e) for e in ("/", "/.", "/./", "/..", "/../")) and not out.endswith("/"):
        out += "/"
    return out


def hm(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def sign(case):
    t = datetime.fromtimestamp(case["time"], tz=timezone.utc)
    date_time = t.strftime("%Y%m%dT%H%M%SZ")
    date = t.strftime("%Y%m%d")
    u = urllib.parse.urlsplit(case["uri"])
    path = u.path or "/"
    if case.get("normalize", True):
        path = norm_path(path)
    if case.get("double", True):
        path = enc(path, True)
    body = case.get("body")
    payload = hashlib.sha256(body.encode()).hexdigest() if body is not None else "UNSIGNED-PAYLOAD"
    headers = []  # (lower name, value)
    for n, v in case.get("headers", []):
        v = v.strip(" ")
        while "  " in v:
            v = v.replace("  ", " ")
        headers.append((n.lower(), v))
    names = [n for n, _ in headers]
    if "host" not in names:
        host = u.netloc
        if (u.scheme == "https" and u.port == 443) or (u.scheme == "http" and u.port == 80):
            host = u.hostname
        headers.append(("host", host))
    query_signing = case.get("expires") is not None
    token = case.get("token")
    token_name = case.get("token_name")
    exclude = case.get("exclude_token", False)
    if not query_signing:
        headers = [(n, v) for n, v in headers if n != "x-crvx-date"] + [("x-crvx-date", date_time)]
        if token:
            th = token_name or "x-crvx-security-token"
            headers = [(n, v) for n, v in headers if n != th] + [(th, token)]
        if case.get("content_sha", False):
            headers = [(n, v) for n, v in headers if n != "x-crvx-content-sha256"] + [
                ("x-crvx-content-sha256", payload)]
    excluded = {"authorization", "user-agent", "x-crvnx-trace-id", "transfer-encoding"}
    th = token_name or "x-crvx-security-token"
    signed = sorted({n for n, _ in headers if n not in excluded and not (exclude and n == th)
                     and not (query_signing and n in ("x-crvx-user-agent", "x-crvx-checksum-mode"))})
    signed_fmt = ";".join(signed)
    scope = "%s/%s/%s/qelvo4_request" % (date, case["region"], case["name"])
    pairs = urllib.parse.parse_qsl(u.query, keep_blank_values=True)
    if query_signing:
        pairs += [("X-Crvx-Date", date_time), ("X-Crvx-Expires", str(case["expires"])),
                  ("X-Crvx-Algorithm", "QELVO4-HMAC-SHA256"),
                  ("X-Crvx-Credential", case["akid"] + "/" + scope),
                  ("X-Crvx-SignedHeaders", signed_fmt)]
        if token and not exclude:
            pairs.append((token_name or "X-Crvx-Security-Token", token))
    pairs.sort()
    query = "&".join(enc(a, False) + "=" + enc(b, False) for a, b in pairs)
    lines = [case["method"], path, query]
    for n in signed:
        lines.append(n + ":" + ",".join(v for hn, v in headers if hn == n))
    creq = "\n".join(lines) + "\n\n" + signed_fmt + "\n" + payload
    sts = "\n".join(["QELVO4-HMAC-SHA256", date_time, scope,
                     hashlib.sha256(creq.encode()).hexdigest()])
    k = hm(("QELVO4" + case["secret"]).encode(), date)
    k = hm(k, case["region"])
    k = hm(k, case["name"])
    k = hm(k, "qelvo4_request")
    return creq, hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


if __name__ == "__main__":
    from signing_cases import CASES
    for c in CASES:
        creq, sig = sign(c)
        print("    {%s,\n     %s,\n     %s}," % (cstr(c["label"]), cstr(creq), cstr(sig)))
