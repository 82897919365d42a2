// The nightly backup of a large project (a database of about 400 MiB of text, made here in a
// temporary folder) beside a working client: the backup's time, and how long the client's
// requests wait while it runs.
//
// The project's thread is this program's main thread: it holds the database as the server does
// (exclusive locking mode, the write lock taken) and serves the client's requests, each a page
// of 20 rows read through that connection, from its event loop. The client is a thread of its
// own that sends a request every 5 ms and never waits for the answer; a request's wait is the
// time from its sending to the end of its answer, so it counts both its queueing behind
// whatever the thread does and its own work. Figures: p50 and p99 of the waits (ms) with no
// backup, and while the backup runs, their largest, and the backup's time (s); beside them
// sleeper_late_max_ms, the most a thread that only sleeps 5 ms at a time woke late meanwhile (on
// a loaded machine the waits are long for that reason alone).
//
//   BM_BackupOnTheThread   the backup as it was made before: the database's bytes read and
//                          compressed whole in the project's thread (the files read through
//                          LockKeepingFile and qCompress'ed at level 9, as the old packer did),
//                          the requests waiting meanwhile.
//   BM_BackupInSteps       ProjectBackup: the database copied through SQLite a few milliseconds
//                          per turn of the thread's loop, the archive compressed and written by a
//                          worker.
//   BM_StopDuringBackup    how long stop() takes halfway through the copy (writing:0) or while
//                          the worker writes (writing:1); no archive is left under its name.
//   BM_BackupOfManyFiles   ProjectBackup of a folder of many small files (200 000 by default, in
//                          400 folders) beside a database of 1 MiB, the client reading that
//                          database: the walk of the folder and the look at each file's first
//                          bytes are the backup's work too, and the figures say whether the
//                          client waits for them.
//
// ZIDO_BENCH_BACKUP_MIB sets the database's size (default 400), ZIDO_BENCH_BACKUP_FILES the
// number of files of BM_BackupOfManyFiles (default 200000).

#include "services/lockkeepingfile.h"
#include "services/projectbackup.h"
#include "services/zidozip.h"
#include "sqlitecipher/codec.h"

#include "bench/largebackupproject.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Project : LargeBackupProject
{
    // One client request: a page of 20 rows.
    void servePage(int first)
    {
        sqlite3_stmt *select = nullptr;
        sqlite3_prepare_v2(db, "SELECT n, length(v) FROM t WHERE n >= ? ORDER BY n LIMIT 20", -1,
                           &select, nullptr);
        sqlite3_bind_int(select, 1, first);
        while (sqlite3_step(select) == SQLITE_ROW) {
        }
        sqlite3_finalize(select);
    }
};

Project *project = nullptr;

// Requests sent every 5 ms from a thread of their own to the main thread, and their waits.
class Client
{
public:
    explicit Client(QObject *server)
        : server(server)
    {}

    void start()
    {
        running = true;
        sender = std::thread([this] {
            std::mt19937 random(7);
            auto next = SteadyClock::now();
            while (running) {
                const auto sent = SteadyClock::now();
                const int first = 1 + int(random() % quint32(std::max(1, project->rows - 20)));
                QMetaObject::invokeMethod(
                    server,
                    [this, sent, first] {
                        project->servePage(first);
                        const double ms =
                            std::chrono::duration<double, std::milli>(SteadyClock::now() - sent)
                                .count();
                        (recording ? during : idle).push_back(ms);
                    },
                    Qt::QueuedConnection);
                ++sentCount;
                next += std::chrono::milliseconds(5);
                std::this_thread::sleep_until(next);
            }
        });
    }

