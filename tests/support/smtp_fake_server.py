#!/usr/bin/python3
"""A scripted SMTP peer for the replies a real server will not give on demand.

Listens on 127.0.0.1 (on the port of the third argument, else any), prints "PORT <n>", takes one connection and plays the script (a JSON file):
a list of steps, each one of
  {"send": ["250-AUTH LOGIN\r\n", "250 OK\r\n"]}  each piece written apart (a short pause between),
                                                  so that the client receives them separately
  {"recv": 1}          reads one line (or N lines)
  {"recv_data": 1}     reads message lines up to the lone "."
  {"drain": 1}         reads and discards everything, never answering, until the client closes
  {"close": 1}         closes the connection
Every line received is appended to OUTDIR/received.txt (bytes as they came). The script ends
after its last step, when the client closes, or when standard input closes.
"""

import json
import os
import socket
import sys
import threading
import time


def main():
    script_path, outdir = sys.argv[1], sys.argv[2]
    with open(script_path) as f:
        steps = json.load(f)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def wait_for_stdin_close():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=wait_for_stdin_close, daemon=True).start()

    conn, _ = listener.accept()
    reader = conn.makefile("rb")
    log = open(os.path.join(outdir, "received.txt"), "ab", buffering=0)

    def read_line():
        line = reader.readline()
        if line:
            log.write(line)
        return line

    for step in steps:
        if "send" in step:
            for i, piece in enumerate(step["send"]):
                if i:
                    time.sleep(0.05)
                conn.sendall(piece.encode("utf-8"))
        elif "recv" in step:
            for _ in range(int(step["recv"])):
                if not read_line():
                    return
        elif "recv_data" in step:
            while True:
                line = read_line()
                if not line or line == b".\r\n":
                    break
        elif "drain" in step:
            while read_line():
                pass
            return
        elif "close" in step:
            conn.close()
            return
    # Keep the connection until the client closes it.
    while read_line():
        pass


if __name__ == "__main__":
    main()
    # Leave at once: the thread that waits on standard input would hold up a normal exit.
    sys.stdout.flush()
    os._exit(0)
