// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/inifile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

namespace tarnview {
namespace {

const QString kCrLf = QStringLiteral("\r\n");

// Reads the file as UTF-8 and splits it into lines. CR LF, a lone LF and a
// lone CR all end a line; a line end at the very end does not start another
// line. Returns false when the file cannot be opened or read.
bool readLines(const QString &path, QStringList *lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    const QString text = QString::fromUtf8(bytes);

    lines->clear();
    qsizetype lineStart = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        lines->append(text.mid(lineStart, i - lineStart));
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        lineStart = i + 1;
    }
    if (lineStart < n)
        lines->append(text.mid(lineStart));
    return true;
}

// Joins lines the way both operations see the file: CR LF before every line.
QString joinWithLeadingLineEnds(const QStringList &lines)
{
    QString joined;
    for (const QString &line : lines) {
        joined += kCrLf;
        joined += line;
    }
    return joined;
}

// First letter of every space-separated word upper case, the rest lower case.
QString properCase(const QString &key)
{
    QString out = key.toLower();
    bool wordStart = true;
    for (QChar &c : out) {
        if (c == u' ') {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return out;
}

bool hasLineBreak(const QString &s)
{
    return s.contains(u'\r') || s.contains(u'\n');
}

} // namespace

QString TextBetween(const QString &src, const QString &start, const QString &end)
{
    const qsizetype at = src.indexOf(start);
    if (at < 0)
        return {};
    const qsizetype from = at + start.size();
    const qsizetype to = src.indexOf(end, from);
    if (to < 0)
        return src.mid(from);
    return src.mid(from, to - from);
}

QString ReadIniKey(const QString &iniPath, const QString &key, const std::function<void()> &onMissing)
{
    const QString lowerKey = key.toLower();
    if (!QFileInfo::exists(iniPath)) {
        if (onMissing)
            onMissing();
        return {};
    }
    QStringList lines;
    if (!readLines(iniPath, &lines))
        return {};
    const QString text = joinWithLeadingLineEnds(lines).toLower();
    if (!text.contains(lowerKey))
        return {};
    return TextBetween(text, lowerKey + u'=', kCrLf);
}

bool WriteIniKey(const QString &iniPath, const QString &key, const QString &value)
{
    // An empty key would match every line and wipe the file; a line break
    // would let a value add lines of its own.
    if (key.isEmpty() || hasLineBreak(key) || hasLineBreak(value))
        return false;

    QStringList lines;
    if (!QFileInfo::exists(iniPath))
        lines << QStringLiteral("[Setting]");
    else if (!readLines(iniPath, &lines))
        return false;  // never rewrite what could not be read

    const QString newLine = properCase(key) + u'=' + value + kCrLf;
    QString text;
    bool found = false;
    for (const QString &line : std::as_const(lines)) {
        if (line.left(key.size()).compare(key, Qt::CaseInsensitive) == 0) {
            text += newLine;
            found = true;
        } else if (!line.isEmpty()) {
            text += line + kCrLf;
        }
    }
    if (!found)
        text += newLine;
    text += kCrLf;

    // Write a new file beside the old one and rename it over it only when it
    // is complete, so that a crash or a full disk never leaves the options
    // half written.
    // Unbuffered, so that a short write (disk full, file size limit) shows in
    // the count write() returns: a buffered QSaveFile can commit a truncated
    // file when the failure only happens while it flushes.
    QSaveFile file(iniPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QString SettingsMissingMessage(const QString &programFolder)
{
    return u"请检查"_qs + programFolder + u"\\Setting.ini配置文件是否存在"_qs;
}

} // namespace tarnview
