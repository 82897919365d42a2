#pragma once

// The build's stand-in client program (bin/Zodi6_0.exe) run as a child process, as a user runs
// it. Header-only, like the other fixtures that spin the event loop.

#include "tests/support/dtlstestclient.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace StandInProgram {

// The program of this build; empty when it is not built.
inline QString path()
{
    const QString program =
        QDir(qEnvironmentVariable("ZIDO_BINARY_DIR")).filePath(QStringLiteral("bin/Zodi6_0.exe"));
    return QFileInfo(program).isExecutable() ? program : QString();
}

// Starts it with the arguments, the password in ZIDO_TEST_PASSWORD (pass "--password-env
// ZIDO_TEST_PASSWORD") and the extra environment variables.
inline void start(QProcess &child, const QString &password, const QStringList &arguments,
                  const QList<QPair<QString, QString>> &environment = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZIDO_TEST_PASSWORD"), password);
    for (const auto &variable : environment)
        env.insert(variable.first, variable.second);
    child.setProcessEnvironment(env);
    child.start(path(), arguments);
}

// Adds its standard output to `output` until the text appears or the program ends; whether the
// text appeared.
inline bool readUntil(QProcess &child, QByteArray &output, const QByteArray &text, int ms = 20000)
{
    DtlsTestClient::waitFor(
        [&] {
            output += child.readAllStandardOutput();
            return output.contains(text) || child.state() == QProcess::NotRunning;
        },
        ms);
    output += child.readAllStandardOutput();
    return output.contains(text);
}

// Waits for the program's end and adds the rest of its output; whether it ended in time.
inline bool finish(QProcess &child, QByteArray &output, int ms = 10000)
{
    const bool ended =
        DtlsTestClient::waitFor([&] { return child.state() == QProcess::NotRunning; }, ms);
    output += child.readAllStandardOutput();
    return ended;
}

} // namespace StandInProgram
