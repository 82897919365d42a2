/*
 * Finds the template folder of a form or object and lists the templates in it and its direct
 * sub-folders. The constructor settles the owner's name and the path once; the path stays empty
 * when there is no project folder or the name is not a plain component, and then exists is false
 * and entries is empty. The disk is read anew at each call.
 */
#include "requests/templatefolder.h"

#include "core/constants.h"
#include "forms/omform.h"
#include "model/omobject.h"
#include "requests/requesthost.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

namespace {

// One pause serves the whole process; built on the first call, it is ready whatever the order of
// static initialisation.
std::function<void(int)> &pauseFunction()
{
    static std::function<void(int)> function = [](int ms) {
        if (ms > 0)
            QThread::msleep(ulong(ms));
    };
    return function;
}

QFileInfoList templatesIn(const QDir &dir)
{
    return dir.entryInfoList(Util::officeTemplateMasks(), QDir::Files,
                             QDir::Name | QDir::IgnoreCase);
}

} // namespace

TemplateFolder::TemplateFolder(const RequestHost *host, int ownerId)
{
    if (const omForm *form = host->formById(ownerId))
        owner = form->fullName();
    else if (const omObject *object = host->objectById(ownerId))
        owner = object->fullName();
    const QString project = host->projectFolder();
    // QDir::filePath returns an absolute name unchanged, so the name is checked before it is
    // joined.
    if (!project.isEmpty() && isPlainName(owner))
        folder = QDir(project).filePath(owner);
}

bool TemplateFolder::exists() const
{
    return !folder.isEmpty() && QFileInfo(folder).isDir();
}

QStringList TemplateFolder::entries() const
{
    QStringList list;
    if (owner.isEmpty() || !exists())
        return list;
    const QDir dir(folder);
    for (const QFileInfo &sub :
         dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)) {
        for (const QFileInfo &file : templatesIn(QDir(sub.filePath())))
            list << file.fileName() + QLatin1Char(':') + timeText(file.lastModified()) +
                        QLatin1Char(':') + sub.fileName();
    }
    for (const QFileInfo &file : templatesIn(dir))
        list << file.fileName() + QLatin1Char(':') + timeText(file.lastModified());
    return list;
}

bool TemplateFolder::isPlainName(const QString &name)
{
    return omForm::isSafePathComponent(name);
}

QString TemplateFolder::timeText(const QDateTime &modified)
{
    // The format holds no ":", which entries puts between name, time and sub-folder.
    return modified.toLocalTime().toString(QStringLiteral("yyyyMMddHHmmss"));
}

void TemplateFolder::setPause(std::function<void(int)> function)
{
    pauseFunction() = std::move(function);
}

void TemplateFolder::pause(int ms)
{
    // An empty function given to setPause turns the pause off; calling it would throw.
    if (pauseFunction())
        pauseFunction()(ms);
}
