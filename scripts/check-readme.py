#!/usr/bin/env python3
"""Runs the README's examples against the manager that scripts/run.sh starts and compares what
they print with what the README shows, so that the README cannot drift from the program.

    scripts/check-readme.py [--show] [--runs N] [--programs-only] [--readme FILE] [build folder]
                                                          (build/release when not given)

--show prints what each example printed, as the README shows it (to update the README).
--runs N runs every example N times (20 when not given; the environment's ZIDO_README_RUNS
otherwise): each run must print what the README shows and exit with status 0, so that an
example that fails now and then fails the check.
--programs-only checks only the programs that the examples call and that every example is whole
shell text as the README's source has it (below), and runs nothing.
--readme FILE checks FILE in place of the source folder's README.md.

An example may call only a program that `make run` builds (build/release/bin/NAME: the target
"programs") or installs into the program folder (~/ZidoManager/NAME, or ./NAME after a "cd" into
it), by the lists that the build writes into programs.txt of its folder: a program beside those
fails the check before anything runs, for a user who follows the README after `make run` has
no other. The test build may hold more; the examples still run against it.

Every example must also run when copied from the README's source as it stands, with the
indentation that makes it a block: `bash -n` reads each block so, and any error or warning of it
fails the check, naming the example (a here-document whose end line is indented is never closed,
for one: bash warns "here-document ... delimited by end-of-file").

In README.md an example is an indented block after the comment "<!-- example: NAME -->"; the
block after "<!-- prints: NAME -->" is what it prints (standard output and error together). An
example marked "<!-- example-until-stop: NAME -->" runs in the background from the start and
what it prints is compared after the manager has stopped (its N runs go together, each a
session of its own). An example marked "<!-- example-stopped: NAME -->" is one that the README
runs with the manager stopped (a change to a project's files): its N runs are made, in the
README's order, before the manager starts; the projects it makes are served with the demo, and
the other examples wait until every project of the program folder is served and docked. The
examples run from the source folder as written, "build/release/" standing for the build folder given and "~/ZidoManager/" (the program folder that make run
starts) for the check's copy of the build's program folder.

The manager runs offscreen, with the stand-in relay, from a program folder of its own named by
ZIDO_PROGRAM_DIR: the build's client program, the demo project and settings made afresh by the
build's make_demo_project from tools/demo (the demo's mail account and nothing else: the
language the manager chooses by itself, no relay of the user's), and a configuration folder of
its own (XDG_CONFIG_HOME: the per-user key that protects the account's password is made there),
so that neither what the user did with the build (the settings, the records the examples or
`make run` added, a password protected with the user's key, a language chosen) nor the user's
own key changes what the examples print, and the build's files are left alone. The examples get
the same ZIDO_PROGRAM_DIR, which the stand-in client reads its projects' ports from. Numbers that differ from run to run (ports,
client ids, times, process ids) are replaced by placeholders on both sides before the
comparison. Beside the manager runs the SMTP server of the README's e-mail walk-through
(tests/support/smtp_server.py on 127.0.0.1:8025, the demo's mail account), keeping the messages
in the check's temporary folder; when examples mail, the demo's first reminder must arrive there.
The exit status is 0 when every run of every example printed what the README shows and exited
with status 0.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = re.compile(r"^<!-- (example|example-until-stop|example-stopped|prints): ([\w-]+) -->\s*$")
EXAMPLE_KINDS = ("example", "example-until-stop", "example-stopped")
# How long the manager may take to serve the demo project and dock at the relay, and how long
# one example may run.
START_LIMIT_S = 90
EXAMPLE_LIMIT_S = 60
STOP_LIMIT_S = 30
RUNS = int(os.environ.get("ZIDO_README_RUNS", "20"))
# The demo's mail account: the SMTP server of the e-mail walk-through.
SMTP_PORT = 8025

# Run-to-run numbers, on both sides.
VARYING = [
    (re.compile(r"\b(port|ports|pid|datagram|TCP) \d+"), r"\1 N"),
    (re.compile(r"--port \d+"), "--port N"),
    (re.compile(r"\bCID: \d+"), "CID: N"),
    (re.compile(r"\b\d{2}:\d{2}:\d{2}(:\d{3})?\b"), "HH:MM:SS"),
    (re.compile(r"\b\d{2}\.\d{2}\.\d{4}\b"), "DD.MM.YYYY"),
    # The id of a record an example adds (and then edits): the next free one, a new one at
    # every run.
    (re.compile(r"^(answer code (?:9|10):) \d+$"), r"\1 ID"),
]


def fail(text):
    print("readme check: " + text, file=sys.stderr)
    sys.exit(1)


def blocks(readme, as_written=None):
    """The marked blocks: {(kind, name): text}, in the README's order. as_written, when given,
    gets each block as the README's source has it, indentation and all."""
    lines = readme.split("\n")
    found = {}
    order = []
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        i += 1
        if not m:
            continue
        while i < len(lines) and not lines[i].strip():
            i += 1
        body = []
        while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
            body.append(lines[i][4:])
            i += 1
        while body and not body[-1].strip():
            body.pop()
        if not body:
            fail("no indented block after " + m.group(0).strip())
        key = (m.group(1), m.group(2))
        if key in found:
            fail("two blocks " + m.group(0).strip())
        found[key] = "\n".join(body)
        if as_written is not None:
            as_written[key] = "\n".join("    " + line if line else "" for line in body)
        order.append(key)
    return found, order


