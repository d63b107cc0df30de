/*
 * Every error text here comes from description() or a foreign what(): our what() encodes
 * description() as UTF-8, while describe() takes it directly for this family. FileError looks its
 * text up by errno when asked and leaves the path out.
 */
#include "base/CoachError.h"

#include <cerrno>

using namespace Qt::Literals::StringLiterals;

// The bytes are kept in a member so that the returned pointer outlives this call; the next what()
// on the same object replaces them.
const char* TandrilError::what() const noexcept {
    m_what = description().toUtf8();
    return m_what.constData();
}

QString DecodingError::description() const {
    switch (m_kind) {
        case Kind::Missing:
            return u"未能读取数据，因为数据缺失。"_s;
        case Kind::WrongType:
        case Kind::Corrupted:
            break;
    }
    return u"未能读取数据，因为它的格式不正确。"_s;
}

QString describeErrno(int code) {
    // One line a code: it reads as the table it is.
    // clang-format off
    switch (code) {
    case ENOENT: return u"文件或文件夹不存在。"_s;
    case EACCES:
    case EPERM: return u"没有权限访问该文件。"_s;
    case ENOSPC: return u"磁盘空间不足。"_s;
    case EDQUOT: return u"已超出磁盘配额。"_s;
    case EROFS: return u"文件所在的磁盘是只读的。"_s;
    case EEXIST: return u"同名文件已存在。"_s;
    case EISDIR: return u"这是一个文件夹，不是文件。"_s;
    case ENOTDIR: return u"路径中的某一项不是文件夹。"_s;
    case ENAMETOOLONG: return u"文件名太长。"_s;
    case EIO: return u"读写磁盘时发生错误。"_s;
    case EMFILE:
    case ENFILE: return u"打开的文件太多。"_s;
    case EXDEV: return u"无法跨磁盘移动文件。"_s;
    case ELOOP: return u"路径中的符号链接太多。"_s;
    case EFBIG: return u"文件太大。"_s;
    case EBUSY: return u"文件正被占用。"_s;
    // EINVAL, which readRegular throws for a FIFO, has no row and gets the numbered text below.
    default: break;
    }
    // clang-format on
    return u"文件操作失败（错误码 %1）。"_s.arg(code);
}

QString FileError::description() const { return describeErrno(m_code); }

QString CancellationError::description() const { return u"操作已取消。"_s; }

QString describe(const std::exception& e) {
    if (auto* t = dynamic_cast<const TandrilError*>(&e)) return t->description();
    return QString::fromUtf8(e.what());
}
