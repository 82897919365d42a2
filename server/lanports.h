#pragma once

#include <QString>

// The ports a project's LAN listeners took (the system chooses them at every start), as one line
// of the project's text log: "LAN ports: datagram 40123, TCP 40124" (0 for a listener that could
// not bind). Tools that reach a project by its name read them back from that log.
namespace LanPorts {

struct Ports
{
    quint16 datagram = 0;
    quint16 tcp = 0;
};

QString logLine(const Ports &ports);
// The ports of one log line (with or without the log's time stamp); false when the line is no
// ports line.
bool parseLine(const QString &line, Ports &ports);
// The ports of the last ports line of a text log file: those of the latest start. False when the
// file cannot be read or holds no such line.
bool fromLogFile(const QString &path, Ports &ports);

} // namespace LanPorts