def normalised(text):
    out = []
    for line in text.replace("\r\n", "\n").split("\n"):
        for pattern, replacement in VARYING:
            line = pattern.sub(replacement, line)
        out.append(line.rstrip())
    while out and not out[-1]:
        out.pop()
    return "\n".join(out)


def command_of(block, build, program):
    return block.replace("build/release/", build.rstrip("/") + "/").replace(
        "~/ZidoManager/", program.rstrip("/") + "/")


def log_tail(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def group_alive(pgid):
    """Whether a process of the group still runs (zombies, which nobody may reap in a
    container, do not count)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


def run_runs(command, env, runs):
    """Runs an example's command runs times, one after the other: [(what it printed, its exit
    status)], the status None for a run cut at the time limit."""
    results = []
    for run in range(runs):
        try:
            done = subprocess.run(["bash", "-c", command], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  timeout=EXAMPLE_LIMIT_S)
            results.append((done.stdout.decode("utf-8", "replace"), done.returncode))
        except subprocess.TimeoutExpired as e:
            results.append(((e.stdout or b"").decode("utf-8", "replace") +
                            "\n(still running after %d s)" % EXAMPLE_LIMIT_S, None))
    return results


def start_smtp(mail_dir, env):
    """The SMTP server of the e-mail walk-through, on the demo account's port; None (with a
    line) when the port is taken or aiosmtpd is missing."""
    smtp = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(ROOT, "tests/support/smtp_server.py"), "--port",
         str(SMTP_PORT), "--mode", "plain", "--mechanisms", "LOGIN,PLAIN", "--user",
         "demo@zido.local", "--password", "demo-mail-1", "--outdir", mail_dir],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = smtp.stdout.readline().decode("utf-8", "replace")
    if not line.startswith("PORT"):
        smtp.wait()
        print("readme check: no SMTP server on port %d (%s)" % (SMTP_PORT, line.strip()),
              file=sys.stderr)
        return None
    return smtp


def mails_in(folder):
    texts = []
    for entry in sorted(os.listdir(folder)):
        if entry.endswith(".eml"):
            with open(os.path.join(folder, entry), encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
    return texts


def program_lists(build):
    """The programs that the target "programs" builds into bin/ and that the install copies
    into the program folder, by file name, from the build's programs.txt: (built, installed)."""
    path = os.path.join(build, "programs.txt")
    built, installed = set(), set()
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if len(words) == 2 and words[0] == "built":
                    built.add(words[1])
                elif len(words) == 2 and words[0] == "installed":
                    installed.add(words[1])
    except OSError as e:
        fail("no list of the programs that make run builds: %s (%s; configure the build "
             "folder with CMake first)" % (path, e.strerror))
    if not built or not installed:
        fail("%s lists no programs" % path)
    return built, installed


# A word that starts a command: at the start of a line, after ; & | ( ` { ! or a shell keyword,
# with environment assignments (NAME=value) before it.
COMMAND_START = re.compile(
    r"(?:^|[;&|(`{!]|\b(?:then|do|else|elif|time|exec|command)\s)\s*"
    r"(?:\w+=(?:'[^']*'|\"[^\"]*\"|[^\s;&|])*\s+)*$")
# A path of the build, of the program folder or of the current folder.
PROGRAM_WORD = re.compile(r"(?<![\w/.~$-])((?:build/release/|~/ZidoManager/|\./)"
                          r"[^\s;&|()`'\"<>]*)")


