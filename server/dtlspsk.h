#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>

// The pre-shared key of the datagram transport, shared by the LAN listener, the relay
// association and the client program.
//
// The key is six bytes. It lives in the manager's settings under "dtlsPsk" as hexadecimal text;
// without that setting the built-in default is used, which the client program also defaults to.
// The key is never written to a log.
namespace DtlsPsk {

// The identity hint the listener offers.
QByteArray identityHint();

// The built-in default key.
QByteArray defaultKey();

// The key in force: the "dtlsPsk" setting when it holds exactly six bytes of hexadecimal text,
// else the default.
QByteArray key();

// A six-byte key from hexadecimal text; empty when the text is not exactly that.
QByteArray keyFromHex(const QString &hex);

// The cipher suites both ends use: the ECDHE-PSK and plain PSK suites the TLS library offers.
// The DHE-PSK suites are left out; they fail without DH parameters.
QList<QSslCipher> ciphers();

// A DTLS configuration for either end: no certificates, no peer verification, DTLS 1.2 or later,
// the suites above.
QSslConfiguration configuration();

// How many handshake time-outs a peer waits out before it gives up: with a wrong key the
// handshake never fails outright, it only times out.
constexpr int maxHandshakeTimeouts = 4;

} // namespace DtlsPsk
