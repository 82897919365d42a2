/*
 * Carries bytes to and from a mail server over one IPv4 socket, in plain form or through OpenSSL,
 * with a time limit on its waits and a flag by which another thread can cancel them. The order of
 * calls is open(), then initTls() and startTls() if TLS is wanted, then sendAll() and receive(),
 * which switch to TLS once a session exists. The socket is non-blocking, so these calls wait in
 * waitFor(). Failures are thrown as ECSmtp numbers, some with a cause kept in a member. Name
 * lookups run in detached threads shared by the whole process, because a hung resolver cannot be
 * interrupted.
 */
#include "services/smtpconnection.h"

#include "services/ecsmtp.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

bool isRetryable(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// ---- A socket BIO that sends with MSG_NOSIGNAL ------------------------------------------------

struct BioSocket
{
    // Borrowed from the connection: bioDestroy() frees this struct but leaves the descriptor open
    // for SmtpConnection::close(). It stays -1 until startTls() fills it in.
    int fd = -1;
    bool eof = false;
};

// MSG_NOSIGNAL turns a write to a broken connection into an error return, where the default would
// be a SIGPIPE that can end the process. The retry flag makes SSL_get_error() answer "want write"
// for a full socket buffer; without it the same result would read as a fatal error.
int bioWrite(BIO *bio, const char *data, int length)
{
    auto *state = static_cast<BioSocket *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(state->fd, data, std::size_t(length), MSG_NOSIGNAL);
    if (n < 0 && isRetryable(errno))
        BIO_set_retry_write(bio);
    return int(n);
}

int bioRead(BIO *bio, char *data, int length)
{
    auto *state = static_cast<BioSocket *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(state->fd, data, std::size_t(length), 0);
    if (n < 0 && isRetryable(errno))
        BIO_set_retry_read(bio);
    // Remembered for BIO_CTRL_EOF below, through which OpenSSL tells a peer that has gone from a
    // failed read.
    if (n == 0)
        state->eof = true;
    return int(n);
}

long bioCtrl(BIO *bio, int command, long, void *)
{
    auto *state = static_cast<BioSocket *>(BIO_get_data(bio));
    switch (command) {
    // Nothing is buffered here, but the answer must be 1: OpenSSL flushes during the handshake and
    // takes 0 as a failure.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return state && state->eof ? 1 : 0;
    default:
        return 0;
    }
}

int bioCreate(BIO *bio)
{
    BIO_set_data(bio, new BioSocket);
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO *bio)
{
    delete static_cast<BioSocket *>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD *socketBioMethod()
{
    static BIO_METHOD *const method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, and joins the texts with
// "; ". A second call right after it returns an empty string.
std::string openSslErrors()
{
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty())
            text += "; ";
        text += line;
    }
    return text;
}

// What a failed connect means to the person who set up the account.
const char *connectCause(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return "connection refused";
    case ETIMEDOUT:
        return "connection timed out";
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return "no route to the server";
    case EADDRNOTAVAIL:
        return "the server's address cannot be reached from here";
    default:
        return "connection failed";
    }
}

// Takes the first IPv4 address of the host and ignores the others. It can block for as long as the
// resolver does, which is why resolve() runs it in a thread of its own.
bool systemLookup(const std::string &host, in_addr *address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    *address = reinterpret_cast<const sockaddr_in *>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

std::mutex lookupMutex;
SmtpConnection::Lookup lookupHook;

// Returns a copy made under the lock, so a lookup already started keeps its function when
// setLookup() replaces the hook. An empty hook selects the system's resolver.
SmtpConnection::Lookup currentLookup()
{
    std::lock_guard<std::mutex> lock(lookupMutex);
    return lookupHook ? lookupHook : SmtpConnection::Lookup(systemLookup);
}

// What a lookup thread and its waiters share; the last of them to leave frees it.
struct PendingLookup
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool found = false;
    in_addr address{};
};

// The lookups under way in the process, at most one per host name and at most
// SmtpConnection::maxLookupThreads in all. A lookup leaves the table before it publishes what it
// found, so a later attempt starts a lookup of its own. Never destroyed: a detached lookup
// thread may still use it while the process exits.
struct LookupTable
{
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PendingLookup>> running;
    // Changes together with running, under the same mutex: up when an entry is added, down when
    // its thread removes it.
    int threads = 0;
};

LookupTable &lookupTable()
{
    static LookupTable *table = new LookupTable;
    return *table;
}