def command_lines(block):
    """The block's shell text, continued lines joined and here-documents' bodies left out."""
    lines = []
    ending = None
    for line in re.sub(r"\\\n", " ", block).split("\n"):
        if ending is not None:
            if line.strip() == ending:
                ending = None
            continue
        lines.append(line)
        m = re.search(r"<<-?\s*['\"]?(\w+)['\"]?", line)
        if m:
            ending = m.group(1)
    return lines


def programs_called(block):
    """The programs of the build and of the program folder that the block calls, as written:
    [(the word, "built" or "installed", the program's file name)]. ./NAME is the program
    folder's after a cd into it (until the subshell of the cd ends), else a file of the source
    folder (not counted)."""
    called = []
    # Whether the current folder is the program folder, for each subshell level.
    in_program_folder = [False]
    events = re.compile(r"\(|\)|\bcd\s+([^\s;&|()]+)|" + PROGRAM_WORD.pattern)
    for line in command_lines(block):
        for m in events.finditer(line):
            text = m.group(0)
            if text == "(":
                in_program_folder.append(in_program_folder[-1])
                continue
            if text == ")":
                if len(in_program_folder) > 1:
                    in_program_folder.pop()
                continue
            if m.group(1) is not None:
                in_program_folder[-1] = m.group(1).rstrip("/") == "~/ZidoManager"
                continue
            word = m.group(2)
            if not COMMAND_START.search(line[:m.start()]):
                continue
            if word.startswith("build/release/"):
                rest = word[len("build/release/"):]
                called.append((word, "built", rest[4:] if rest.startswith("bin/") else rest))
            elif word.startswith("~/ZidoManager/"):
                called.append((word, "installed", word[len("~/ZidoManager/"):]))
            elif in_program_folder[-1]:
                called.append((word, "installed", word[2:]))
    return called


