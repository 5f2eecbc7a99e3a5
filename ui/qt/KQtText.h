// Conversions between the engine's 8-bit texts and Qt's strings: UTF-8 when the bytes are valid
// UTF-8, else Latin-1 (news headers come in either), so no byte is lost or shown as garbage.
#pragma once

#include <QString>
#include <string>

inline QString ToQ(const std::string& s) {
    QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    if (q.contains(QChar::ReplacementCharacter))
        q = QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
    return q;
}
inline QString ToQ(const char* s) { return ToQ(std::string(s ? s : "")); }
inline std::string FromQ(const QString& q) { return q.toUtf8().toStdString(); }
