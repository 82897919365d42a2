#pragma once

// The debug trace of SMTP dialogues ("zido.smtp"), off by default. It shows commands and
// replies, never a password or an authentication exchange.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(smtpTrace)
