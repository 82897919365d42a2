/*
 * Defines the SMTP trace category; its info threshold drops debug messages by default.
 */
#include "services/smtptrace.h"

Q_LOGGING_CATEGORY(smtpTrace, "zido.smtp", QtInfoMsg)
