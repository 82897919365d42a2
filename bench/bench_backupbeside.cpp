// The nightly backup of a large project (a database of about 400 MiB of text, held as the
// server holds it) while others write in its folder, against the same backup of a still folder:
// the job's time, and that time over the time to read the folder's files once.
//
//   BM_BackupOfAStillFolder   nothing else writes in the folder.
//   BM_BackupBesideAWriter    another program (a child process) commits a row to its own
//                             database in the folder (docs/books.sqlite, about 16 MiB) every
//                             5 ms for the whole job; also the copy's restarts and steps, how
//                             long the one-step copy held its read lock, and the writer's
//                             commits during the job and its pace alone, a second before.
//   BM_BackupBesideAGrowingLog  a thread appends a line every millisecond to a log of the
//                             folder (_resource/app.log, 30 MiB to begin with).
// Each reports job_s (start to finished, the project's loop serving meanwhile), read_once_s
// (every file of the folder read once, just before), job_over_read (their ratio), and written
// (1 when the archive was written).
//
// ZIDO_BENCH_BACKUP_MIB sets the project database's size (default 400).

#include "services/projectbackup.h"
#include "services/zidozip.h"
#include "sqlitecipher/codec.h"
#include "tests/support/busywriter.h"

#include "bench/largebackupproject.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace {

// The large project, with the folders the other programs write in.
struct Project : LargeBackupProject
{
    bool make(int mebibytes)
    {
        return LargeBackupProject::make(mebibytes) &&
               QDir().mkpath(QDir(folder()).filePath(QStringLiteral("docs"))) &&
               QDir().mkpath(QDir(folder()).filePath(QStringLiteral("_resource")));
    }
};

Project *project = nullptr;

// Every file of the folder read once, in pieces; seconds.
double readOnce()
{
    QElapsedTimer took;
    took.start();
    QByteArray piece(1 << 20, '\0');
    QDirIterator it(project->folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            while (file.read(piece.data(), piece.size()) > 0) {
            }
    }
    return double(took.nsecsElapsed()) / 1e9;
}

// One backup while the loop serves; job seconds, and whether it was written.
double runJob(ProjectBackup &backup, bool *written)
{
    QFile::remove(project->archive());
    *written = false;
    bool ended = false;
    QObject::connect(&backup, &ProjectBackup::finished, [&](bool ok) {
        *written = ok;
        ended = true;
    });
    QElapsedTimer took;
    took.start();
    if (!backup.start(project->folder(), project->archive(), QStringLiteral("Big"),
                      {{QStringLiteral("Zodi6_0.kdb"), project->db}}))
        return double(took.nsecsElapsed()) / 1e9;
    while (!ended)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return double(took.nsecsElapsed()) / 1e9;
}

void report(benchmark::State &state, const ProjectBackup &backup, double job, double once,
            bool written)
{
    state.SetIterationTime(job);
    state.counters["job_s"] = job;
    state.counters["read_once_s"] = once;
    state.counters["job_over_read"] = once > 0 ? job / once : 0;
    state.counters["written"] = written ? 1 : 0;
    state.counters["restarts"] = backup.copyRestartCount();
    state.counters["steps"] = backup.copyStepCount();
    state.counters["warnings"] = double(backup.warnings().size());
    if (!written)
        std::fprintf(stderr, "backup failed: %s\n", qPrintable(backup.errorString()));
    for (const QString &line : backup.warnings())
        std::fprintf(stderr, "warning: %s\n", qPrintable(line));
}

void BM_BackupOfAStillFolder(benchmark::State &state)
{
    for (auto _ : state) {
        const double once = readOnce();
        ProjectBackup backup;
        bool written = false;
        const double job = runJob(backup, &written);
        report(state, backup, job, once, written);
    }
}
BENCHMARK(BM_BackupOfAStillFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BackupBesideAWriter(benchmark::State &state)
{
    const QString books = QDir(project->folder()).filePath(QStringLiteral("docs/books.sqlite"));
    for (auto _ : state) {
        QFile::remove(books);
        QFile::remove(books + QStringLiteral("-journal"));
        BusyWriter writer;
        // About 16 MiB, then a commit every 5 ms.
        if (!writer.start(books, QStringLiteral("delete"), 4000, 4000, 5)) {
            state.SkipWithError("the writer did not start");
            return;
        }
        // The writer's pace with no backup, for a second.
        const qint64 start = writer.committed();
        QElapsedTimer alone;
        alone.start();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double alonePerSecond =
            double(writer.committed() - start) * 1e9 / double(alone.nsecsElapsed());
        const double once = readOnce();
        const qint64 before = writer.committed();
        ProjectBackup backup;
        bool written = false;
        const double job = runJob(backup, &written);
        const qint64 during = writer.committed() - before;
        const bool alive = writer.running();
        writer.stop();
        report(state, backup, job, once, written);
        state.counters["writer_commits_during"] = double(during);
        state.counters["writer_commits_per_s"] = job > 0 ? double(during) / job : 0;
        state.counters["writer_alone_per_s"] = alonePerSecond;
        state.counters["writer_failed"] = alive ? 0 : 1;
        const QRegularExpression held(QStringLiteral("held ([0-9]+) ms"));
        for (const QString &line : backup.warnings()) {
            const QRegularExpressionMatch match = held.match(line);
            if (match.hasMatch())
                state.counters["held_ms"] = match.captured(1).toDouble();
        }
    }
    QFile::remove(books);
    QFile::remove(books + QStringLiteral("-journal"));
}
BENCHMARK(BM_BackupBesideAWriter)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BackupBesideAGrowingLog(benchmark::State &state)
{
    const QString log = QDir(project->folder()).filePath(QStringLiteral("_resource/app.log"));
    for (auto _ : state) {
        {
            QFile file(log);
            if (!file.open(QIODevice::WriteOnly) ||
                !file.write(QByteArray(30 * 1024 * 1024, 'l'))) {
                state.SkipWithError("the log could not be made");
                return;
            }
        }
        std::atomic<bool> running{true};
        std::thread appender([&] {
            QFile file(log);
            if (!file.open(QIODevice::Append))
                return;
            const QByteArray line("2026-12-17 20:00:00 a line of the user's program\n");
            while (running) {
                file.write(line);
                file.flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const double once = readOnce();
        ProjectBackup backup;
        bool written = false;
        const double job = runJob(backup, &written);
        running = false;
        appender.join();
        report(state, backup, job, once, written);
    }
    QFile::remove(log);
}
BENCHMARK(BM_BackupBesideAGrowingLog)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    codecRegisterVfs();
    benchmark::Initialize(&argc, argv);
    const int mebibytes = qEnvironmentVariableIsSet("ZIDO_BENCH_BACKUP_MIB")
                              ? qEnvironmentVariableIntValue("ZIDO_BENCH_BACKUP_MIB")
                              : 400;
    Project made;
    if (!made.make(std::max(1, mebibytes))) {
        std::fprintf(stderr, "bench_backupbeside: the project could not be made\n");
        return 1;
    }
    project = &made;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    project = nullptr;
    return 0;
}