    void stop()
    {
        running = false;
        if (sender.joinable())
            sender.join();
        // The answers still queued are served.
        QElapsedTimer drain;
        drain.start();
        while (answered() < sentCount && drain.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    std::size_t answered() const { return idle.size() + during.size(); }

    QObject *server;
    std::thread sender;
    std::atomic<bool> running{false};
    std::atomic<std::size_t> sentCount{0};
    bool recording = false;
    std::vector<double> idle;
    std::vector<double> during;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// Serves the loop for ms milliseconds.
void serveFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The old packer's loop, in the calling thread: every file read whole and compressed at once.
bool packOnTheThread(const QString &folder, const QString &archivePath)
{
    zidoZip zip;
    if (!zip.collect(folder))
        return false;
    QSaveFile out(archivePath);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write("Zido500");
    out.write(zidoZip::encodeInt(3) + "Big");
    for (const QString &path : qAsConst(zip.files)) {
        QByteArray content;
        QString why;
        if (!LockKeepingFile::readAll(zip.diskPath(path), zidoZip::maxFileSize, &content, &why))
            return false;
        const QByteArray data = qCompress(content, 9);
        content.clear();
        out.write(zidoZip::encodeInt(path.toUtf8().size()) + path.toUtf8());
        out.write(zidoZip::encodeInt(data.size()));
        out.write(data);
    }
    return out.commit();
}

void report(benchmark::State &state, const Client &client, double backupSeconds)
{
    state.counters["backup_s"] = backupSeconds;
    state.counters["idle_p50_ms"] = percentile(client.idle, 0.50);
    state.counters["idle_p99_ms"] = percentile(client.idle, 0.99);
    state.counters["idle_max_ms"] = percentile(client.idle, 1.0);
    state.counters["during_p50_ms"] = percentile(client.during, 0.50);
    state.counters["during_p99_ms"] = percentile(client.during, 0.99);
    state.counters["during_max_ms"] = percentile(client.during, 1.0);
    state.counters["requests_during"] = double(client.during.size());
    state.counters["db_MiB"] = double(QFileInfo(project->database()).size()) / 1048576.0;
    state.counters["archive_MiB"] = double(QFileInfo(project->archive()).size()) / 1048576.0;
}

void runBackup(benchmark::State &state, bool inSteps)
{
    if (!project) {
        state.SkipWithError("no project");
        return;
    }
    QObject server;
    double gapCopying = 0;
    double gapWriting = 0;
    double gapListing = 0;
    double startMs = 0;
    for (auto _ : state) {
        QFile::remove(project->archive());
        Client client(&server);
        client.start();
        serveFor(1000); // the waits with no backup
        client.recording = true;
        // A thread that only sleeps 5 ms at a time: how late the machine wakes a thread that
        // waits on nothing, beside the client's waits (a loaded machine makes both long).
        std::atomic<bool> sleeping{true};
        double lateMs = 0;
        std::thread sleeper([&sleeping, &lateMs] {
            while (sleeping) {
                const auto before = SteadyClock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const double ms =
                    std::chrono::duration<double, std::milli>(SteadyClock::now() - before).count();
                lateMs = std::max(lateMs, ms - 5);
            }
        });
        QElapsedTimer took;
        took.start();
        bool ok = false;
        if (inSteps) {
            ProjectBackup backup;
            bool ended = false;
            QObject::connect(&backup, &ProjectBackup::finished, [&](bool written) {
                ok = written;
                ended = true;
            });
            const auto asked = SteadyClock::now();
            const bool started =
                backup.start(project->folder(), project->archive(), QStringLiteral("Big"),
                             {{QStringLiteral("Zodi6_0.kdb"), project->db}});
            startMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count();
            if (started) {
                // The longest the loop was away, while copying and while the worker wrote.
                auto last = SteadyClock::now();
                while (!ended) {
                    const ProjectBackup::State was = backup.state();
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                    const auto now = SteadyClock::now();
                    const double ms = std::chrono::duration<double, std::milli>(now - last).count();
                    double &longest = was == ProjectBackup::State::Listing   ? gapListing
                                      : was == ProjectBackup::State::Copying ? gapCopying
                                                                             : gapWriting;
                    longest = std::max(longest, ms);
                    last = now;
                }
            }
        } else {
            ok = packOnTheThread(project->folder(), project->archive());
        }
        const double seconds = double(took.elapsed()) / 1000.0;
        sleeping = false;
        sleeper.join();
        state.counters["sleeper_late_max_ms"] = lateMs;
        // The requests that waited behind the backup are answered, then counted with it.
        QCoreApplication::processEvents();
        serveFor(20);
        client.recording = false;
        client.stop();
        if (!ok) {
            state.SkipWithError("the backup failed");
            return;
        }
        state.SetIterationTime(seconds);
        report(state, client, seconds);
        if (inSteps) {
            state.counters["loop_gap_listing_ms"] = gapListing;
            state.counters["loop_gap_copying_ms"] = gapCopying;
            state.counters["loop_gap_writing_ms"] = gapWriting;
            // How long start() held the thread.
            state.counters["start_ms"] = startMs;
        }
    }
}

void BM_BackupOnTheThread(benchmark::State &state)
{
    runBackup(state, false);
}
BENCHMARK(BM_BackupOnTheThread)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BackupInSteps(benchmark::State &state)
{
    runBackup(state, true);
}
BENCHMARK(BM_BackupInSteps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A stop while the backup runs (as the server stops): how long stop() takes, while copying and
// while the worker writes; the archive is then left unwritten.
void BM_StopDuringBackup(benchmark::State &state)
{
    const bool writing = state.range(0) != 0;
    for (auto _ : state) {
        QFile::remove(project->archive());
        ProjectBackup backup;
        if (!backup.start(project->folder(), project->archive(), QStringLiteral("Big"),
                          {{QStringLiteral("Zodi6_0.kdb"), project->db}})) {
            state.SkipWithError("the backup did not start");
            return;
        }
        // Halfway through the copy, or two seconds into the writing.
        QElapsedTimer waited;
        waited.start();
        while ((backup.state() == ProjectBackup::State::Listing ||
                backup.state() == ProjectBackup::State::Copying) &&
               (writing || waited.elapsed() < 3000))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (writing)
            serveFor(2000);
        const auto t0 = SteadyClock::now();
        backup.stop();
        const double ms =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
        state.SetIterationTime(ms / 1000.0);
        state.counters["stop_ms"] = ms;
        if (QFileInfo::exists(project->archive()))
            state.SkipWithError("an archive was left under its name");
    }
}
BENCHMARK(BM_StopDuringBackup)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("writing")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A folder of many small files beside a small database, which the client reads.
struct ManyFiles : Project
{
    bool make(int files)
    {
        if (!LargeBackupProject::make(1))
            return false;
        const int perFolder = 500;
        const QByteArray line("a line of a small file of the project, some sixty bytes long\n");
        for (int n = 0; n < files; ++n) {
            const QString sub = QDir(folder()).filePath(
                QStringLiteral("files/d%1").arg(n / perFolder, 4, 10, QLatin1Char('0')));
            if (n % perFolder == 0 && !QDir().mkpath(sub))
                return false;
            QFile file(QDir(sub).filePath(QStringLiteral("f%1.txt").arg(n)));
            if (!file.open(QIODevice::WriteOnly) || file.write(line.repeated(1 + n % 4)) <= 0)
                return false;
        }
        return true;
    }
};

void BM_BackupOfManyFiles(benchmark::State &state)
{
    const int files = qEnvironmentVariableIsSet("ZIDO_BENCH_BACKUP_FILES")
                          ? std::max(1, qEnvironmentVariableIntValue("ZIDO_BENCH_BACKUP_FILES"))
                          : 200000;
    ManyFiles many;
    if (!many.make(files)) {
        state.SkipWithError("the folder could not be made");
        return;
    }
    Project *large = project;
    project = &many;
    runBackup(state, true);
    project = large;
    state.counters["files"] = files;
}
BENCHMARK(BM_BackupOfManyFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
        std::fprintf(stderr, "bench_backup: the project could not be made\n");
        return 1;
    }
    project = &made;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    project = nullptr;
    return 0;
}
