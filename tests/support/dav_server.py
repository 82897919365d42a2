"""Runs Apache httpd in the foreground for a test and stops it when the test goes away.

usage: dav_server.py HTTPD CONFIG

The server is stopped when standard input closes (the test ended or crashed), and this script
ends when the server does.
"""
import signal
import subprocess
import sys
import threading


def main():
    httpd, config = sys.argv[1], sys.argv[2]
    server = subprocess.Popen([httpd, "-f", config, "-DFOREGROUND"])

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
