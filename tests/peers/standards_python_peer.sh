#!/usr/bin/env bash
# Python's http.client against a standards-mode server: keep-alive reuse, HEAD, a body with a
# length, a chunked body, PATCH with a JSON error answer, and Connection: close honoured.
source "$(dirname "$0")/common.sh"
PYTHON=/usr/bin/python3
skip_unless "$PYTHON"

start_server "$PEER_SERVER" --standards --quiet
cat > "$WORK/client.py" <<'PY'
import http.client, json, sys

port = int(sys.argv[1])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

def request(method, path, body=None, headers=None, **kwargs):
    conn.request(method, path, body=body, headers=headers or {}, **kwargs)
    response = conn.getresponse()
    return response, response.read()

response, body = request("GET", "/hello")
assert (response.status, body) == (200, b"hello\n"), (response.status, body)
first_socket = conn.sock
response, body = request("HEAD", "/hello")
assert response.status == 200 and body == b"", (response.status, body)
response, body = request("POST", "/upload", body=b"x" * 1000)
assert body == b"received 1000 bytes\n", body
response, body = request("POST", "/upload", body=iter([b"abc", b"defg"]), encode_chunked=True,
                         headers={"Transfer-Encoding": "chunked"})
assert body == b"received 7 bytes\n", body
response, body = request("PATCH", "/api", body=b'{"name": "x"}',
                         headers={"Content-Type": "application/json"})
assert response.status == 400, response.status
assert response.getheader("Content-Type") == "application/json", response.getheaders()
assert json.loads(body) == {"error": "name is read-only"}, body
assert conn.sock is first_socket, "the connection was not kept"
response, body = request("GET", "/hello", headers={"Connection": "close"})
assert response.getheader("Connection") == "close", response.getheaders()
assert response.will_close
print("PASS")
PY
"$PYTHON" "$WORK/client.py" "$PORT" || { echo "--- server log"; cat "$WORK/server.log"; exit 1; }
