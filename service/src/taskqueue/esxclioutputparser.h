// Reads the console text that esxcli prints after a software install into a result code and an
// update result identifier, and a component's name and display version from esxcli's key-value
// output. It runs nothing and reads no file; what it does not recognise ends in code 7 and is logged.
#pragma once

#include <QMap>
#include <QString>

class CEsxcliOutputParser
{
public:
    // Result codes of an install output.
    enum ResultCode {
        Installed = 0,
        RebootRequired = 1,
        HostNotChanged = 2,
        DowngradeError = 3,
        AcceptanceLevelError = 6,
        NotRecognised = 7,
        NoTrustedSigner = 100,
    };
    // The component type of an esxcli software install's output, the only one read.
    static constexpr int kInstallOutput = 0;

    CEsxcliOutputParser();

    // Clears the header, the attributes, the error text and the result; the console output, the
    // code and the identifier keep their values.
    void reset();
    // Reads an install output and makes a result present: 0. Another component type: 1, nothing read.
    int parse(const QString &consoleText, int componentType);
    // 0 with the code and identifier when a result is present; else 1, the arguments untouched.
    int getResult(int &resultCode, QString &resultIdentifier) const;
    // Takes a firmware package's return code as the code, with the identifier of that code, which
    // is also handed back. Makes no result present.
    void setResultType(int resultCode, QString &resultIdentifier);
    // The display version in a component query's key-value output; the component's name goes to
    // componentName when both are found, which ends the reading.
    static QString parseComponentNameVersion(const QString &keyValueText, QString &componentName);

private:
    void parseHeader();
    void parseInstallationResult();
    void classifyMessage();
    void classifyResultBlock();
    void setResult(int code, const char *identifier);
    // An ERROR entry about the console output, followed by the output itself.
    void reportUnrecognised(const QString &error) const;

    QString m_consoleOutput;
    QString m_header;
    QMap<QString, int> m_headerTable;
    QMap<QString, QString> m_attributes;
    QString m_errorText;
    int m_resultCode = Installed;
    QString m_resultIdentifier;
    bool m_resultPresent = false;
};
