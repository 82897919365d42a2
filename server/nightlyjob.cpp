#include "server/nightlyjob.h"

#include "core/clock.h"
#include "core/logger.h"
#include "core/projectsettings.h"
#include "core/settingsedit.h"
#include "core/settingswriter.h"
#include "core/systemerror.h"
#include "core/translator.h"
#include "model/omcomputedfields.h"
#include "model/omobject.h"
#include "server/recalculation.h"
#include "services/projectbackup.h"
#include "services/zidozip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <cerrno>
#include <sys/stat.h>

namespace {

const QString stampKey = QStringLiteral("Properties/td");
const QString stampFormat = QStringLiteral("yyyyMMdd");
const QString todayToken = QStringLiteral("~today");

bool isFolder(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder and each missing one above it. 0 when the folder is there, else the system's
// reason for the first that cannot be made (*at), ENOTDIR where something other than a folder
// stands in its place.
int makeFolders(const QString &folder, QString *at)
{
    const QStringList parts =
        QDir::cleanPath(QDir(folder).absolutePath()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString &part : parts) {
        path += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(path);
        if (::mkdir(native.constData(), 0777) == 0)
            continue;
        const int code = errno;
        if (isFolder(native))
            continue;
        *at = path;
        return code == EEXIST ? ENOTDIR : code;
    }
    return 0;
}

} // namespace

NightlyJob::NightlyJob(Host host, Recalculation &recalculation)
    : host(std::move(host))
    , recalc(recalculation)
{}

NightlyJob::~NightlyJob()
{
    stopBackup();
}

bool NightlyJob::backupRunning() const
{
    return backup && backup->running();
}

bool NightlyJob::backupPending() const
{
    return backupRunning() || followUp || stampPending();
}

void NightlyJob::record(BackupOutcome::State state, const QString &archive, const QString &why)
{
    outcome = BackupOutcome{state, archive, why};
}

void NightlyJob::stopBackup()
{
    // A stamp being written is completed (never cut), its backup not started.
    finishStamp(false);
    if (!backupRunning())
        return;
    const QString cut = backup->archivePath();
    backup->stop();
    record(BackupOutcome::State::Stopped, cut);
    // Whatever the "log" setting, and in the Monitor: the day lacks its archive until a start
    // of the same day makes it (the archive is named by the date its backup began, and a later
    // day's start makes that day's archive only).
    const QString shown = QDir::toNativeSeparators(cut);
    const QString line =
        cut == backupPath()
            ? Translator::tr(QStringLiteral("Auto backup stopped before its archive %1 was "
                                            "written; the project's next start today makes it, "
                                            "a start on a later day makes that day's archive "
                                            "only"))
                  .arg(shown)
            : Translator::tr(QStringLiteral("Auto backup stopped before its archive %1 was "
                                            "written; its day keeps no archive, a start makes "
                                            "the archive of its own day only"))
                  .arg(shown);
    Logger::write(host.projectName(), line);
    host.monitor(line);
}

QString NightlyJob::settingsPath() const
{
    return ProjectSettings::fileName(QDir(host.projectsRoot()).filePath(host.projectName()));
}

QString NightlyJob::backupPath() const
{
    QDir root(host.projectsRoot());
    const QString backup = QDir::cleanPath(root.absoluteFilePath(QStringLiteral("../Backup")));
    return QDir(backup).filePath(
        QStringLiteral("%1_%2.zbase")
            .arg(host.projectName(), Clock::today().toString(QStringLiteral("yyyy-MM-dd"))));
}

bool NightlyJob::needsDailyRecalc(const omObject *object)
{
    if (!object)
        return false;
    for (const omField *field : object->fields) {
        if (const auto *period = dynamic_cast<const omPeriodField *>(field)) {
            if (field->t == 25 && (period->df1 == todayToken || period->df2 == todayToken))
                return true;
        } else if (const auto *calc = dynamic_cast<const omCalcField *>(field)) {
            if (field->t == 24 && calc->fla.contains(todayToken))
                return true;
        }
    }
    return false;
}

QString NightlyJob::projectFolder() const
{
    return QDir(host.projectsRoot()).filePath(host.projectName());
}

bool NightlyJob::archiveEnabled() const
{
    if (host.projectsRoot().isEmpty() || !QDir(projectFolder()).exists())
        return false;
    const QSettings ini(settingsPath(), QSettings::IniFormat);
    return ini.value(QStringLiteral("Properties/AutoArchive")).toInt() != 0;
}

bool NightlyJob::backupDue() const
{
    return archiveEnabled() && !backupRunning() && !QFileInfo::exists(backupPath());
}

QRegularExpression NightlyJob::archiveSeries() const
{
    return QRegularExpression(QStringLiteral("^%1_[0-9]{4}-[0-9]{2}-[0-9]{2}\\.zbase$")
                                  .arg(QRegularExpression::escape(host.projectName())));
}

void NightlyJob::finishEarlierBackup()
{
    // A backup of an earlier date still running when the date changed ends first, in this
    // thread, so that its date keeps its archive and today's can start.
    if (!backupRunning() || backup->archivePath() == backupPath())
        return;
    host.log(QStringLiteral("autoBackup: finishing %1").arg(backup->archivePath()));
    backup->finishNow();
}

void NightlyJob::keepMissingSettingsCopy()
{
    // Today's archive without its settings copy beside it (its copy failed, or the run that
    // wrote it was cut before the copy): the copy is made now.
    const QString target = backupPath();
    if (!QFileInfo::exists(target) || QFileInfo::exists(zidoZip::settingsCopyPath(target)) ||
        backupRunning())
        return;
    QString why;
    if (zidoZip::keepSettingsCopy(settingsPath(), target, &why))
        host.log(QStringLiteral("autoBackup: the settings copy %1 written beside the archive")
                     .arg(QDir::toNativeSeparators(zidoZip::settingsCopyPath(target))));
    else
        Logger::failure(host.projectName(),
                        Translator::tr(QStringLiteral("Auto backup: the settings copy is not "
                                                      "kept: %1"))
                            .arg(why));
}

bool NightlyJob::autoBackup()
{
    host.log(QStringLiteral("autoBackup"));
    if (!archiveEnabled()) {
        record(BackupOutcome::State::NotDue, QString());
        return true;
    }
    finishEarlierBackup();
    if (backupRunning())
        return true; // its record stands
    const QDir project(projectFolder());
    const QString target = backupPath();
    const QString folder = QFileInfo(target).absolutePath();
    QString at;
    if (const int code = makeFolders(folder, &at)) {
        const QString shown = QDir::toNativeSeparators(folder);
        const QString why =
            QDir::cleanPath(at) == QDir::cleanPath(QDir(folder).absolutePath())
                ? Translator::tr(QStringLiteral("Cannot make the backup folder %1: %2"))
                      .arg(shown, SystemError::text(code))
                : Translator::tr(QStringLiteral("Cannot make the backup folder %1: cannot make "
                                                "the folder %2: %3"))
                      .arg(shown, QDir::toNativeSeparators(at), SystemError::text(code));
        record(BackupOutcome::State::Failed, target, why);
        backupFailed(why);
        return false;
    }
    if (QFileInfo::exists(target)) {
        record(BackupOutcome::State::NotDue, target);
        keepMissingSettingsCopy();
        return true; // one backup per project and day
    }
    if (!backup) {
        backup = std::make_unique<ProjectBackup>();
        QObject::connect(backup.get(), &ProjectBackup::finished, backup.get(),
                         [this](bool written) { backupEnded(written, backup->archivePath()); });
    }
    backup->setSettingsFile(settingsPath());
    backup->setSeries(archiveSeries());
    const QHash<QString, sqlite3 *> served =
        host.servedDatabases ? host.servedDatabases() : QHash<QString, sqlite3 *>();
    if (!backup->start(project.absolutePath(), target, host.projectName(), served)) {
        record(BackupOutcome::State::Failed, target, backup->errorString());
        tellWarnings();
        backupFailed(backup->errorString());
        return false;
    }
    record(BackupOutcome::State::Running, target);
    return true;
}

void NightlyJob::tellWarnings()
{
    // Whatever the "log" setting, and in the Monitor: a file packed otherwise than the others,
    // or left out, is the user's to know.
    for (const QString &warning : backup->warnings()) {
        const QString line = Translator::tr(QStringLiteral("Auto backup: %1")).arg(warning);
        Logger::write(host.projectName(), line);
        host.monitor(line);
    }
}

void NightlyJob::backupEnded(bool written, const QString &target)
{
    record(written ? BackupOutcome::State::Written : BackupOutcome::State::Failed, target,
           written ? QString() : backup->errorString());
    tellWarnings();
    if (!written) {
        backupFailed(backup->errorString());
    } else {
        // Whatever the "log" setting: the text log tells which archive the day has.
        Logger::write(
            host.projectName(),
            Translator::tr(QStringLiteral("Auto backup written: %1, %2 bytes"))
                .arg(QDir::toNativeSeparators(target), QString::number(QFileInfo(target).size())));
        // What it lacks is recorded beside it, where the archive tool finds it.
        const int lacking = backup->archiveNotes().size();
        if (lacking > 0) {
            const QString line =
                Translator::tr(QStringLiteral("Auto backup: the archive %1 lacks %2 files of the "
                                              "project folder or holds them only in part or as "
                                              "their bytes, as recorded in %3"))
                    .arg(QDir::toNativeSeparators(target), QString::number(lacking),
                         QDir::toNativeSeparators(zidoZip::notesPath(target)));
            Logger::write(host.projectName(), line);
            host.monitor(line);
        }
        // The settings file, which the archive leaves out, was copied beside it before the
        // archive took its name: restore takes it. A copy that failed is a failure the user
        // learns of; the backup stands, and the next run makes the copy.
        if (!backup->settingsFailure().isEmpty())
            Logger::failure(host.projectName(),
                            Translator::tr(QStringLiteral("Auto backup: the settings copy is not "
                                                          "kept: %1"))
                                .arg(backup->settingsFailure()));
    }
    // A backup of an earlier date that ended after the date changed is followed by today's.
    if (target != backupPath()) {
        followUp = true;
        QMetaObject::invokeMethod(
            backup.get(),
            [this] {
                followUp = false;
                // A stamp being written starts the day's backup itself when it ends.
                if (stampPending() || !backupDue())
                    return; // the record of the one that ended stands
                host.monitor(Translator::tr(QStringLiteral("Auto backup")));
                host.log(QStringLiteral("autoBackup after the backup of an earlier date"));
                autoBackup();
            },
            Qt::QueuedConnection);
    }
}

void NightlyJob::backupFailed(const QString &why)
{
    const QString text = Translator::tr(QStringLiteral("Auto backup failed: %1")).arg(why);
    // Whatever the "log" setting, and on standard error.
    Logger::failure(host.projectName(), text);
    host.monitor(text);
}

void NightlyJob::writeStamp(const QString &today, std::function<void()> then)
{
    if (!stampWriter) {
        stampWriter = std::make_unique<SettingsWriter>();
        QObject::connect(stampWriter.get(), &SettingsWriter::written, stampWriter.get(),
                         [this](const QString &path) { stampEdited(path, true, QString()); });
        QObject::connect(
            stampWriter.get(), &SettingsWriter::failed, stampWriter.get(),
            [this](const QString &path, const QString &why) { stampEdited(path, false, why); });
    }
    stampThen = std::move(then);
    stampFile = settingsPath();
    stampDate = today;
    host.log(QStringLiteral("td %1 being written").arg(today));
    stampWriter->write(stampFile, {{stampKey, today}});
}

void NightlyJob::stampEdited(const QString &path, bool written, const QString &why)
{
    // The writer writes the stamp alone, one at a time; anything else is no end of it.
    if (stampFile.isEmpty() || path != stampFile)
        return;
    stampFile.clear();
    stampEnded(stampDate, written, why);
}

void NightlyJob::stampEnded(const QString &today, bool written, const QString &why)
{
    stampError = written ? QString() : why;
    if (written) {
        host.log(QStringLiteral("td %1 written").arg(today));
        stampTold.clear();
    } else if (why != stampTold) {
        // Once for each cause: a stamp tried again at later runs of the day that fails for the
        // same reason is told at its first failure only.
        stampTold = why;
        const QString text =
            Translator::tr(QStringLiteral("The day's recalculation ran, but its date (td) is not "
                                          "saved: %1. Until it is, every start of the project "
                                          "today recalculates again: free space on the file's "
                                          "disk or let the manager write the file."))
                .arg(why);
        // Whatever the "log" setting, and on standard error.
        Logger::failure(host.projectName(), text);
        host.monitor(text);
    } else {
        host.log(QStringLiteral("td could not be written"));
    }
    const std::function<void()> then = std::move(stampThen);
    stampThen = nullptr;
    if (then)
        then();
}

void NightlyJob::finishStamp(bool proceed)
{
    if (!stampPending())
        return;
    if (!proceed)
        stampThen = nullptr;
    // Waits for the edit within its own bounds, then its end is delivered here (stampEdited).
    stampWriter->finish();
}

bool NightlyJob::stampPending() const
{
    return !stampFile.isEmpty();
}

void NightlyJob::backupOnly()
{
    // Today's job ran; a backup it could not write (or that a stop cut) is tried again, alone,
    // and says so.
    if (backupDue()) {
        host.monitor(Translator::tr(QStringLiteral("Auto backup")));
        host.log(QStringLiteral("td is today: autoBackup only"));
        autoBackup();
    } else if (!backupRunning()) {
        // Off, or today's archive there; a running backup keeps its record.
        const bool enabled = archiveEnabled();
        record(BackupOutcome::State::NotDue, enabled ? backupPath() : QString());
        if (enabled)
            keepMissingSettingsCopy();
    }
}

void NightlyJob::run()
{
    if (host.projectsRoot().isEmpty())
        return; // no projects folder, so no project folder and no properties file
    // The stamp of an earlier run still being written ends first, followed by what was to
    // follow it.
    finishStamp(true);
    finishEarlierBackup();
    const QString today = Clock::today().toString(stampFormat);
    {
        const QSettings ini(settingsPath(), QSettings::IniFormat);
        const QString stamp = ini.value(stampKey).toString();
        if (QDate::fromString(stamp, stampFormat) == Clock::today()) {
            backupOnly();
            return;
        }
    }
    if (recalculated == today) {
        // Recalculated today by this server, its stamp not saved: the stamp is tried again,
        // the recalculation is not.
        host.log(QStringLiteral("td not saved, the recalculation of today ran: td again"));
        writeStamp(today, [this] { backupOnly(); });
        return;
    }
    const qint64 started = Clock::elapsed();
    host.log(QStringLiteral("td recalc"));
    // The line names what runs: the backup only when one is due today.
    host.monitor(backupDue() ? Translator::tr(QStringLiteral("Auto backup, recalc"))
                             : Translator::tr(QStringLiteral("Recalc")));

    recalc.clearErrors();
    const QList<omObject *> objects = host.objects();
    for (const omObject *object : objects) {
        if (!needsDailyRecalc(object))
            continue;
        if (!recalc.prepareRecalc(object->id)) {
            host.monitor(Translator::tr(QStringLiteral("Database update failed.")));
            host.log(QStringLiteral("prepareRecalc failed for %1").arg(object->id));
            autoBackup();
            return;
        }
        if (!recalc.recordList().isEmpty() && !recalc.doRecalcObj(object->id))
            host.monitor(Translator::tr(QStringLiteral("Recalc failed for object %1"))
                             .arg(object->fullName()));
    }

    recalculated = today;
    // The backup only once the stamp is written (off this thread: the edit may wait for other
    // programs' edits of the file and for the disk, never on this thread): the backup's list
    // of the folder's files is taken once nothing of this run writes beside them.
    writeStamp(today, [this] { autoBackup(); });

    if (!recalc.errors().isEmpty()) {
        QStringList distinct;
        for (const QString &text : recalc.errors())
            if (!distinct.contains(text))
                distinct << text;
        for (const QString &text : qAsConst(distinct))
            host.monitor(text);
        host.log(distinct.join(QLatin1Char('\n')));
    }
    host.log(QStringLiteral("td recalc finished, time %1").arg(Clock::elapsed() - started));
}
