// The progress watcher of one update-manager run: a thread that follows the run's execution-details
// file and turns each new status code into the agent's progress message on the controller.
#pragma once

#include "hintent/chintent.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

class CVYNMetadataInterface;

class CKolGranularUpdate : public QThread
{
    Q_OBJECT

public:
    // namesBeforeRun: the execution-details files that existed before the run; they are never
    // followed. metadata is not owned. No parent object.
    CKolGranularUpdate(const QStringList &namesBeforeRun, CVYNMetadataInterface *metadata);
    ~CKolGranularUpdate() override;

    // Asks the watch loop to make its final pass and end; does not wait for it.
    void stopWatching();
    // The absolute path of the newest execution-details file; empty when there is none.
    QString getLatestExecutionDetailsFile() const;
    // Reads the followed file once and sends what changed.
    void processExecutionDetailsFile();
    // True when the node results changed in this pass.
    bool processNodeResults(const HSharedPtr &details);
    // True when a new baseline status code was sent.
    bool processBaselineResults(const HSharedPtr &details);

protected:
    void run() override;

private:
    // Follows the newest file unless it existed before the run.
    void adoptNewFile();
    // Processes the followed file when it was modified after lastProcessed.
    void followAdoptedFile(QDateTime &lastProcessed);
    void send(const QString &code, const QString &arguments, bool split);

    QString m_adoptedFile;
    std::atomic<bool> m_stopRequested{false};
    QString m_lastBaselineCode;
    QString m_lastNodeCode;
    QString m_lastNodeArguments;
    QStringList m_namesBeforeRun;
    CVYNMetadataInterface *m_metadata;
};
