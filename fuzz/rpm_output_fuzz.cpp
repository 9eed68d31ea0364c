// rpm's signature-check output and its signature query as the security utility reads them, from
// an rpm of our own (first in PATH) that prints the input. The input is the package's file name
// (a length-prefixed piece), the check's output (another) and the query's (the rest); "%p" in an
// output stands for the package's path. Nothing is accepted as signed without a verified
// signature line: the package's path, a colon, results that name a signature kind, hold no
// "NOT OK" and end in "OK". No key is accepted but one whose id ends the query's text and whose
// short id is an accepted signer's.
#include "fuzzsupport.h"

#include "platform/securityresources.h"
#include "platform/securityutilitylinux.h"

#include <QDir>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <string>

namespace {

const char kAcceptedShortId[] = "0badc0de";

std::string s_root;

// The rpm that answers "--checksig" with one file and "-qp" with the other.
void installRpm()
{
    fuzz::installTool("rpm", "#!/bin/sh\ncase \"$1\" in\n--checksig) exec cat '" + s_root + "/checksig' ;;\n"
                             "-qp) exec cat '" + s_root + "/query' ;;\nesac\nexit 1\n");
}

// The package's file name: the piece with no "/" or NUL, ending in ".rpm".
QString packageName(const std::string &piece)
{
    QString name = QString::fromUtf8(piece.data(), int(piece.size()));
    name.remove(QLatin1Char('/')).remove(QChar(0));
    return name + QStringLiteral(".rpm");
}

std::string withPath(std::string text, const std::string &path)
{
    for (size_t at = text.find("%p"); at != std::string::npos; at = text.find("%p", at + path.size()))
        text.replace(at, 2, path);
    return text;
}

bool namesASignatureKind(const QString &results)
{
    for (QString word : results.split(QLatin1Char(' '))) {
        word.remove(QLatin1Char('(')).remove(QLatin1Char(')'));
        if (QStringList{"signatures", "pgp", "gpg", "rsa", "dsa"}.contains(word))
            return true;
    }
    return false;
}

bool hasVerifiedLine(const QString &output, const QString &path)
{
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (!line.startsWith(path + QLatin1Char(':')))
            continue;
        const QString results = line.mid(path.size() + 1).simplified();
        if (!results.contains(QLatin1String("NOT OK")) && results.endsWith(QLatin1String("OK"))
            && namesASignatureKind(results))
            return true;
    }
    return false;
}

bool endsInAcceptedKeyId(const QString &query)
{
    static const QRegularExpression keyId(QStringLiteral("Key ID [0-9A-Fa-f]{8,}([0-9a-f]{8})$"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = keyId.match(query.simplified());
    return match.hasMatch() && match.captured(1) == QLatin1String(kAcceptedShortId);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    s_root = fuzz::hostRoot();
    installRpm();
    QDir().mkpath(QString::fromStdString(s_root + "/stage"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CSecurityUtilityLinux security(CSecurityResources(
        QString::fromStdString(s_root + "/resources"), {CSignerKey{kAcceptedShortId, QStringLiteral("65f0a1b2")}}));
    fuzz::Input input(data, size);
    const QString path = QString::fromStdString(s_root) + QStringLiteral("/stage/") + packageName(input.piece());
    const std::string checksig = withPath(input.piece(), path.toStdString());
    const std::string query = withPath(input.rest(), path.toStdString());
    fuzz::put(s_root + "/checksig", checksig);
    fuzz::put(s_root + "/query", query);
    if (security.checksigOne(path) == 0)
        fuzz::require(hasVerifiedLine(QString::fromStdString(checksig), path),
                      "a package passes the check only with a verified signature line");
    if (security.hasKnownKey(path) == 0)
        fuzz::require(endsInAcceptedKeyId(QString::fromStdString(query)), "only an accepted signer's key is known");
    return 0;
}
