// The SQL texts of the baseline database's self discovery query, as the update manager's tables
// name their columns.
#pragma once

#include <QString>

namespace selfdiscoverysql {

// The components of the baseline database that the update manager must discover on the server:
// a software key whose expected path holds ":sd:", or "firmware" with one of the device markers.
// The double-quoted words are SQLite string literals; LIKE ignores the case of ASCII letters.
inline const char kSelfDiscoveryTemplate[] = "select %1 where %2 AND %3 AND (%4 OR %5)";
inline const char kSelfDiscoveryColumns[] = "DISTINCT [CComponent].component_file_name_h_STRING FROM CComponent,CSWKey";
inline const char kSelfDiscoveryJoin[] = "[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG";
inline const char kSelfDiscoveryPackages[] = "([CComponent].component_file_name_h_STRING like \"%.rpm\" OR "
                                      "[CComponent].component_file_name_h_STRING like \"%.kpak\")";
inline const char kSelfDiscoveryPath[] = "[CSWKey].sw_key_expected_path_h_STRING like \"%:sd:%\"";
inline const char kSelfDiscoveryFirmware[] =
    "([CSWKey].sw_key_expected_path_h_STRING like \"%firmware%\"\t\t\t"
    "AND ([CSWKey].sw_key_expected_path_h_STRING like \"%:QLOGIC%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:EMULEX%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:BROCADE%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:NIC%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:INTEL_NIC%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:NETXEN_NIC%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:TAPE%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:SEP%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:BPM%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:broadcom%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:sashba%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:lom%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:legacy%\"\t\t\t\t"
    "OR [CSWKey].sw_key_expected_path_h_STRING like \"%:sactrl%\"\t\t\t\t)\t\t\t)\t\t";
// Every rpm and kpak component the database knows.
inline const char kKnownComponentsQuery[] =
    "select DISTINCT component_file_name_h_STRING FROM CComponent where component_file_name_h_STRING like "
    "\"%.rpm\" OR component_file_name_h_STRING like \"%.kpak\"";

inline QString selfDiscoveryQuery()
{
    return QString::fromLatin1(kSelfDiscoveryTemplate)
        .arg(QLatin1String(kSelfDiscoveryColumns), QLatin1String(kSelfDiscoveryJoin),
             QLatin1String(kSelfDiscoveryPackages), QLatin1String(kSelfDiscoveryPath),
             QLatin1String(kSelfDiscoveryFirmware));
}

} // namespace selfdiscoverysql