// Counts the waits that ran out of time, in resolve() and waitFor(), over all connections of the
// process. Cancelled waits are not counted.
std::atomic<int> waitsExpired{0};

} // namespace

int SmtpConnection::expiredWaits()
{
    return waitsExpired.load();
}

void SmtpConnection::setLookup(Lookup lookup)
{
    std::lock_guard<std::mutex> lock(lookupMutex);
    lookupHook = std::move(lookup);
}

int SmtpConnection::lookupThreads()
{
    LookupTable &table = lookupTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.threads;
}

// Joins the lookup of this host that is under way or starts one, then waits for its answer. A
// caller that gives up leaves the thread running: it keeps its place in the table, and so counts
// against the limit, until the resolver returns. Joining needs no new thread, so it works even at
// the limit.
in_addr SmtpConnection::resolve(const std::string &host, int timeoutMs) const
{
    LookupTable &table = lookupTable();
    std::shared_ptr<PendingLookup> pending;
    {
        // Held until the new entry is in the table. A lookup that answers at once must wait for
        // this lock before it erases the entry, so it cannot erase first and leave a stale entry
        // behind.
        std::lock_guard<std::mutex> tableLock(table.mutex);
        const auto running = table.running.find(host);
        if (running != table.running.end()) {
            // A lookup of this host is under way (perhaps hung): its answer is ours too.
            pending = running->second;
        } else {
            if (table.threads >= maxLookupThreads) {
                lastCause = "too many name lookups are waiting for an answer";
                throw ECSmtp(105);
            }
            pending = std::make_shared<PendingLookup>();
            try {
                // The thread owns copies of all it uses: it may end after this connection is
                // gone.
                std::thread([pending, lookup = currentLookup(), host] {
                    in_addr address{};
                    const bool found = lookup(host, &address);
                    LookupTable &table = lookupTable();
                    {
                        std::lock_guard<std::mutex> tableLock(table.mutex);
                        table.running.erase(host);
                        --table.threads;
                    }
                    std::lock_guard<std::mutex> lock(pending->mutex);
                    pending->finished = true;
                    pending->found = found;
                    pending->address = address;
                    pending->done.notify_all();
                }).detach();
            } catch (const std::system_error &) {
                lastCause = "the name lookup could not start";
                throw ECSmtp(105);
            }
            table.running.emplace(host, pending);
            ++table.threads;
        }
    }
    using Steady = std::chrono::steady_clock;
    // The loop tests finished again after each wake-up, so a spurious one does no harm. With 250
    // ms to go it waits about 100, 100 and 50 ms; with a timeout of 0 it fails at once unless the
    // answer is already there.
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(pending->mutex);
    while (!pending->finished) {
        if (cancel && cancel->load())
            throw ECSmtp(402);
        const auto now = Steady::now();
        if (now >= deadline) {
            ++waitsExpired;
            lastCause = "the name lookup did not answer in time";
            throw ECSmtp(105);
        }
        // In slices, so that a cancel from another thread is seen soon.
        pending->done.wait_for(
            lock, std::min<Steady::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    if (!pending->found) {
        lastCause = "no such host";
        throw ECSmtp(105);
    }
    return pending->address;
}

SmtpConnection::~SmtpConnection()
{
    close();
}

void SmtpConnection::checkState() const
{
    Q_ASSERT(!ssl || fd >= 0);
    Q_ASSERT(!ssl || sslContext);
}

// Returns when the socket is ready for events and throws otherwise, with 402 for both a cancel and
// an expired wait. The time left is worked out from a fixed deadline on each pass, so interrupting
// signals do not lengthen the wait. A waitMs of 0 still polls, without blocking.
void SmtpConnection::waitFor(short events, int waitMs) const
{
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (cancel && cancel->load())
            throw ECSmtp(402);
        if (left < 0) {
            ++waitsExpired;
            throw ECSmtp(402);
        }
        // In slices, so that a cancel from another thread is seen soon.
        const long long slice = cancel ? std::min<long long>(left, 100) : left;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, int(slice));
        if (ready > 0)
            return; // errors and hang-ups show in the following send/recv
        // Only a slice that covered all the time left means expiry. With a cancel flag and 250 ms,
        // the first two slices of 100 ms end in another pass and the last one, of about 50 ms,
        // ends the wait.
        if (ready == 0 && slice == left) {
            ++waitsExpired;
            throw ECSmtp(402);
        }
        if (ready == 0)
            continue;
        if (errno != EINTR)
            throw ECSmtp(109);
    }
}

