// A thread's OpenSSL state is freed before waiting for the thread returns. The thread is held
// in a destructor of its own storage after it has reported finished: the point at which a
// process that exits right after the wait would stop it.

#include "core/threadcrypto.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>

namespace {

// Blocks OpenSSL holds now: counted through its allocation functions, set before it allocates.
std::atomic<long> liveBlocks{0};

void *countedMalloc(size_t size, const char *, int)
{
    ++liveBlocks;
    return std::malloc(size);
}

void *countedRealloc(void *block, size_t size, const char *, int)
{
    if (!block)
        return countedMalloc(size, nullptr, 0);
    if (size == 0) {
        --liveBlocks;
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

void countedFree(void *block, const char *, int)
{
    if (block)
        --liveBlocks;
    std::free(block);
}

QSemaphore leaveThread;

// Made in the thread; its destructor runs as the thread exits, after QThread::wait() has
// returned and before the thread's other storage is torn down.
struct HeldAtExit
{
    ~HeldAtExit() { leaveThread.acquire(); }
};

class UsesCrypto : public QThread
{
public:
    explicit UsesCrypto(bool raise)
        : raise(raise)
    {}

protected:
    void run() override
    {
        static thread_local HeldAtExit held;
        (void)&held;
        if (raise)
            ERR_raise(ERR_LIB_SYS, 5);
    }

private:
    const bool raise;
};

} // namespace

class tst_threadcrypto : public QObject
{
    Q_OBJECT
private slots:
    void stateFreedBeforeTheWaitReturns_data()
    {
        QTest::addColumn<bool>("raise");
        QTest::newRow("the thread raised an OpenSSL error") << true;
        QTest::newRow("the thread never used OpenSSL") << false;
    }

    void stateFreedBeforeTheWaitReturns()
    {
        QFETCH(bool, raise);
        const long before = liveBlocks.load();
        UsesCrypto thread(raise);
        releaseCryptoStateWhenFinished(&thread);
        thread.start();
        QVERIFY(thread.wait(10000));
        const long after = liveBlocks.load();
        leaveThread.release();
        QCOMPARE(after, before);
    }
};

int main(int argc, char **argv)
{
    // Before anything has made OpenSSL allocate.
    if (!CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree)) {
        std::fprintf(stderr, "OpenSSL allocated before the test could count its blocks\n");
        return 1;
    }
    // What OpenSSL makes once for the process is made here, so that the thread's count holds
    // only its own state.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_raise(ERR_LIB_SYS, 5);
    ERR_clear_error();
    QCoreApplication app(argc, argv);
    tst_threadcrypto test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_threadcrypto.moc"
