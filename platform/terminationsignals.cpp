/*
 * Turns termination signals into one Qt signal and a hard deadline. install() makes two pipes,
 * publishes their write ends in atomics and only then sets the handler, which sends the signal's
 * number down both. readPipe() takes it from the first pipe in the event loop, while watch() times
 * the stop from the second in its own thread. uninstall() ends that thread and restores the old
 * actions before it closes the pipes, because the handler and the thread use the descriptors until
 * then.
 */
#include "platform/terminationsignals.h"

#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int handledCount = int(sizeof(handledSignals) / sizeof(handledSignals[0]));

// What the handler reads: set by install before the handlers go in, cleared after they are
// restored.
std::atomic<int> signalsSeen{0};
std::atomic<int> notifyWriteFd{-1};
std::atomic<int> watchWriteFd{-1};
std::atomic<bool> anyInstalled{false};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
// Entry i belongs to handledSignals[i], as in handling; it is restored only where handling[i] is
// true.
struct sigaction previousActions[handledCount];
// Which of handledSignals carry the handler; written only by install and uninstall.
bool handling[handledCount] = {};

// A hang-up or an interrupt that the starter set to be ignored is not ours to take over.
bool leftIgnored(int signalNumber, const struct sigaction &current)
{
    // sa_handler holds a meaningful value only when SA_SIGINFO is clear, so the flag is tested
    // first.
    return signalNumber != SIGTERM && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
}

extern "C" void onTerminationSignal(int signalNumber)
{
    // The signal may land between a failed call and the check of its errno, so the value is put
    // back on both ways out.
    const int savedErrno = errno;
    // fetch_add returns the count before this signal: 0 for the first, 1 for the second. The count
    // is shared by all handled signals, so SIGINT after SIGTERM also takes this branch.
    if (signalsSeen.fetch_add(1) > 0) {
        // A second signal while stopping: the default action, at once. The signal is blocked
        // while its handler runs, so the raised one ends the process when this returns.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signalNumber, &fallback, nullptr);
        raise(signalNumber);
        errno = savedErrno;
        return;
    }
    // The handled numbers are small and not zero, which leaves the zero byte free for uninstall()
    // to mean "end".
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    ssize_t written = write(notifyWriteFd.load(), &byte, 1);
    written = write(watchWriteFd.load(), &byte, 1);
    (void)written;
    errno = savedErrno;
}

bool makePipe(int fds[2])
{
    // Close-on-exec keeps the pipe ends out of programs this process starts.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // The handler never blocks on a full pipe; the notifier reads until the pipe is empty.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return true;
}

void closePipe(int fds[2])
{
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
}

// One byte from fd within timeoutMs (-1: no limit); false on time-out or when the pipe closed.
// An interrupted wait goes on for the time that is left.
bool readByte(int fd, int timeoutMs, unsigned char *byte)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Once the time is up this gives 0; a negative wait would make poll block without
            // limit.
            wait = int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        }
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = read(fd, byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A closed write end also wakes poll; read then returns 0, which is reported as false.
        return n == 1;
    }
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    checkInvariants();
}

TerminationSignals::~TerminationSignals()
{
    uninstall();
}

QList<int> TerminationSignals::signalNumbers()
{
    return QList<int>(std::begin(handledSignals), std::end(handledSignals));
}

bool TerminationSignals::handles(int signalNumber) const
{
    for (int i = 0; i < handledCount; ++i)
        if (handledSignals[i] == signalNumber)
            return installed && handling[i];
    return false;
}

