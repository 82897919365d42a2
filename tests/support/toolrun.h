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
