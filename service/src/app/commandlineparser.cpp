#include "app/commandlineparser.h"

#include "logger/logger.h"

namespace {

bool parseFailed()
{
    VYN_LOG(CLogger::Info, QStringLiteral("at the end of the parseSingleCommand status is false"));
    return false;
}

} // namespace

CCommandLineParser::CCommandLineParser(CVYNMetadataInterface *metadataInterface)
    : m_metadataInterface(metadataInterface)
{
    initCommandWordTable();
}

CCommandLineParser::~CCommandLineParser()
{
    m_commandWords.clear();
}

void CCommandLineParser::initCommandWordTable()
{
    static const struct {
        const char *word;
        int index;
    } kWords[] = {{"HELP", CommandHelp},
                  {"?", CommandHelp},
                  {"STATUS", CommandStatus},
                  {"STAGE", CommandStage},
                  {"DEPLOY", CommandDeploy},
                  {"DEPLOYREBOOT", CommandDeployReboot},
                  {"SET", CommandSet},
                  {"IMPORTCONFIG", CommandImportConfig},
                  {"EXPORTCONFIG", CommandExportConfig},
                  {"REGISTER", CommandRegister},
                  {"DEREGISTER", CommandDeregister},
                  {"CLEARSTAGING", CommandClearStaging},
                  {"ACTIVATE", CommandActivate},
                  {"STOP", CommandStop},
                  {"START", CommandStart},
                  {"VERSION", CommandVersion},
                  {"DEPLOYFINISH", CommandDeployFinish},
                  {"VERIFY", CommandVerify},
                  {"ISSELFUPDATE", CommandIsSelfUpdate},
                  {"CONFIGURE", CommandConfigure},
                  {"IMPORTKEYS", CommandImportKeys},
                  {"IMPORTCONFIGFROMKDP", CommandImportConfigFromKdp},
                  {"CLEARTESKCREDS", CommandClearTeskCreds},
                  {"ADDCERTIFICATE", CommandAddCertificate},
                  {"CLEARCERTIFICATE", CommandClearCertificate}};
    m_commandWords.clear();
    for (const auto &entry : kWords)
        m_commandWords.insert(QLatin1String(entry.word), entry.index);
}

bool CCommandLineParser::parse(const QString &commandLine)
{
    VYN_LOG(CLogger::Debug, QStringLiteral("Command without EXE name: %1").arg(maskCommandText(commandLine)));
    if (commandLine.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("No command provided"));
        return false;
    }
    return parseSingleCommand(commandLine);
}

bool CCommandLineParser::parseSingleCommand(const QString &commandLine)
{
    if (!commandLine.startsWith(QLatin1Char('-')) && !commandLine.startsWith(QLatin1Char('/'))) {
        VYN_LOG(CLogger::Info, QStringLiteral("Command %1 is invalid").arg(maskCommandText(commandLine)));
        return parseFailed();
    }
    const int blank = commandLine.indexOf(QLatin1Char(' '));
    const QString word = (blank < 0 ? commandLine : commandLine.left(blank)).mid(1).trimmed().toUpper();
    const QString parameters = blank < 0 ? QString() : commandLine.mid(blank + 1).trimmed();
    const auto found = m_commandWords.constFind(word);
    if (found == m_commandWords.constEnd()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Command %1 is invalid").arg(maskCommandText(word)));
        return parseFailed();
    }
    if (m_command)
        m_command->initialize(found.value(), word, parameters);
    else
        m_command = std::make_unique<CCommand>(found.value(), word, parameters, m_metadataInterface);
    return m_command->validateParameters() || parseFailed();
}

HSharedPtr CCommandLineParser::getCommandIntent() const
{
    if (!m_command)
        return HSharedPtr();
    HSharedPtr tree = m_command->commandIntent();
    return tree && tree->hasMember(QStringLiteral("command_name")) ? tree : HSharedPtr();
}
