// The texts that several parts of the agent must spell identically. Each is written here once.
// They are constant-initialised character arrays, so that static objects built before main may
// read them; a QString is made from one where it is used.
#pragma once

#include <array>

namespace vynconst {

// Version forms of the running program.
inline constexpr char kVersion[] = "4.7.0";               // message identifiers, provider type
// The closing dot belongs to the value, so this text starts with kVersion but does not equal it.
// None of the five forms is derived from another, so a new version has to be written into each.
inline constexpr char kVersionRecord[] = "4.7.0.";        // ServiceVersion, vynversionDB, the logged version
inline constexpr char kVersionUnderscored[] = "4_7_0";    // provider type
inline constexpr char kVersionLink[] = "v4_7_0";          // registry and schema links
inline constexpr char kVersionDirectory[] = "4_7_0_";     // the version directory beside the installation

// Request states. Membership is tested without regard to case; "Idle" is accepted beside the list.
inline constexpr std::array<const char *, 12> kRequestStates = {
    "Pending",        "Staging",   "Staged",         "StageFailed",    "Installing",     "InstalledPendingReboot",
    "InstallFailed",  "Activating", "ActivateFailed", "Activated",     "ScheduleFailed", "Scheduled"};
// Not an element of the array, so a loop over kRequestStates misses it. The array's size is
// written out as 12: a thirteenth state does not compile until it is raised, and removing one
// without lowering it leaves a null pointer at the end.
inline constexpr char kRequestStateIdle[] = "Idle";

// Namespace names.
inline constexpr char kNamespaceNvVyn[] = "NVVYN";
inline constexpr char kNamespaceSettings[] = "Settings";
inline constexpr char kNamespaceSystemInventory[] = "SystemInventory";
inline constexpr char kNamespaceNvServerSettings[] = "NvServerSettings";
inline constexpr char kNamespaceBaselineSettings[] = "firmwaredriverbaselinesettings";
inline constexpr char kNamespaceMxTaskSettings[] = "mxtasksettings";
// Also the tail of the name above, so a substring or suffix test takes "mxtasksettings" for this
// one.
inline constexpr char kNamespaceTaskSettings[] = "tasksettings";
inline constexpr char kNamespaceUpdateTaskQueue[] = "updatetaskqueue";

// Request verbs of the controller gateway.
inline constexpr char kVerbGet[] = "rawget";
inline constexpr char kVerbPost[] = "rawpost";
inline constexpr char kVerbPatch[] = "rawpatch";
inline constexpr char kVerbPut[] = "rawput";
inline constexpr char kVerbDelete[] = "rawdelete";
// The five verbs above are "raw" and an HTTP method in lower case; this one and the next break
// that form, so no method can be had by cutting off the prefix.
inline constexpr char kVerbDownloadComponent[] = "downloadcomp";
inline constexpr char kVerbBlobStore[] = "nvcrate";

// Security states of the controller; "Production" compares with case.
inline constexpr char kSecurityProduction[] = "Production";
inline constexpr char kSecurityHigh[] = "High Security";
inline constexpr char kSecurityFips[] = "FIPS";
inline constexpr char kSecurityCnsa[] = "CNSA";

// The provider header of the agent's writes and its values.
inline constexpr char kProviderHeader[] = "X-VOLK-ZEP-PROVIDER-ID";
inline constexpr char kProviderRedfish[] = "VYN-PROVIDER";
// Ends with the whole of kProviderRedfish, so the two values can only be told apart by comparing
// the full text, not by a search for the shorter one.
inline constexpr char kProviderLegacy[] = "NVVYN-PROVIDER";

// Controller paths and path pieces.
inline constexpr char kPathServiceRoot[] = "/redfish/v1/";
// Spelled in a different case from the expanded path below, so a case-sensitive prefix test with
// one does not recognise the other.
inline constexpr char kPathTaskQueue[] = "/redfish/v1/updateService/updatetaskqueue/";
// The query asks the service to return the members' contents inside the collection, in place of
// links to be read one by one. Nothing can be appended to it as a further path segment.
inline constexpr char kPathTaskQueueExpanded[] = "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.";
inline constexpr char kPathRepositoryExpanded[] = "/redfish/v1/UpdateService/ComponentRepository/?$expand=.";
inline constexpr char kPathCertificateAuthentication[] =
    "/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/";
// The slashes on both sides make a search match a whole path segment: "/a/nvvyn/b" contains it,
// "/a/nvvyn2/b" and "/a/nvvyn" do not.
inline constexpr char kPathPieceNvVyn[] = "/nvvyn/";
inline constexpr char kPathPieceNvServerSettings[] = "/nvserversettings/";

// Member keys and values of controller resources.
inline constexpr char kKeyOdataId[] = "@odata.id";
inline constexpr char kKeyOdataType[] = "@odata.type";
inline constexpr char kKeyOdataContext[] = "@odata.context";
inline constexpr char kKeyMembers[] = "Members";
inline constexpr char kKeyMembersCount[] = "Members@odata.count";
inline constexpr char kKeyType[] = "Type";
inline constexpr char kKeyResources[] = "Resources";
inline constexpr char kKeyHref[] = "href";
inline constexpr char kKeyVirtualMedia[] = "VirtualMedia";
inline constexpr char kKeyMediaTypes[] = "MediaTypes";
inline constexpr char kKeyInserted[] = "Inserted";
inline constexpr char kKeyCertificateLoginEnabled[] = "CertificateLoginEnabled";
inline constexpr char kKeyStrictCacModeEnabled[] = "StrictCACModeEnabled";
inline constexpr char kKeyOem[] = "Oem";
inline constexpr char kKeyNvl[] = "Nvl";
inline constexpr char kKeyManager[] = "Manager";
inline constexpr char kKeyExternalManager[] = "ExternalManager";
inline constexpr char kValueCloudService[] = "Skyloom";
inline constexpr char kKeyExtendedInfo[] = "@Message.ExtendedInfo";
inline constexpr char kKeyMessageId[] = "MessageId";
inline constexpr char kKeyRegisterSequence[] = "RegisterSequence";
// A local record's own bookkeeping beside "etag" and "isWriteSynced": the members it holds ahead of
// the controller, kept only while it is ahead.
inline constexpr char kKeyAheadMembers[] = "aheadMembers";

// Update result identifiers of controller task-queue items.
inline constexpr char kResultUpdateFailed[] = "UpdateFailed";
inline constexpr char kResultSuccessFeedback[] = "SuccessFeedback";
// A prefix of "SuccessFeedback", so these identifiers have to be compared whole.
inline constexpr char kResultSuccess[] = "Success";
inline constexpr char kResultSystemResetRequired[] = "SystemResetRequired";
inline constexpr char kResultDeviceResetRequired[] = "DeviceResetRequired";
inline constexpr char kResultAlreadyUpToDate[] = "AlreadyUpToDate";
inline constexpr char kResultRepositoryUnavailable[] = "UpdateRepositoryUnavailable";
inline constexpr char kResultNotApplicable[] = "UpdateNotApplicable";
inline constexpr char kResultBadParameter[] = "UpdateBadParameter";
inline constexpr char kResultInvalidOs[] = "UpdateInvalidOS";
inline constexpr char kResultInvalidFile[] = "UpdateInvalidFile";
// The common tail of the system and device variants above; a suffix or substring test would match
// all three.
inline constexpr char kResultResetRequired[] = "ResetRequired";
inline constexpr char kResultCancelled[] = "UpdateCancelled";
inline constexpr char kResultDependencyFailure[] = "UpdateDependencyFailure";
inline constexpr char kResultInternalError[] = "InternalError";
inline constexpr char kResultTpmOverrideEnabled[] = "FWFlashTPMOverrideEnabled";

// Component installation.
inline constexpr char kComponentRemove[] = "esxcli software component remove -n";
inline constexpr char kVibRemove[] = "esxcli software vib remove -n";
inline constexpr char kBundleComponentList[] = "esxcli software sources component list -d";
// Carries its own closing space, so the component name can follow directly. The removal and list
// commands above end without one and need a separator before their argument.
inline constexpr char kComponentGet[] = " esxcli --formatter=keyvalue software component get -n ";
// The "./" resolves against the working directory, so the run has to start in the directory that
// holds this program.
inline constexpr char kExecuteComponent[] = "./Execute_Component";
// Two options in one text: a shell splits them, but a run without a shell has to pass them as two
// arguments.
inline constexpr char kExecuteComponentOptions[] = "-s -f";
inline constexpr char kComponentDirectory[] = "/opt/Klar_Component";
inline constexpr char kComponentLog[] = "/var/rmz/Component.log";
inline constexpr char kRpmRebootMarker[] = "/var/rmz/nvl-rpm-reboot-required";
inline constexpr char kPackageDescriptionDirectory[] = "/usr/share/vaverorido/";
inline constexpr char kComponentLogHeading[] =
    "\n=============== Klar Update Tool Installation Log ===============\n";
inline constexpr char kComponentLogClosing[] =
    "\n==================================================================\n";
inline constexpr char kComponentLogMissing[] = "\nError: Update log is not generated by component.\n";

// Signature and checksum checks.
inline constexpr char kSha512Check[] = "sha512sum -c";
inline constexpr char kSha512Suffix[] = ".sha512";
// Only a shell understands this redirection; in an argument list run without one it would reach
// the program as a plain word.
inline constexpr char kMergeErrors[] = "2>&1";
inline constexpr char kUpdateManagerShaPrefix[] = "kol";
inline constexpr char kServicePackShaPrefix[] = "kdp";
inline constexpr char kRpmCheckSignature[] = "--checksig";
// Group 1 is the package file. The lookahead stops the match at "NOT OK", so "a.rpm: digests
// signatures OK" matches and "a.rpm: digests SIGNATURES NOT OK" does not, although both end in
// "OK". With default options the text is judged as a whole, since [\s\S] also crosses line breaks:
// "NOT OK" on a later line fails it too.
inline constexpr char kRpmSignatureOkPattern[] = "^(.*\\.rpm):((?!NOT OK)[\\s\\S])*OK$";
inline constexpr char kRpmQueryPackageInfo[] = "-qpi";
inline constexpr char kRpmQuery[] = "-q";
// rpm files each imported public key as a package of this name, so querying it tells which keys
// are present.
inline constexpr char kRpmKeyPackage[] = "gpg-pubkey";
inline constexpr char kRpmImport[] = "--import";
inline constexpr char kTar[] = "tar";
inline constexpr char kTarExtract[] = "-xvf";
// Leaves the extracted files with the time of extraction instead of the archive's. It cannot stand
// directly after "-xvf", whose final f takes the next argument as the archive name.
inline constexpr char kTarTouch[] = "--touch";
inline constexpr char kImportedKeysFile[] = ".GPGimportkeys";
inline constexpr char kInstallDirectory[] = "/opt/vyn/";
inline constexpr char kRpmListAllGrep[] = "-qa | grep";
inline constexpr char kGrepSignature[] = "| grep -i signature";

// Update manager.
inline constexpr char kUpdateManagerOld[] = "nvkol_bin_x64";
// Contained in the older name above, so a substring test for it also matches "nvkol_bin_x64".
inline constexpr char kUpdateManager[] = "kol_bin_x64";
inline constexpr char kDropTableOld[] = "nvkol_drop_table_x64";
inline constexpr char kMigrationOld[] = "nvkol_migration_x64";
inline constexpr char kDropTable[] = "kol_drop_table_x64";
inline constexpr char kMigration[] = "kol_migration_x64";
inline constexpr char kGatherLogsScript[] = "gatherlogs.sh";
inline constexpr char kOnConfig[] = "nvoncfg";
inline constexpr char kOnConfigLibrary[] = "libnvoncfg64.so";
// A file name wildcard, not a regular expression: "nvkol_run_b12.txt" matches it.
inline constexpr char kUpdateManagerFilesPattern[] = "*kol*_b*.txt";
inline constexpr char kOptionInputFileEncrypted[] = "-inputfileenc";
inline constexpr char kOptionIgnoreWarnings[] = "-ignore_warnings";
inline constexpr char kOptionOverrideDb[] = "-overridedb";
inline constexpr char kOptionTpmBypass[] = "-tpmbypass";
inline constexpr char kOptionIgnoreTpm[] = "-ignore_tpm";
inline constexpr char kOptionVersion[] = "-v";
inline constexpr char kInputTargets[] = "[TARGETS]";
inline constexpr char kInputHost[] = "HOST=localhost";
inline constexpr char kInputCurrentCredential[] = "USECURRENTCREDENTIAL=YES";
inline constexpr char kInputEnd[] = "[END]";
// A bare key, unlike the complete KEY=VALUE lines above; the equals sign and the value have to be
// added.
inline constexpr char kInputTeskUserName[] = "TESK_USERNAME";
inline constexpr char kInputTeskPassword[] = "TESK_PASSWORD";
inline constexpr char kStageInputFile[] = "stageinputfile.txt";
inline constexpr char kDeployInputFile[] = "deployinputfile.txt";
inline constexpr char kVerifyInputFile[] = "verifyinputfile.txt";
inline constexpr char kUpdateManagerProduct[] = "Klar Update Manager";
inline constexpr char kUpdateManagerReports[] = "/tmp/NVKOL/localhost/";

// Data files, file names and directory names; "../" files lie beside the program directory.
inline constexpr char kRootDefaultsFile[] = "../data/VYN_Mk10.json";
inline constexpr char kTaskSettingsFile[] = "../data/VYNTasksettings.json";
inline constexpr char kRegisterSequenceFile[] = "../data/VYNRegisterSequence.json";
inline constexpr char kMessageRegistryFile[] = "../data/VYNRegistryEN_Redfish.json";
inline constexpr char kHelpFile[] = "../data/OnDemandHelp.txt";
inline constexpr char kExportedConfigurationBase[] = "VaveRoridoToolsConfiguration";
inline constexpr char kExportedInventoryFile[] = "ExportedSystemInventoryData.json";
inline constexpr char kStagingDirectoryName[] = "stagingdirectory";
inline constexpr char kServicePidFile[] = "/var/run/vmware/daemon-vyn-vyn.pid";

// Patterns.
inline constexpr char kUserInfoUriPattern[] = "htt[ps]+://.*:.*@.*";
inline constexpr char kUriMask[] = "<********>";
inline constexpr char kProductNamePattern[] = "Product Name: *(.+)";
inline constexpr char kGenerationPattern[] = "(Mk\\s*\\d+)";
// Group 1 is the controller generation, group 2 the version with exactly two decimals: "Tesk 5
// version 2.781" gives "5" and "2.78", while "Tesk 5 version 2.7" and "Tesk 7 version 1.10" do not
// match.
inline constexpr char kControllerVersionPattern[] = "Tesk ([456]) version ([0-9]+\\.[0-9][0-9])";

// Commands of the program itself and of the CONFIGURE command.
inline constexpr char kProgramName[] = "vyn";
inline constexpr char kVerifyWord[] = "-verify";
inline constexpr char kOptionOutputDirectory[] = "--outdir";
inline constexpr char kBiosArchive[] = "biosActuatorZIP";
inline constexpr char kStorageArchive[] = "localStorageActuatorZIP";
// The digits are optional and nothing anchors the end, so the unnumbered archive name matches, and
// so does "biosActuatorZIP.sig", with "biosActuatorZIP" as group 1.
inline constexpr char kBiosChunkPattern[] = "(biosActuatorZIP[0-9]*)";
inline constexpr char kStorageChunkPattern[] = "(localStorageActuatorZIP[0-9]*)";
inline constexpr char kBiosSignature[] = "biosActuatorZIP.sig";
inline constexpr char kStorageSignature[] = "localStorageActuatorZIP.sig";

} // namespace vynconst
