#!/usr/bin/env python3
# A stand-in for the local chat server: listens on 127.0.0.1:$BREK_MLX_PORT,
# starts with the model folder in $BREK_MLX_MODEL (if any), answers
# GET /health with {"model": folder or null} and POST /load {"model": folder}
# with 200 when the folder holds config.json and its name does not end in
# "refuse" (500 "cannot load <folder>" otherwise).
import json
import os
from http.server import BaseHTTPRequestHandler, HTTPServer

state = {"model": os.environ.get("BREK_MLX_MODEL") or None}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, body):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/health":
            self.answer(200, json.dumps({"ok": True, "model": state["model"]}))
        else:
            self.answer(404, "no route")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        req = json.loads(self.rfile.read(length) or b"{}")
        folder = req.get("model") or ""
        if self.path == "/load" and os.path.isfile(os.path.join(folder, "config.json")) and not folder.endswith("refuse"):
            state["model"] = folder
            self.answer(200, json.dumps({"ok": True}))
        else:
            self.answer(500, "cannot load " + folder)


print("stand-in chat server on port", os.environ["BREK_MLX_PORT"], flush=True)
HTTPServer(("127.0.0.1", int(os.environ["BREK_MLX_PORT"])), Handler).serve_forever()
