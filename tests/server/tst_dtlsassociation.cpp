// The client end of a DTLS connection to a relay endpoint, against the stand-in relay: the PSK
// identity, the handshake asked for before the socket connects, paced sends in part order, and
// the cap on handshake time-outs for a relay that never answers.

#include "server/dtlsassociation.h"
#include "server/dtlspsk.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/noise.h"
#include "tests/support/standinrelay/standinrelay.h"

#include <QDataStream>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

bool waitFor(const std::function<bool()> &condition, int ms = 5000)
{
    return DtlsTestClient::waitFor(condition, ms);
}

// Part number of a datagram of the client protocol.
quint16 partNumber(const QByteArray &datagram)
{
    QDataStream in(datagram.mid(12, 2));
    quint16 number = 0;
    in >> number;
    return number;
}

} // namespace

class tst_DtlsAssociation : public QObject
{
    Q_OBJECT
    std::unique_ptr<StandInRelay> relay;

    std::unique_ptr<DtlsAssociation> connected(const QString &name)
    {
        auto association =
            std::make_unique<DtlsAssociation>(QStringLiteral("127.0.0.1"), relay->dtlsPort(), name);
        QSignalSpy ready(association.get(), &DtlsAssociation::EncryptedConnectionReady);
        association->startHandshake();
        if (!waitFor([&] { return ready.size() == 1; }))
            return nullptr;
        return association;
    }

private slots:
    void init()
    {
        relay = std::make_unique<StandInRelay>();
        QVERIFY(relay->listenDtls({QHostAddress(QStringLiteral("127.0.0.1"))}));
    }

    void cleanup() { relay.reset(); }