void SmtpConnection::open(const std::string &host, std::uint16_t port, int timeoutMs)
{
    // Drops an earlier connection together with its TLS context, so initTls() must be called after
    // open(), not before it.
    close();
    lastCause.clear();
    // The port of the service "mail" (smtp) in the standard services database: a number known
    // without a lookup, which could hang where nothing can cut it short.
    if (port == 0)
        port = 25;

    if (host.empty()) {
        lastCause = "no server name is set";
        throw ECSmtp(105);
    }
    using Steady = std::chrono::steady_clock;
    // The limit covers lookup and connect together: with 5000 ms and a lookup of 1200 ms, 3800 ms
    // remain for the connect. The remainder never falls below 0.
    const auto started = Steady::now();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // A dotted address needs no resolver.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        address.sin_addr = resolve(host, timeoutMs);
    address.sin_port = htons(port);
    // The lookup took its share of the time.
    timeoutMs = int(std::max<long long>(
        0,
        timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started)
                        .count()));

    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ECSmtp(106);
    // Non-blocking mode lets connect() return at once, so that waitFor() can apply the limit and
    // the cancel flag. It stays on for the later sends and reads.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        close();
        throw ECSmtp(108);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return;
    if (errno != EINPROGRESS) {
        // Read before close(), whose own system calls may change errno.
        lastCause = connectCause(errno);
        close();
        throw ECSmtp(104);
    }
    try {
        waitFor(POLLOUT, timeoutMs);
    } catch (const ECSmtp &e) {
        close();
        // 402 stands for both a cancel and an expired wait, and both leave here as 403; lastCause
        // tells them apart.
        if (e.getErrorNum() == 402)
            lastCause = cancel && cancel->load() ? "cancelled" : "connection timed out";
        throw ECSmtp(e.getErrorNum() == 402 ? 403 : e.getErrorNum());
    }
    // A writable socket only means that the connect has ended. SO_ERROR says whether it succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0 || error != 0) {
        lastCause = connectCause(error != 0 ? error : errno);
        close();
        throw ECSmtp(109);
    }
}

// Prepares the context that startTls() needs. When one exists the call does nothing, so another
// extraCaFile takes effect only after close() has freed the old context.
void SmtpConnection::initTls(const std::string &extraCaFile)
{
    checkState();
    if (sslContext)
        return;
    ERR_clear_error();
    sslContext = SSL_CTX_new(TLS_client_method());
    if (!sslContext)
        throw ECSmtp(414);
    SSL_CTX_set_verify(sslContext, SSL_VERIFY_PEER, nullptr);
    // A peer that drops the connection without a TLS close reads as a closed connection.
    SSL_CTX_set_options(sslContext, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // With an extra file, its result replaces that of the default paths: a file that loads is
    // enough even if the defaults failed, and one that does not load fails the call.
    bool trusted = SSL_CTX_set_default_verify_paths(sslContext) == 1;
    if (!extraCaFile.empty())
        trusted = SSL_CTX_load_verify_locations(sslContext, extraCaFile.c_str(), nullptr) == 1;
    if (!trusted) {
        lastTlsFailure = openSslErrors();
        SSL_CTX_free(sslContext);
        sslContext = nullptr;
        throw ECSmtp(414);
    }
}

void SmtpConnection::startTls(const std::string &serverName, int waitMs)
{
    checkState();
    // Needs a context from initTls(), an open socket and no session yet.
    if (!sslContext || fd < 0 || ssl)
        throw ECSmtp(414);
    ERR_clear_error();
    SSL *session = SSL_new(sslContext);
    BIO *bio = session ? BIO_new(socketBioMethod()) : nullptr;
    if (!bio) {
        SSL_free(session);
        throw ECSmtp(414);
    }
    static_cast<BioSocket *>(BIO_get_data(bio))->fd = fd;
    // The session now owns the BIO, so each SSL_free() below frees it too, while the socket stays
    // open.
    SSL_set_bio(session, bio, bio);
    // Partial writes let SSL_write_ex() succeed after part of the data, and sendAll() then moves
    // on by the count it reports.
    SSL_set_mode(session, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE);

    in_addr ipv4{};
    bool named;
    // A numeric address is checked against the IP addresses in the certificate and sent without a
    // server name extension, which carries host names only. A host name is both checked and
    // announced to the server.
    if (inet_pton(AF_INET, serverName.c_str(), &ipv4) == 1) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), serverName.c_str()) == 1;
    } else {
        SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(session, serverName.c_str()) == 1 &&
                SSL_set_tlsext_host_name(session, serverName.c_str()) == 1;
    }
    if (!named) {
        SSL_free(session);
        throw ECSmtp(414);
    }

    // waitMs limits each wait, not the handshake as a whole. The error queue is cleared before
    // each try because SSL_get_error() also looks at it and would take an old entry for a new
    // failure.
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(session);
        if (result == 1)
            break;
        const int error = SSL_get_error(session, result);
        try {
            if (error == SSL_ERROR_WANT_READ) {
                waitFor(POLLIN, waitMs);
                continue;
            }
            if (error == SSL_ERROR_WANT_WRITE) {
                waitFor(POLLOUT, waitMs);
                continue;
            }
        } catch (const ECSmtp &) {
            SSL_free(session);
            throw;
        }
        // Read before the session is freed. A certificate problem gives the more useful text, so
        // the error queue is used only when verification found nothing.
        const long verify = SSL_get_verify_result(session);
        lastTlsFailure =
            verify != X509_V_OK ? X509_verify_cert_error_string(verify) : openSslErrors();
        SSL_free(session);
        throw ECSmtp(414);
    }
    // Set only after a complete handshake, since a non-null ssl is what switches sendAll() and
    // receive() to TLS.
    ssl = session;
    checkState();
}

