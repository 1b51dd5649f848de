#!/usr/bin/python3
"""A stand-in for the Hugging Face hub on 127.0.0.1, for the model store's tests.

Serves the repositories under --root (<root>/<owner>/<name>/<files>) at one commit, laid out as
the hub is: /api/models/<repo>/revision/main, /<repo>/resolve/<commit>/<file>. Large files
(*.safetensors) are announced as the hub announces LFS files: with --redirect, a 302 to
/storage/<sha256> on "localhost" (another host name, as the hub's storage is) carrying
X-Linked-Size and X-Linked-Etag; without it, 200 with the SHA-256 as ETag. Small files carry their
git blob SHA-1 as ETag.

Faults come from the JSON file --faults, read at each request, so a test can change them between
runs: {"missing": [file], "corrupt": [file], "drop": {file: {"after": offset or "every": bytes, "times": n}},
"stall": {file: bytes}, "rate": bytes per second, "ignoreRange": bool}. It also answers as a plain
HTTP proxy in front of itself, whatever host a request names. Each request is logged to
--log as one JSON line. With --tls it speaks HTTPS with that certificate. Prints the port once
listening and stops by itself after --lifetime s.
"""

import argparse
import hashlib
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

arguments = argparse.ArgumentParser()
arguments.add_argument("--root", required=True)
arguments.add_argument("--commit", required=True)
arguments.add_argument("--faults", required=True)
arguments.add_argument("--log", required=True)
arguments.add_argument("--redirect", action="store_true")
arguments.add_argument("--lifetime", type=float, default=120)
arguments.add_argument("--tls", nargs=2, metavar=("CERTIFICATE", "KEY"))
options = arguments.parse_args()

log_lock = threading.Lock()
drops_done = {}


def faults():
    try:
        with open(options.faults) as file:
            return json.load(file)
    except (OSError, ValueError):
        return {}


def is_large(name):
    return name.endswith(".safetensors")


def file_bytes(repository, name):
    path = os.path.join(options.root, repository, name)
    if ".." in repository.split("/") or "/" in name or not os.path.isfile(path):
        return None
    with open(path, "rb") as file:
        return file.read()


etags = {}


def etag_of(name, content):
    key = (name, len(content), hash(content[:4096]), hash(content[-4096:]))
    if key not in etags:
        etags[key] = compute_etag(name, content)
    return etags[key]


def compute_etag(name, content):
    if is_large(name):
        return hashlib.sha256(content).hexdigest()
    return hashlib.sha1(b"blob %d\0" % len(content) + content).hexdigest()


class Hub(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def record(self, status):
        entry = {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "range": self.headers.get("Range"),
            "authorization": self.headers.get("Authorization"),
            "status": status,
            "proxied": getattr(self, "proxied", False),
        }
        with log_lock, open(options.log, "a") as file:
            file.write(json.dumps(entry) + "\n")

    def answer(self, status, headers=(), body=b""):
        self.record(status)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.route()

    def do_GET(self):
        self.route()

    def route(self):
        # Asked as a proxy: the request line names the whole URL.
        self.proxied = self.path.startswith("http://")
        if self.proxied:
            self.path = "/" + self.path.split("/", 3)[3]
        parts = self.path.split("/")
        if self.path.startswith("/api/models/") and self.path.endswith("/revision/main"):
            repository = "/".join(parts[3:-2])
            folder = os.path.join(options.root, repository)
            if not os.path.isdir(folder):
                return self.answer(404)
            siblings = [{"rfilename": name} for name in sorted(os.listdir(folder))]
            body = json.dumps({"id": repository, "sha": options.commit, "siblings": siblings}).encode()
            return self.answer(200, [("Content-Type", "application/json")], body)
        if len(parts) >= 6 and parts[3] == "resolve":
            return self.resolve("/".join(parts[1:3]), parts[4], "/".join(parts[5:]))
        if len(parts) == 5 and parts[1] == "storage":
            return self.storage("/".join(parts[2:4]), parts[4])
        return self.answer(404)

    def resolve(self, repository, commit, name):
        content = file_bytes(repository, name)
        if commit != options.commit or content is None or name in faults().get("missing", []):
            return self.answer(404, [("X-Error-Code", "EntryNotFound")])
        etag = etag_of(name, content)
        headers = [("ETag", '"%s"' % etag), ("X-Repo-Commit", options.commit)]
        if is_large(name) and options.redirect:
            port = self.server.server_address[1]
            scheme = "https" if options.tls else "http"
            location = "%s://localhost:%d/storage/%s/%s" % (scheme, port, repository, name)
            headers += [("Location", location), ("X-Linked-Size", str(len(content))), ("X-Linked-Etag", '"%s"' % etag)]
            return self.answer(302, headers)
        self.send_file(name, content, headers)

    def storage(self, repository, name):
        content = file_bytes(repository, name)
        if content is None:
            return self.answer(404)
        self.send_file(name, content, [])

    def send_file(self, name, content, headers):
        plan = faults()
        if name in plan.get("corrupt", []):
            content = bytes([content[0] ^ 0xFF]) + content[1:]
        start = 0
        asked = self.headers.get("Range")
        if asked and not plan.get("ignoreRange"):
            start = int(asked.split("=")[1].split("-")[0])
            if start >= len(content):
                return self.answer(416, [("Content-Range", "bytes */%d" % len(content))])
        body = content[start:]
        status = 206 if start > 0 else 200
        self.record(status)
        self.send_response(status)
        for header, value in headers:
            self.send_header(header, value)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(content) - 1, len(content)))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        self.send_body(name, start, body, plan)

    def send_body(self, name, start, body, plan):
        cut = len(body)
        drop = plan.get("drop", {}).get(name)
        if drop and drops_done.get(name, 0) < drop.get("times", 1):
            # At an offset of the file, or after so many bytes of each response.
            limit = drop["every"] if "every" in drop else drop["after"] - start
            if limit > 0:
                drops_done[name] = drops_done.get(name, 0) + 1
                cut = min(cut, limit)
        stall = plan.get("stall", {}).get(name)
        if stall is not None:
            cut = min(cut, max(stall - start, 0))
        rate = plan.get("rate")
        chunk = 16384
        sent = 0
        while sent < cut:
            piece = body[sent:min(cut, sent + chunk)]
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
            if rate:
                time.sleep(len(piece) / rate)
        if stall is not None and cut < len(body):
            time.sleep(options.lifetime)
        if cut < len(body):
            self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Hub)
server.daemon_threads = True
if options.tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*options.tls)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Timer(options.lifetime, server.shutdown).start()
server.serve_forever()
