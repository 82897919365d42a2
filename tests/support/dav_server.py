"""Runs a WebDAV server in the foreground for a test and stops it when the test goes away.

usage: dav_server.py COMMAND [ARGUMENT...]

COMMAND is the server with its arguments for running in the foreground (Apache httpd with
-DFOREGROUND, lighttpd with -D). The server is stopped when standard input closes (the test
ended or crashed), and this script ends when the server does.
"""
import signal
import subprocess
import sys
import threading


def main():
    server = subprocess.Popen(sys.argv[1:])

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)

    threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        server.wait(timeout=None)
    except KeyboardInterrupt:
        server.terminate()
        server.wait()
    sys.exit(server.returncode)


if __name__ == "__main__":
    main()
