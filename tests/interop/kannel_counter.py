#!/usr/bin/env python3
"""The web side of Kannel's smsbox in the Kannel tests: it listens on a
loopback port (printed as "port N") and answers every request with 200
and an empty body, so that an sms-service sends no reply. Each request is
printed as "req path=PATH name=value ..." with the query's values
percent-decoded and given in hexadecimal (texts may hold spaces and any
octet), so that a test can count reports (the dlr-url) and
mobile-originated messages (the get-url) and read their texts.

Started as "send URL...", it requests every URL at once instead (one
thread each, as many clients of smsbox's sendsms would) and prints each
answer on a line of its own."""
import concurrent.futures
import http.server
import sys
import threading
import urllib.parse
import urllib.request

# Requests are served on threads of their own: one line at a time.
PRINTING = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        fields = ["path=" + url.path]
        for name, value in urllib.parse.parse_qsl(url.query, keep_blank_values=True, encoding="latin-1"):
            fields.append("%s=%s" % (name, value.encode("latin-1").hex()))
        with PRINTING:
            print("req " + " ".join(fields), flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # smsbox may fetch hundreds of report URLs in one burst: the default
    # backlog of five drops the connections beyond it.
    request_queue_size = 1024


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=60) as answer:
            return answer.read().decode("latin-1").strip()
    except Exception as error:  # the answer of a refusal is the test's to see
        return "failed %s" % error


def main():
    if sys.argv[1:2] == ["send"]:
        urls = sys.argv[2:]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(urls))) as pool:
            for answer in pool.map(fetch, urls):
                print(answer, flush=True)
        return 0
    server = Server(("127.0.0.1", 0), Handler)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
