#pragma once

// A file-system check made by a user that file permissions apply to. Permissions do not stop
// root from reading or writing, so when the tests run as root the check runs in a forked child
// that has become the user "nobody" (the child calls only the C library, then ends); as another
// user it runs in this process. Header-only.

#include "core/projectaccess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OtherUser {

// Why the check cannot be made as another user; empty when it can.
inline QString unavailable()
{
    if (::geteuid() != 0)
        return QString();
    return ::getpwnam("nobody") ? QString()
                                : QStringLiteral("running as root, and there is no user nobody");
}

// The error number of ProjectAccess::systemCheck as that user; -1 when the child failed.
inline int check(const QString &path, ProjectAccess::Need need)
{
    const QByteArray local = path.toLocal8Bit();
    if (::geteuid() != 0)
        return ProjectAccess::systemCheck(local.constData(), need);
    const struct passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        return -1;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(255);
        ::_exit(ProjectAccess::systemCheck(local.constData(), need) & 0xff);
    }
    int status = 0;
    QElapsedTimer waited;
    waited.start();
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (waited.elapsed() > 10000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        ::usleep(1000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

} // namespace OtherUser
