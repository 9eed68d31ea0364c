// The reader of the configuration file that EXPORTCONFIG writes: entries of a "[<KEYWORD>]" line
// and one value line, read into parameter records for the settings step.
#pragma once

#include "app/command.h"
#include "hintent/chintent.h"

#include <QString>

#include <functional>

// The value check of one keyword index; it may rewrite the value it is given.
using ConfigValueCheck = std::function<bool(int index, QString &value)>;

// The index of an upper-case keyword, the public table first; false when in neither.
bool getConfigKeywordIndex(const QString &keyword, const SettingsKeywordTable &publicTable,
                           const SettingsKeywordTable &internalTable, int &index);

// Reads the file into entries (parameter_name, parameter_index, parameter_value) in file order. On
// the first broken rule, or a file that cannot be opened, logs why and returns false with entries
// emptied.
bool readConfigFile(const QString &path, const SettingsKeywordTable &publicTable,
                    const SettingsKeywordTable &internalTable, const ConfigValueCheck &isValidValue,
                    HIntentList &entries);

// Whether the reader takes this value back as written for the keyword of that index (an empty value
// is dropped by the reader without failing it). The check runs quietly on a copy.
bool isReadableConfigValue(int index, const QString &value);
