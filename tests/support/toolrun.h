#pragma once

// The build's command-line programs (bin/...) run to their end as a user runs them, and the
// small file reads and writes their tests compare. Header-only.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryFile>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace ToolRun {

// A program of this build's bin/.
inline QString builtProgram(const QString &name)
{
    return QDir(qEnvironmentVariable("ZIDO_BINARY_DIR")).filePath(QStringLiteral("bin/") + name);
}

// Runs the program to its end (standard output and error together in *output); its exit
// status, or -1 when it crashed or was still running after timeoutMs (it is then killed).
inline int run(const QString &program, const QStringList &arguments, QByteArray *output,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 300000)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setProcessEnvironment(env);
    child.start(program, arguments);
    const bool ended = child.waitForFinished(timeoutMs);
    *output = child.readAll();
    if (!ended) {
        child.kill();
        child.waitForFinished();
        return -1;
    }
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

// Runs the program to its end as run() does, measuring it alone: *maxResidentKiB receives the
// peak resident memory of that process (its own getrusage figures, taken by wait4). The
// exit status, or -1 when it did not exit normally.
inline int runMeasured(const QString &program, const QStringList &arguments, QByteArray *output,
                       long *maxResidentKiB)
{
    *maxResidentKiB = -1;
    QTemporaryFile out;
    if (!out.open())
        return -1;
    const QByteArray path = QFile::encodeName(program);
    QList<QByteArray> args{path};
    for (const QString &argument : arguments)
        args << argument.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &argument : args)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.handle(), 1);
    posix_spawn_file_actions_adddup2(&actions, out.handle(), 2);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, path.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    struct rusage usage = {};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return -1;
    *maxResidentKiB = usage.ru_maxrss;
    out.seek(0);
    *output = out.readAll();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file's bytes, or "<missing>" when it cannot be read.
inline QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Writes the file whole (its folder made when missing); false when that fails.
inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

} // namespace ToolRun
