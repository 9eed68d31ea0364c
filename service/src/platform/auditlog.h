// The audit log: the agent's audit records in the controller's blackbox, as data records of one
// feeder "VYN" in one class "VYN" under a code type per kind of record, and in syslog.
#pragma once

#include "logger/auditloginterface.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class CAuditLog : public QObject, public CAuditLogInterface
{
public:
    // Holds a use of the channel module for its life and connects to the blackbox at once.
    CAuditLog();
    ~CAuditLog() override;

    bool isInitialized() const override { return m_initialized; }
    bool writeText(const QString &text, int code) override;
    bool writeRecord(const QString &text, int resultCode, const QString &baseText, bool appendResult, int targets,
                     int kind) override;
    void cleanup();

private:
    struct CCodeType
    {
        int severity;
        QString name;
        int code;
        bool registered;
    };

    // A code type and the message logged when it cannot be registered.
    struct CChoice
    {
        CCodeType *type;
        const char *failure;
    };

    // The text cut at character boundaries into pieces of at most `budget` UTF-8 bytes.
    static QStringList splitPieces(const QString &text, int budget);

    bool initialize();
    static std::unique_ptr<CCodeType> createCodeType(int code, int severity, const char *name);
    void describeCodeType(CCodeType *type);
    bool UploadFieldDescriptor(const QByteArray &description);
    int logChunk(int code, const QString &piece, const QString &recordId, int index, int count, bool event);
    bool logRecord(int code, const QString &text, const QString &recordId, bool appendResult,
                   const QString &baseText, bool event);
    bool writeBlackboxRecord(const QString &text, int code, const QString &baseText, bool appendResult);
    bool writeSyslog(const QString &text, int code, const QString &baseText, bool appendResult);
    CChoice chooseCodeType(int code, bool event) const;
    QByteArray codeDescription(const CCodeType &type) const;
    QByteArray fieldDescription(const CCodeType &type, int index) const;

    // The feeder calls, each logging its failure.
    bool allocateClass();
    bool registerFeeder();
    // Gives back the library use (and the feeder) of an earlier initialisation.
    void releaseLibrary();

    int m_outputMask = 3;
    bool m_initialized = false;
    std::unique_ptr<CCodeType> m_criticalType;
    std::unique_ptr<CCodeType> m_warningType;
    std::unique_ptr<CCodeType> m_informationType;
    std::unique_ptr<CCodeType> m_componentInstallationType;
    std::unique_ptr<CCodeType> m_onDemandType;
    std::unique_ptr<CCodeType> m_serviceType;
    std::unique_ptr<CCodeType> m_installerType;
    QString m_recordId;
    quint32 m_classNumber = 0;
    quint32 m_feederHandle = 0;
    bool m_libraryOpen = false;
};