def check_as_written(as_written, order):
    """What is wrong with the examples copied from the README's source as they stand, one text
    each: those that are no whole shell text (bash -n says something of them)."""
    wrong = []
    for kind, name in order:
        if kind not in EXAMPLE_KINDS:
            continue
        try:
            done = subprocess.run(["bash", "-n"], input=as_written[(kind, name)].encode("utf-8"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=EXAMPLE_LIMIT_S)
        except subprocess.TimeoutExpired:
            wrong.append("example %s: bash -n did not end within %d s" % (name, EXAMPLE_LIMIT_S))
            continue
        said = done.stderr.decode("utf-8", "replace").strip()
        if done.returncode != 0 or said:
            wrong.append("example %s does not run when copied from the README's source as it "
                         "stands (indented): bash -n says (status %d): %s"
                         % (name, done.returncode, said or "nothing"))
    return wrong


def check_programs(found, order, build, wrong=()):
    """Fails, naming each, when an example calls a program that make run neither builds nor
    installs, or when wrong (the other checks' findings) names anything; the installed
    programs' names."""
    built, installed = program_lists(build)
    wrong = list(wrong)
    for kind, name in order:
        if kind not in EXAMPLE_KINDS:
            continue
        for word, where, program in programs_called(found[(kind, name)]):
            if where == "built" and program not in built:
                wrong.append("example %s calls %s, which make run does not build (the target "
                             "\"programs\" builds %s into bin/)"
                             % (name, word, ", ".join(sorted(built))))
            elif where == "installed" and program not in installed:
                wrong.append("example %s calls %s, which make install does not put into the "
                             "program folder (it puts %s there)"
                             % (name, word, ", ".join(sorted(installed))))
    if wrong:
        fail("\n".join(wrong))
    return installed


def main():
    args = sys.argv[1:]
    show = "--show" in args
    args = [a for a in args if a != "--show"]
    runs = RUNS
    if "--runs" in args:
        i = args.index("--runs")
        try:
            runs = int(args[i + 1])
        except (IndexError, ValueError):
            fail("--runs needs a number")
        del args[i:i + 2]
    if runs < 1:
        fail("--runs needs a number from 1")
    programs_only = "--programs-only" in args
    args = [a for a in args if a != "--programs-only"]
    readme = os.path.join(ROOT, "README.md")
    if "--readme" in args:
        i = args.index("--readme")
        if i + 1 >= len(args):
            fail("--readme needs a file")
        readme = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    build = args[0] if args else "build/release"
    os.chdir(ROOT)
    bin_dir = os.path.join(build, "bin")
    as_written = {}
    with open(readme, encoding="utf-8") as f:
        found, order = blocks(f.read(), as_written)
    installed = check_programs(found, order, build, check_as_written(as_written, order))
    if programs_only:
        print("readme check: the examples call only programs that make run builds or installs, "
              "and each is whole shell text as the README's source has it")
        return
    for needed in ("ZidoManager", "Zodi6_0.exe", "zidorelay", "make_demo_project"):
        if not os.path.exists(os.path.join(bin_dir, needed)):
            fail("no %s in %s (build it first)" % (needed, bin_dir))
    examples = [k[1] for k in order if k[0] in EXAMPLE_KINDS]
    if not examples:
        fail("the README marks no example")
    for name in examples:
        if ("prints", name) not in found:
            fail("example %s has no <!-- prints: %s --> block" % (name, name))

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="zido-readme-")
    program = os.path.join(work, "program")
    os.makedirs(program)
    shutil.copy2(os.path.join(bin_dir, "Zodi6_0.exe"), program)
    # The programs an install puts beside the manager, for the examples that call them (the
    # manager itself runs from the build, as scripts/run.sh starts it).
    for tool in sorted(installed - {"ZidoManager", "Zodi6_0.exe"}):
        if not os.path.exists(os.path.join(bin_dir, tool)):
            fail("no %s in %s (build it first)" % (tool, bin_dir))
        shutil.copy2(os.path.join(bin_dir, tool), program)
    for folder in ("config", "tmp", "runtime"):
        os.makedirs(os.path.join(work, folder), mode=0o700)
    # The demo project and the settings with the demo's mail account, as the build makes them.
    made = subprocess.run(
        [os.path.join(bin_dir, "make_demo_project"), "--fixtures", os.path.join(ROOT, "tools/demo"),
         "--out", os.path.join(program, "Project", "Demo"),
         "--settings", os.path.join(program, "Zodi6_0.ini")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
        env=dict(os.environ, QT_QPA_PLATFORM="offscreen", ASAN_OPTIONS="detect_leaks=0"),
        timeout=EXAMPLE_LIMIT_S)
    if made.returncode != 0:
        fail("make_demo_project failed (status %d): %s"
             % (made.returncode, made.stdout.decode("utf-8", "replace")))

    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    env.update({
        "ZIDO_PROGRAM_DIR": program,
        "XDG_CONFIG_HOME": os.path.join(work, "config"),
        "XDG_RUNTIME_DIR": os.path.join(work, "runtime"),
        # The single-instance flag lives in the temporary folder: a manager of this user that
        # runs already does not keep this one from starting.
        "TMPDIR": os.path.join(work, "tmp"),
        "QT_QPA_PLATFORM": "offscreen",
        "LC_ALL": "C.UTF-8",
        # A sanitizer build: leaks are the test suite's business, not the examples'.
        "ASAN_OPTIONS": "detect_leaks=0",
    })
    # Each example's runs: [(what it printed, its exit status)].
    results = {}
    for name in examples:
        if ("example-stopped", name) in found:
            results[name] = run_runs(command_of(found[("example-stopped", name)], build, program),
                                     env, runs)
    # Every project of the program folder, the demo and what the examples made: its text log
    # says when it serves and has docked.
    projects_dir = os.path.join(program, "Project")
    logs = {}
    for entry in sorted(os.listdir(projects_dir)):
        if os.path.isfile(os.path.join(projects_dir, entry, "Zodi6_0.ini")):
            path = os.path.join(program, entry + ".log")
            logs[path] = os.path.getsize(path) if os.path.exists(path) else 0
    mail_dir = os.path.join(work, "mail")
    os.makedirs(mail_dir)
    smtp = start_smtp(mail_dir, env)
    manager_out = open(os.path.join(work, "manager.out"), "w+b")
    manager = subprocess.Popen(["bash", "scripts/run.sh", build], env=env, stdout=manager_out,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               start_new_session=True)
    background = {}
    failures = []
    try:
        deadline = time.monotonic() + START_LIMIT_S
        while True:
            waiting = [path for path, offset in logs.items()
                       if not all(line in log_tail(path, offset)
                                  for line in ("LAN ports: datagram", " docked the project"))]
            if not waiting:
                break
            if manager.poll() is not None or time.monotonic() > deadline:
                manager_out.seek(0)
                fail("the manager did not serve every project and dock at the relay within %d s "
                     "(%s say nothing of it); its output:\n%s"
                     % (START_LIMIT_S, ", ".join(os.path.basename(p) for p in waiting),
                        manager_out.read().decode("utf-8", "replace")))
            time.sleep(0.2)

        for name in examples:
            if ("example-until-stop", name) not in found:
                continue
            # Its sessions are set up before the other examples run, so that they meet them.
            background[name] = []
            for run in range(runs):
                out = open(os.path.join(work, "%s-%d.out" % (name, run)), "w+b")
                proc = subprocess.Popen(
                    ["bash", "-c", command_of(found[("example-until-stop", name)], build, program)],
                    env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                background[name].append((proc, out))
            wait_until = time.monotonic() + EXAMPLE_LIMIT_S
            for proc, out in background[name]:
                while proc.poll() is None and time.monotonic() < wait_until:
                    out.seek(0)
                    if b"staying logged in" in out.read():
                        break
                    time.sleep(0.1)

        for name in examples:
            if ("example", name) not in found:
                continue
            results[name] = run_runs(command_of(found[("example", name)], build, program), env,
                                     runs)
    finally:
        # The manager stops as a service manager stops it; the stand-in relay with it.
        # Every process of run.sh's group (the script, the manager, the relay) is waited for.
        if group_alive(manager.pid):
            os.killpg(manager.pid, signal.SIGTERM)
        stop_by = time.monotonic() + STOP_LIMIT_S
        while group_alive(manager.pid) and time.monotonic() < stop_by:
            manager.poll()
            time.sleep(0.1)
        if group_alive(manager.pid):
            os.killpg(manager.pid, signal.SIGKILL)
            failures.append("the manager did not stop within %d s" % STOP_LIMIT_S)
        manager.wait()
        for name, started_runs in background.items():
            results[name] = []
            for proc, out in started_runs:
                try:
                    status = proc.wait(timeout=EXAMPLE_LIMIT_S)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    status = None
                    out.write(b"\n(still running after the manager stopped)")
                out.seek(0)
                results[name].append((out.read().decode("utf-8", "replace"), status))
        if smtp:
            smtp.stdin.close()
            try:
                smtp.wait(timeout=10)
            except subprocess.TimeoutExpired:
                smtp.kill()
                smtp.wait()

    import difflib
    for name in examples:
        runs_of = results.get(name, [])
        if show and runs_of:
            print("----- %s" % name)
            print("\n".join("    " + l if l else "" for l in
                            runs_of[0][0].replace("\r\n", "\n").rstrip("\n").split("\n")))
        expected = normalised(found[("prints", name)])
        bad = []
        for run, (output, status) in enumerate(runs_of):
            got = normalised(output)
            if expected != got:
                diff = "\n".join(difflib.unified_diff(expected.split("\n"), got.split("\n"),
                                                      "README", "printed", lineterm=""))
                bad.append("run %d prints otherwise than the README shows:\n%s" % (run + 1, diff))
            elif status != 0:
                bad.append("run %d exits with status %s" % (run + 1, status))
        if len(runs_of) != runs:
            bad.append("%d of %d runs made" % (len(runs_of), runs))
        if bad:
            # The first two, and how many.
            failures.append("example %s: %d of %d runs differ\n%s"
                            % (name, len(bad), runs, "\n".join(bad[:2])))
        else:
            print("readme check: %s as shown, %d of %d runs" % (name, runs, runs))
    mailing = [n for n in examples if re.search(r"--request '?\"?45:", found.get(("example", n), ""))]
    if mailing and smtp:
        arrived = mails_in(mail_dir)
        if not any("Subject: Supplier call" in text for text in arrived):
            failures.append("examples %s mail the demo's first reminder, but no such message "
                            "reached the SMTP server (%d messages)" % (", ".join(mailing),
                                                                      len(arrived)))
        else:
            print("readme check: the reminder's mail arrived (%d messages)" % len(arrived))
    shutil.rmtree(work, ignore_errors=True)
    elapsed = time.monotonic() - started
    if failures:
        for text in failures:
            print("readme check: " + text, file=sys.stderr)
        sys.exit(1)
    print("readme check: %d examples, %d runs each, as the README shows them (%.1f s)"
          % (len(examples), runs, elapsed))


if __name__ == "__main__":
    main()