bool TerminationSignals::install()
{
    // The exchange tests and claims the process-wide slot in one step, so two objects cannot both
    // pass. Each failure below has to give the slot back.
    if (installed || anyInstalled.exchange(true))
        return false;
    if (!makePipe(notifyPipe) || !makePipe(watchPipe)) {
        closePipe(notifyPipe);
        closePipe(watchPipe);
        anyInstalled = false;
        return false;
    }
    // readPipe() reads until nothing is left, so this end must not block. The watch pipe's read
    // end stays blocking, since readByte() polls before it reads.
    fcntl(notifyPipe[0], F_SETFL, fcntl(notifyPipe[0], F_GETFL) | O_NONBLOCK);
    signalsSeen = 0;
    notifyWriteFd = notifyPipe[1];
    watchWriteFd = watchPipe[1];

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // With all three blocked while the handler runs, a different termination signal cannot
    // interrupt it in the same thread.
    for (int signalNumber : handledSignals)
        sigaddset(&action.sa_mask, signalNumber);
    bool failed = false;
    for (int i = 0; i < handledCount && !failed; ++i) {
        handling[i] = false;
        // The action is first only queried, so an ignored signal is never replaced, not even
        // briefly.
        if (sigaction(handledSignals[i], nullptr, &previousActions[i]) != 0) {
            failed = true;
        } else if (!leftIgnored(handledSignals[i], previousActions[i])) {
            failed = sigaction(handledSignals[i], &action, &previousActions[i]) != 0;
            handling[i] = !failed;
        }
    }
    // Puts back the handlers already set before the pipes they write to are closed.
    if (failed) {
        for (int i = 0; i < handledCount; ++i) {
            if (handling[i])
                sigaction(handledSignals[i], &previousActions[i], nullptr);
            handling[i] = false;
        }
        notifyWriteFd = -1;
        watchWriteFd = -1;
        closePipe(notifyPipe);
        closePipe(watchPipe);
        anyInstalled = false;
        return false;
    }

    // A signal that arrived since the handlers went in is not lost: its byte waits in the pipe and
    // activates the notifier.
    notifier = new QSocketNotifier(notifyPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    installed = true;
    watchdog = std::thread([this] { watch(); });
    checkInvariants();
    return true;
}

void TerminationSignals::uninstall()
{
    if (!installed)
        return;
    // A zero byte ends the watchdog, waiting for a signal or for its deadline.
    const unsigned char stop = 0;
    // The watchdog reads watchPipe, so it is joined before the pipe closes. If the byte could not
    // be written, join might wait forever, and the thread is detached instead.
    if (write(watchPipe[1], &stop, 1) == 1 && watchdog.joinable())
        watchdog.join();
    else if (watchdog.joinable())
        watchdog.detach();
    for (int i = 0; i < handledCount; ++i) {
        if (handling[i])
            sigaction(handledSignals[i], &previousActions[i], nullptr);
        handling[i] = false;
    }
    notifyWriteFd = -1;
    watchWriteFd = -1;
    delete notifier;
    notifier = nullptr;
    closePipe(notifyPipe);
    closePipe(watchPipe);
    installed = false;
    anyInstalled = false;
    checkInvariants();
}

void TerminationSignals::readPipe()
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = read(notifyPipe[0], bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Set before the emit, so that a slot which runs an event loop of its own cannot cause a
        // second stopRequested.
        if (!requested) {
            requested = true;
            emit stopRequested(int(bytes[0]));
        }
    }
    checkInvariants();
}

// Waits twice on the same pipe: without limit for the first signal's number, then for at most
// deadlineMs for the byte that uninstall() writes. With the defaults, SIGTERM gives byte 15 and a
// wait of 15000 ms.
void TerminationSignals::watch()
{
    unsigned char byte = 0;
    if (!readByte(watchPipe[0], -1, &byte) || byte == 0)
        return;
    const int signalNumber = byte;
    if (readByte(watchPipe[0], deadlineMs, &byte))
        return; // the stop finished in time
    char line[160];
    const int length = std::snprintf(line, sizeof line,
                                     "Stop after signal %d not finished within %d ms: the "
                                     "process ends now\n",
                                     signalNumber, deadlineMs);
    if (length > 0) {
        // snprintf returns the length the text needs, which may exceed the buffer, hence the
        // bound.
        const ssize_t written = write(STDERR_FILENO, line, size_t(qMin(length, int(sizeof line))));
        (void)written;
    }
    // _exit skips exit handlers and static destructors, which could themselves wait for the stop
    // that is stuck.
    _exit(deadlineExitCode);
}

void TerminationSignals::checkInvariants() const
{
    Q_ASSERT(installed == (notifier != nullptr));
    Q_ASSERT(!installed ||
             (notifyPipe[0] >= 0 && notifyPipe[1] >= 0 && watchPipe[0] >= 0 && watchPipe[1] >= 0));
    Q_ASSERT(installed || !watchdog.joinable());
    Q_ASSERT(!installed || handles(SIGTERM));
}
