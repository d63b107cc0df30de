// The transcript folder reader: index and message files of a folder the user
// picks, written by another program. The input is laid out as a folder:
//   "=> <path>\n" starts a file holding the bytes up to the next header line;
//   "=~ <path> <target>\n" makes <path> a symbolic link to <target> (both
//   relative to the folder).
// Paths are cut to a few plain components, so nothing lands outside.

#include "archive/ChatArchiveError.h"
#include "archive/TranscriptReader.h"
#include "base/CoachError.h"
#include "fuzz/FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>
#include <filesystem>

namespace {

QString scratch;

// At most four components, none empty, "." or "..", each at most 64 bytes.
QString plainPath(QByteArrayView raw) {
    QStringList parts;
    for (const QByteArray& part : raw.toByteArray().split('/')) {
        QByteArray p = part.left(64);
        p.replace('\0', '_');
        if (p.isEmpty() || p == "." || p == "..") continue;
        parts << QFile::decodeName(p);
        if (parts.size() == 4) break;
    }
    return parts.join(u'/');
}

void layOut(const QByteArray& input, const QString& root) {
    // Header positions: the start of the input or just after a newline.
    QList<qsizetype> heads;
    for (qsizetype at = 0; at < input.size();) {
        if (input.mid(at, 3) == "=> " || input.mid(at, 3) == "=~ ") heads << at;
        const qsizetype newline = input.indexOf('\n', at);
        if (newline < 0) break;
        at = newline + 1;
    }
    for (qsizetype h = 0; h < heads.size() && h < 32; ++h) {
        const qsizetype at = heads[h];
        const qsizetype lineEnd = input.indexOf('\n', at);
        const qsizetype next = h + 1 < heads.size() ? heads[h + 1] : input.size();
        const QByteArray header = input.mid(at + 3, (lineEnd < 0 ? input.size() : lineEnd) - at - 3);
        if (input[at + 1] == '~') {
            const qsizetype space = header.indexOf(' ');
            if (space < 0) continue;
            const QString link = plainPath(QByteArrayView(header).first(space));
            const QString target = plainPath(QByteArrayView(header).sliced(space + 1));
            if (link.isEmpty()) continue;
            QDir().mkpath(QFileInfo(root + u'/' + link).absolutePath());
            (void)::symlink(QFile::encodeName(root + u'/' + target).constData(),
                            QFile::encodeName(root + u'/' + link).constData());
            continue;
        }
        const QString path = plainPath(header);
        if (path.isEmpty()) continue;
        QDir().mkpath(QFileInfo(root + u'/' + path).absolutePath());
        QFile f(root + u'/' + path);
        // The newline before the next header belongs to the header.
        const qsizetype from = lineEnd < 0 ? input.size() : lineEnd + 1;
        qsizetype to = next;
        if (to < input.size() && to > from) --to;
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(input.mid(from, std::max<qsizetype>(0, to - from)));
    }
}

// The reading an import does, without the database.
void read(const QString& chosen) {
    const QString root = TranscriptReader::resolvedRoot(chosen);
    for (const auto& [folder, contact] : TranscriptReader::readContactFolders(root)) {
        FUZZ_CHECK(!contact.id.isEmpty());
        FUZZ_CHECK(contact.count > 0);
        for (const QString& file : TranscriptReader::messageFiles(folder)) {
            for (const ArchiveMessage& m : TranscriptReader::readMessageFile(file, root, contact.id)) {
                FUZZ_CHECK(m.contactID == contact.id);
                FUZZ_CHECK(m.id.size() == 24);
                // A source always names a file below the chosen folder.
                FUZZ_CHECK(!m.source.isEmpty() && !m.source.startsWith(u'/') && !m.source.startsWith(u"../"));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // TMPDIR on a memory file system makes this several times faster.
    QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/tandril-fuzz-transcript-XXXXXX";
    if (!::mkdtemp(pattern.data())) fuzz::fault("no scratch folder");
    scratch = QFile::decodeName(pattern);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(QFile::encodeName(scratch).constData(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString root = scratch + QStringLiteral("/in");
    std::error_code ignored;
    std::filesystem::remove_all(QFile::encodeName(root).constData(), ignored);
    QDir().mkpath(root);
    layOut(fuzz::bytes(data, size), root);
    try {
        read(root);
    } catch (const TandrilError&) {
        // ChatArchiveError or FileError: the import reports it and keeps the old archive.
    }
    return 0;
}
