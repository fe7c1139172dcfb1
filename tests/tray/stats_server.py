#!/usr/bin/env python3
"""The knowledge base's public statistics on 127.0.0.1, so that the menu in a
tray host shows its dashboard rows (each with its symbol). Prints the port,
then serves GET /api/stats until it is stopped.

    stats_server.py
"""
import http.server
import json
import sys

FIGURES = json.dumps({
    "articles": {"topics": 1234, "projects": 56},
    "skills": {"total": 7},
    "news": {"latest_date": "2026-12-01"},
}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.rstrip("/") != "/api/stats":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(FIGURES)))
        self.end_headers()
        self.wfile.write(FIGURES)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