    void identity_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("identity");
        QTest::newRow("ASCII letters as they are") << "Proj" << QByteArray("Proj");
        QTest::newRow("Latin-1 letters in Latin-1") << "Caf\u00e9" << QByteArray("Caf\xe9");
        QTest::newRow("other letters become ?") << "\u041f\u0440 1" << QByteArray("?? 1");
    }

    // The relay sees the project name as the identity, and the handshake asked for at once
    // runs once, whether or not the socket had connected yet.
    void identity()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, identity);
        QCOMPARE(DtlsAssociation::identityFor(name), identity);
        DtlsAssociation association(QStringLiteral("127.0.0.1"), relay->dtlsPort(), name);
        QSignalSpy infos(&association, &DtlsAssociation::infoMessage);
        QSignalSpy ready(&association, &DtlsAssociation::EncryptedConnectionReady);
        association.startHandshake();
        QVERIFY(waitFor([&] { return ready.size() == 1; }));
        // Whether the socket had connected or not, one handshake ran: asked for before the
        // connection it only reports and starts when the socket connects.
        QStringList texts;
        for (const auto &i : qAsConst(infos))
            texts << i.at(0).toString();
        QCOMPARE(texts.count(QStringLiteral("%1: starting a handshake").arg(name)), 1);
        const int early =
            texts.indexOf(QStringLiteral("%1: connecting UDP socket first ...").arg(name));
        if (early >= 0)
            QVERIFY(early < texts.indexOf(QStringLiteral("%1: starting a handshake").arg(name)));
        QCOMPARE(ready.at(0).at(0).toString(), name);
        QCOMPARE(relay->identities, QList<QByteArray>{identity});
        QVERIFY(association.isEncrypted());
    }

    // A message of three parts leaves in part order, the first at once and the others from the
    // send queue, paced; a part list sends only those parts.
    void pacedSends_data()
    {
        QTest::addColumn<QList<quint16>>("parts");
        QTest::addColumn<QList<quint16>>("expected");
        QTest::newRow("all parts") << QList<quint16>{} << QList<quint16>{0, 1, 2};
        QTest::newRow("part 2 only") << QList<quint16>{2} << QList<quint16>{2};
        QTest::newRow("parts 2 and 0 leave in part order")
            << QList<quint16>{2, 0} << QList<quint16>{0, 2};
    }

    void pacedSends()
    {
        QFETCH(QList<quint16>, parts);
        QFETCH(QList<quint16>, expected);
        auto association = connected(QStringLiteral("Proj"));
        QVERIFY(association);
        const packetUdp message(7, 0, 5, 0, incompressibleBytes(2500));
        QCOMPARE(message.toDatagrams(1, 50).size(), 3);
        QCOMPARE(association->sendMessage(message, 1, 50, parts), SendQueue::Admission::Queued);
        // The first datagram is out; the rest wait for their time.
        QCOMPARE(association->sendQueue()->totalBytes() > 0, expected.size() > 1);
        QVERIFY(waitFor([&] { return relay->datagrams.size() == expected.size(); }));
        QList<quint16> numbers;
        for (const QByteArray &d : qAsConst(relay->datagrams))
            numbers << partNumber(d);
        QCOMPARE(numbers, expected);
    }

    // With the send queue past its limits an internet client's answer is refused, while the
    // relay's own messages (a heartbeat) are never refused and leave.
    void heartbeatLeavesWithTheQueueFull()
    {
        auto association = connected(QStringLiteral("Proj"));
        QVERIFY(association);
        SendQueue *queue = association->sendQueue();
        queue->clientLimit = 100;
        queue->totalLimit = 100;
        queue->shareFloor = 100;
        const packetUdp answer(106, 44, 5, 7, incompressibleBytes(2500));
        QCOMPARE(association->sendMessage(answer, 16, 50), SendQueue::Admission::OverClientLimit);
        const packetUdp heartbeat(102, 0, QByteArray(200, 'h'));
        QCOMPARE(association->sendMessage(heartbeat, 1, 50), SendQueue::Admission::Queued);
        QVERIFY(waitFor([&] {
            return std::any_of(relay->datagrams.begin(), relay->datagrams.end(),
                               [](const QByteArray &d) { return d.size() > 4 && d.at(4) == 102; });
        }));
    }

    // Nothing leaves before the connection is encrypted.
    void noSendBeforeEncryption()
    {
        DtlsAssociation association(QStringLiteral("127.0.0.1"), relay->dtlsPort(),
                                    QStringLiteral("Proj"));
        association.sendMessage(packetUdp(100, 0, "x"), 1, 50);
        QCOMPARE(association.sendQueue()->totalBytes(), 0);
        QCOMPARE(association.sendQueue()->laneCount(), 0);
    }

    // A relay that never answers (nobody on the port, or another key): each handshake time-out
    // re-transmits, and after the cap the association gives up with an error message instead
    // of re-transmitting for ever.
    void silentRelayGivesUp_data()
    {
        QTest::addColumn<bool>("wrongKey");
        QTest::newRow("nobody answers") << false;
        QTest::newRow("the relay has another key") << true;
    }

    void silentRelayGivesUp()
    {
        QFETCH(bool, wrongKey);
        QUdpSocket silent;
        quint16 port = 0;
        if (wrongKey) {
            relay->preSharedKey = QByteArray("Other1");
            port = relay->dtlsPort();
        } else {
            QVERIFY(silent.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
            port = silent.localPort();
        }
        DtlsAssociation association(QStringLiteral("127.0.0.1"), port, QStringLiteral("Proj"));
        QSignalSpy errors(&association, &DtlsAssociation::errorMessage);
        QSignalSpy ready(&association, &DtlsAssociation::EncryptedConnectionReady);
        association.startHandshake();
        QVERIFY(waitFor([&] {
            return association.handshakeTimeouts() == 0 &&
                   (wrongKey ? !relay->identities.isEmpty() : silent.hasPendingDatagrams());
        }));
        // QDtls's own time-outs double from one second; they are called here at once.
        for (int i = 0; i < DtlsPsk::maxHandshakeTimeouts + 2; ++i)
            QMetaObject::invokeMethod(&association, "handshakeTimeout", Qt::DirectConnection);
        QVERIFY(association.hasGivenUp());
        QCOMPARE(association.handshakeTimeouts(), DtlsPsk::maxHandshakeTimeouts);
        QStringList texts;
        for (const auto &e : qAsConst(errors))
            texts << e.at(0).toString();
        QCOMPARE(texts.count(QStringLiteral("Proj: handshake gave up after %1 time-outs")
                                 .arg(DtlsPsk::maxHandshakeTimeouts)),
                 1);
        QVERIFY(ready.isEmpty());
        QVERIFY(!association.isEncrypted());
    }

    // A handshake time-out that fires after the association was closed (it waits for its
    // deferred delete) re-transmits nothing: the handshake no longer exists.
    void timeoutAfterClose()
    {
        QUdpSocket silent;
        QVERIFY(silent.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        DtlsAssociation association(QStringLiteral("127.0.0.1"), silent.localPort(),
                                    QStringLiteral("Proj"));
        QSignalSpy errors(&association, &DtlsAssociation::errorMessage);
        association.startHandshake();
        QVERIFY(waitFor([&] { return silent.hasPendingDatagrams(); }));
        association.closeAssociation();
        for (int i = 0; i < 3; ++i)
            QMetaObject::invokeMethod(&association, "handshakeTimeout", Qt::DirectConnection);
        QCOMPARE(association.handshakeTimeouts(), 0);
        QVERIFY(errors.isEmpty());
    }
};

QTEST_MAIN(tst_DtlsAssociation)
#include "tst_dtlsassociation.moc"
