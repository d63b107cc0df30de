#pragma once

// A FIFO where a file is expected. Going out of scope it first lets go of
// any reader still blocked opening it (a writer comes and goes, so the reader
// sees an empty file): a blocking open then shows as a failed check instead
// of a test that never ends.

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class Fifo {
public:
    explicit Fifo(QString path) : m_path(std::move(path)) { m_made = ::mkfifo(QFile::encodeName(m_path).constData(), 0600) == 0; }
    ~Fifo() {
        release();
        ::unlink(QFile::encodeName(m_path).constData());
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    bool made() const { return m_made; }
    const QString& path() const { return m_path; }
    // How many readers it found waiting (or holding it open), at most a few.
    int release() const {
        int found = 0;
        for (; found < 8; ++found) {
            const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) break;  // ENXIO: nobody has it open for reading
            ::close(fd);
        }
        return found;
    }

private:
    QString m_path;
    bool m_made = false;
};
