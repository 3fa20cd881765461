#pragma once

#include <QStringList>
#include <QTemporaryFile>

// Sends the process's standard output to a file while alive, so tests read the real log lines.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    // Lines written so far.
    QStringList lines();

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};
