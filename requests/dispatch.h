#pragma once

#include <QByteArray>
#include <QList>

class RequestHost;

// The single-shot handlers of the request processor, by request code. Germ::dispatchRequest
// (dispatch.cpp) looks the code up here; a code without an entry is unknown: it is logged when
// the "log" setting is on and answered with nothing.
namespace SingleShot {

using Handler = void (*)(RequestHost *host, unsigned char clientId, bool isInet,
                         unsigned char clientPN, const QByteArray &payload);

// The codes the dispatcher serves: 8, 15-20, 26, 29, 30, 33, 34, 39, 43.
QList<int> codes();
bool isKnown(int code);
// The handler of a known code; null while that handler is not built in.
Handler handlerFor(int code);
// Replaces the handler of a known code (tests observe the routing with it); false for a code
// the dispatcher does not serve.
bool setHandler(int code, Handler handler);

} // namespace SingleShot