// Returns once all the bytes are handed over; a length of 0 sends nothing. Each wait has the full
// waitMs, so a slow peer can stretch the whole call beyond it. After an exception, part of the
// data may already have gone out.
void SmtpConnection::sendAll(const char *data, std::size_t length, int waitMs)
{
    checkState();
    while (length > 0) {
        if (!ssl) {
            waitFor(POLLOUT, waitMs);
            const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
            if (n < 0 && isRetryable(errno))
                continue;
            if (n <= 0)
                throw ECSmtp(102);
            data += n;
            length -= std::size_t(n);
            continue;
        }
        ERR_clear_error();
        std::size_t written = 0;
        const int result = SSL_write_ex(ssl, data, length, &written);
        if (result == 1) {
            data += written;
            length -= written;
            continue;
        }
        // data and length stay as they are here, because OpenSSL requires an unfinished write to
        // be repeated with the same arguments. TLS may need to read before it can write, hence
        // both directions.
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_WRITE)
            waitFor(POLLOUT, waitMs);
        else if (error == SSL_ERROR_WANT_READ)
            waitFor(POLLIN, waitMs);
        else
            throw ECSmtp(414);
    }
}

// Returns as soon as some bytes are there, at most capacity, so a reply may take several calls. A
// connection closed by the peer throws 400 on both paths.
std::size_t SmtpConnection::receive(char *buffer, std::size_t capacity, int waitMs)
{
    checkState();
    if (!ssl) {
        for (;;) {
            waitFor(POLLIN, waitMs);
            const ssize_t n = ::recv(fd, buffer, capacity, 0);
            if (n > 0)
                return std::size_t(n);
            if (n == 0)
                throw ECSmtp(400);
            if (!isRetryable(errno))
                throw ECSmtp(103);
        }
    }
    // Reads before it waits, unlike the plain path: OpenSSL may already hold decrypted bytes,
    // which poll() on the socket would not show.
    for (;;) {
        ERR_clear_error();
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl, buffer, capacity, &got);
        if (result == 1)
            return got;
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ)
            waitFor(POLLIN, waitMs);
        else if (error == SSL_ERROR_WANT_WRITE)
            waitFor(POLLOUT, waitMs);
        else if (error == SSL_ERROR_ZERO_RETURN)
            throw ECSmtp(400);
        else
            throw ECSmtp(414);
    }
}

std::string SmtpConnection::peerAddress() const
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
        address.sin_family != AF_INET) {
        return std::string();
    }
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return std::string();
    return text;
}

// May be called repeatedly and on a connection that never opened, as each handle is reset once
// freed. The TLS shutdown comes first because it still writes to the socket. lastCause and
// lastTlsFailure are left alone, so a failed open() can still be explained.
void SmtpConnection::close()
{
    checkState();
    if (ssl) {
        ERR_clear_error();
        SSL_shutdown(ssl); // one close_notify, no waiting for the peer's
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (sslContext) {
        SSL_CTX_free(sslContext);
        sslContext = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    // Errors from the shutdown must not stay in the thread's queue, where later OpenSSL calls
    // would find them.
    ERR_clear_error();
}
