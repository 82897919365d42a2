#pragma once

// The large demo project of the benchmarks: make_demo_project (built next to the benchmark)
// writes it into Project/Large of a temporary program folder, which Paths then points at.

#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace LargeDemo {

constexpr int orders = 100000;

// The source tree (for the demo's fixtures): ZIDO_SOURCE_DIR, else the one the build came from.
inline QString sourceDir()
{
    return qEnvironmentVariable("ZIDO_SOURCE_DIR", QStringLiteral(ZIDO_BENCH_SOURCE_DIR));
}

inline QString folder(const QTemporaryDir &programDir)
{
    return programDir.filePath(QStringLiteral("Project/Large"));
}

// Makes the project in programDir; false when the tool failed or took longer than timeoutMs.
inline bool make(const QTemporaryDir &programDir, int timeoutMs)
{
    Paths::setProgramDir(programDir.path());
    QProcess p;
    p.start(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("make_demo_project")),
        {QStringLiteral("--fixtures"), sourceDir() + QStringLiteral("/tools/demo"),
         QStringLiteral("--out"), folder(programDir), QStringLiteral("--orders"),
         QString::number(orders)});
    return p.waitForFinished(timeoutMs) && p.exitCode() == 0;
}

} // namespace LargeDemo
