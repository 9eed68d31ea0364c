/*
 * Adds a client certificate for the connection to Tesk, after checking that the Tesk version
 * supports it. The certificate path comes from the command's parameters, while the key path and an
 * optional password are asked for interactively. The certificate is first handed to the adapter
 * and tried in a real connection, and is stored only if that succeeds. The password is kept in a
 * member that the destructor wipes, so it must not share its buffer with other strings.
 */
#include "config/addcertificatecommandexecutor.h"

#include "global/global.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"

#include <QFileInfo>

#include <cstring>

namespace {

// A float like the firmware value it is compared with: 2.10 as a float lies slightly below 2.10 as
// a double, so a double limit would refuse firmware 2.10 itself.
const float kFirstFirmware = 2.10f;

// Overwrites the text's characters where no other string shares them, then empties it.
void wipe(QString &text)
{
    // Calling data() on a shared string would detach it and zero only the new copy, hence the
    // test. explicit_bzero is used because a plain memset before the text is released could be
    // optimized away.
    if (text.isDetached())
        explicit_bzero(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

// A copy that shares nothing with the original, so that the original can be wiped.
QString unsharedCopy(const QString &text)
{
    return QString(text.constData(), text.size());
}

} // namespace

CAddCertificateCommandExecutor::CAddCertificateCommandExecutor(bool runningAsService, bool silent,
                                                               CVYNMetadataInterface *metadataInterface,
                                                               CZEPAdapter *adapter, const HIntentList &parameters)
    : CCommandExecutor(runningAsService, silent, metadataInterface), m_adapter(adapter), m_parameters(parameters)
{
}

CAddCertificateCommandExecutor::~CAddCertificateCommandExecutor()
{
    // Done here so that the password is wiped on every way out of execute.
    wipe(m_privateKeyPassword);
}

bool CAddCertificateCommandExecutor::isCommandAllowed()
{
    int generation = 0;
    float firmware = 0;
    if (m_adapter->getTeskVersion(generation, firmware, true) != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to get Tesk version"));
        return false;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Tesk version is %1, %2").arg(generation).arg(double(firmware)));
    // Both conditions must hold: 5 with 2.10 passes, 5 with 2.05 does not.
    if (generation > 4 && firmware >= kFirstFirmware)
        return true;
    displayAndLog(QStringLiteral("Adding certificates is supported only for Tesk 5 with version greater than or equal "
                                 "to 2.10"),
                  true, true, KindInfo, 7);
    return false;
}

int CAddCertificateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 15;
    bool ok = false;
    const HSharedPtr first = m_parameters.value(0);
    // Only the first parameter is looked at. If it is absent or has another name, the path stays
    // empty and the file check below decides.
    if (first && first->getString(QStringLiteral("parameter_name"), ok) == QLatin1String("FILENAME"))
        m_certificatePath = first->getString(QStringLiteral("parameter_value"), ok);
    if (!isPresent(m_certificatePath))
        return 1;
    m_privateKeyPath = ask(QStringLiteral("Enter private key path :"), true);
    if (!isPresent(m_privateKeyPath))
        return 1;
    QString answer = ask(QStringLiteral("Does private key has an associated password(yes/no) :"), true);
    // Any answer containing "yes" in any case counts; every other answer leaves the password
    // empty. The password is read with echo off.
    if (answer.contains(QLatin1String("yes"), Qt::CaseInsensitive))
        m_privateKeyPassword = ask(QStringLiteral("Enter private key password :"), false);
    wipe(answer);
    return addCertificate() ? 0 : 1;
}

bool CAddCertificateCommandExecutor::addCertificate()
{
    VYN_LOG(CLogger::Info, QStringLiteral("Adding the certificate"));
    const QString certificate = CGlobal::hostPath(m_certificatePath);
    const QString key = CGlobal::hostPath(m_privateKeyPath);
    // The adapter gets its own copy, since a shared buffer would keep the destructor from
    // overwriting the member.
    m_adapter->setTeskCertificate(certificate, key, unsharedCopy(m_privateKeyPassword));
    QString reply;
    bool stored = false;
    QString message = QStringLiteral("Tesk connection was unsuccessful. Try again or verify Tesk is in CAC mode and "
                                     "that this certificate has been imported");
    // The connection test uses the certificate set just above, so the order matters. When it
    // fails, nothing is stored and the message prepared before stands.
    if (m_adapter->testConnection(reply)) {
        stored = m_adapter->storeCertificate(certificate, key, unsharedCopy(m_privateKeyPassword)) == 0;
        message = stored ? QStringLiteral("Successfully connected to Tesk. Use the command vyn -clearcertificate to "
                                          "clear stored Tesk certificate.")
                         : QStringLiteral("Error while saving certificate to database.");
    }
    CGlobal::printMessage(message, true);
    VYN_LOG(CLogger::Info, message);
    return stored;
}

QString CAddCertificateCommandExecutor::ask(const QString &prompt, bool echo)
{
    QString typed = CGlobal::readPassword(prompt, echo);
    const QString answer = typed.trimmed();
    // If there was nothing to trim, both strings can share one buffer; wipe then only lets go of
    // it and the answer stays intact. Otherwise the untrimmed text is overwritten.
    wipe(typed);
    return answer;
}

bool CAddCertificateCommandExecutor::isPresent(const QString &path)
{
    // A directory fails this test as well as a missing path. The message shows the path as given,
    // without the host prefix handling.
    if (QFileInfo(CGlobal::hostPath(path)).isFile())
        return true;
    displayAndLog(QStringLiteral("The file %1 is not present in the provided location").arg(path), true, true,
                  KindError);
    return false;
}
