// Turns the command line of an on-demand run into one checked command and its command tree.
#pragma once

#include "app/command.h"

#include <QHash>
#include <QString>

#include <memory>

class CCommandLineParser
{
public:
    explicit CCommandLineParser(CVYNMetadataInterface *metadataInterface);
    ~CCommandLineParser();
    CCommandLineParser(const CCommandLineParser &) = delete;
    CCommandLineParser &operator=(const CCommandLineParser &) = delete;

    bool parse(const QString &commandLine);
    // The command tree of the last parse when its check succeeded; null otherwise.
    HSharedPtr getCommandIntent() const;

private:
    void initCommandWordTable();
    bool parseSingleCommand(const QString &commandLine);

    CVYNMetadataInterface *m_metadataInterface = nullptr;
    std::unique_ptr<CCommand> m_command;
    QHash<QString, int> m_commandWords;
};
