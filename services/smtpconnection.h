#pragma once

// The byte stream under the blocking SMTP client: one IPv4 TCP connection in non-blocking mode,
// optionally wrapped in TLS (OpenSSL). Every wait is a poll() bounded by the time-out the caller
// passes; a failure throws ECSmtp with the client's code. Writes use MSG_NOSIGNAL (TLS records
// too, through a socket BIO of our own), so a peer that closes mid-write cannot raise SIGPIPE.
//
// States:
//   Closed    fd -1, no TLS.                 open() -> Plain
//   Plain     fd open, no TLS.               startTls() -> Tls (or throws, staying Plain)
//   Tls       fd open, ssl handshaken.       (stays until close)
//   any       close() -> Closed (a TLS session is shut down first, without waiting)
// Invariants: ssl exists only while fd is open; a TLS session is only used once handshaken;
// sslContext exists whenever ssl exists.
//
// A host name is looked up by the system's resolver, which has no time-out of its own and cannot
// be cut short: the lookup runs in a detached thread of its own, and open() waits for it in
// slices, so that a cancel or the time-out ends the wait. An abandoned lookup finishes on its
// own; what it finds goes into a state that it shares with nothing but the waiters that left
// (kept alive by the lookup thread itself), so it reports to nobody.
//
// Lookups of the process (every connection of every thread), states of one host name:
//   idle     no lookup of the host runs.    open() -> running (a thread starts), or 105 at once
//                                           when maxLookupThreads lookups run already
//   running  one thread looks the host up;  open() of the same host waits for that lookup
//            it leaves the table, then publishes its answer to its waiters -> idle
// Invariant: at most one lookup thread per host name, at most maxLookupThreads in all; so a
// resolver that never answers holds that many threads however often sends are retried.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct in_addr;
struct ssl_st;
struct ssl_ctx_st;

class SmtpConnection
{
public:
    SmtpConnection() = default;
    ~SmtpConnection();
    SmtpConnection(const SmtpConnection &) = delete;
    SmtpConnection &operator=(const SmtpConnection &) = delete;

    // Resolves host (dotted IPv4 or a name, IPv4 only) and connects within timeoutMs.
    // port 0 takes 25, the port of the service "mail".
    // Codes: 105 unresolvable (or the lookup not ended within timeoutMs), 106 no socket, 108 no
    // non-blocking mode, 104 connect failed at once, 403 time-out, 109 poll error or the pending
    // connect failed; 402 when cancelled, the lookup included.
    void open(const std::string &host, std::uint16_t port, int timeoutMs);

    // A blocking lookup of a host name: true with the first IPv4 address found. It runs in a
    // thread of its own and may outlive the connection that asked.
    using Lookup = std::function<bool(const std::string &host, in_addr *address)>;
    // Test hook, process-wide: the lookup of every later open() (an empty one: the system's).
    static void setLookup(Lookup lookup);
    // Lookup threads that exist at most, and those running now (ended or abandoned waits
    // included, until their lookup returns).
    static constexpr int maxLookupThreads = 4;
    static int lookupThreads();
    // Waits of the process (every connection, the lookup's included) that ended at their
    // time-out, not by an event or a cancel: tests count them instead of timing a dialogue.
    static int expiredWaits();

    // Creates the TLS client context (once per connection): peer verification against the
    // system's trusted authorities plus extraCaFile when not empty. 414 on failure.
    void initTls(const std::string &extraCaFile);
    // Handshakes over the open socket, checking that the certificate names serverName (a host
    // name, which also goes out as SNI, or an IPv4 address). Each wait lasts at most waitMs:
    // 402 on expiry, 109 on a poll error, 414 on any other failure (a refused certificate too).
    void startTls(const std::string &serverName, int waitMs);

    // Writes all bytes; each wait for writability lasts at most waitMs (402; 109; 102 when the
    // socket refuses the data; 414 for a TLS failure).
    void sendAll(const char *data, std::size_t length, int waitMs);
    // One receive of at most capacity bytes after a wait of at most waitMs. Returns the count
    // (> 0). 402 on expiry, 109, 103 on a receive error, 400 when the peer has closed, 414.
    std::size_t receive(char *buffer, std::size_t capacity, int waitMs);

    // Dotted IPv4 address of the peer; empty when getpeername fails.
    std::string peerAddress() const;

    bool isOpen() const { return fd >= 0; }
    bool isEncrypted() const { return ssl != nullptr; }
    bool hasTlsContext() const { return sslContext != nullptr; }
    // The reason of the last TLS failure, for the trace (OpenSSL's text, certificate check).
    const std::string &tlsFailure() const { return lastTlsFailure; }
    // Why the last open() failed, in words ("connection refused", "no such host", "connection
    // timed out", ...); empty when it did not fail or the code says it all. Reset by open().
    const std::string &failureCause() const { return lastCause; }

    void close();

    // A flag another thread may set to end every wait at once (402), checked at least every
    // 100 ms; nullptr for none.
    void setCancelFlag(const std::atomic<bool> *flag) { cancel = flag; }

private:
    // The address of a host name, waited for at most timeoutMs: 105, or 402 on a cancel.
    in_addr resolve(const std::string &host, int timeoutMs) const;
    // Waits for the events; 402 on expiry, 109 on an error.
    void waitFor(short events, int waitMs) const;
    void checkState() const;

    int fd = -1;
    ssl_ctx_st *sslContext = nullptr;
    ssl_st *ssl = nullptr;
    std::string lastTlsFailure;
    mutable std::string lastCause; // set by resolve() too
    const std::atomic<bool> *cancel = nullptr;
};
