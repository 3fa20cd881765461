/*
 * Points the standard output descriptor at a temporary file and restores the saved one on
 * destruction; flushing before each switch keeps buffered text on the side it was written for.
 */
#include "stdoutcapture.h"

#include <cstdio>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    m_file.open();
    std::fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    dup2(m_file.handle(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
}

QStringList StdoutCapture::lines()
{
    std::fflush(stdout);
    QFile reader(m_file.fileName());
    reader.open(QIODevice::ReadOnly);
    return QString::fromUtf8(reader.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
