// The blackbox feeder interface (service 17): classes, feeders, code and field descriptions,
// data records, and the blackbox's small file and directory store. One shared channel; every
// operation is one 1,008-byte request, retried once after a channel reset. Results are -1 for
// refused arguments or a failed exchange.
#pragma once

#include <atomic>
#include <cstdint>

// 1 when the blackbox channel exists, else 0. The channel module must be initialised.
int InitBlackboxLibrary();
void TerminateBlackboxLibrary();

// The 16-bit sequence counter of blackbox requests.
extern std::atomic<uint16_t> BlackboxSequenceCounter;

int AllocateBlackboxClass(const char *name);
int RegisterBlackboxFeeder(const char *name, int classNumber, uint32_t flags, int size, uint32_t *handle);
int RegisterBlackboxArrayFeeder(const char *name, int classNumber, uint32_t flags, int size, int count,
                                uint32_t *handle);
int UnregisterBlackboxFeeder(uint32_t handle);
int SetBlackboxFeederCode(uint32_t handle, uint32_t code);
// Lists of 96-byte descriptions, at most ten.
int DescribeBlackboxClass(uint32_t handle, int size, const void *descriptions);
int DescribeBlackboxCode(uint32_t handle, int size, const void *descriptions);
int DescribeBlackboxField(uint32_t handle, int size, const void *descriptions);
int SetBlackboxFilter(uint32_t handle, int type, int count, const uint32_t *filters);
// Records of at most 976 bytes.
int LogBlackboxData(uint32_t handle, const void *data, int size);
int LogBlackboxText(uint32_t handle, const char *text);
int LogBlackboxDataArray(uint32_t handle, const void *data, int size);
int LogBlackboxDataInstance(uint32_t handle, int instance, int field, const void *data, int size);
int LogBlackboxDataInstance(uint32_t handle, int instance, const void *data, int size);
int LogBlackboxDataStatic(uint32_t handle, const void *data, int size);

// The file store; reads and writes move at most 512 bytes.
int OpenBlackboxFile(const char *name, const char *mode);
int CloseBlackboxFile(int handle);
int ReadBlackboxFile(int handle, void *buffer, int length);
int WriteBlackboxFile(int handle, const void *data, int length);
int SeekBlackboxFile(int handle, int offset, int origin);
int DeleteBlackboxFile(const char *name);
int GetBlackboxFileSize(const char *name);

// A directory entry: the name's length in the byte before its 64-byte name.
struct BLACKBOX_DIR_ENTRY
{
    uint8_t Reserved[7];
    uint8_t NameLength;
    char Name[64];
};
static_assert(sizeof(BLACKBOX_DIR_ENTRY) == 72, "a directory entry is 72 bytes");

int OpenBlackboxDir(const char *path);
// The answer's result, or -3 when the directory has no further entry.
int ReadBlackboxDir(int handle, BLACKBOX_DIR_ENTRY *entry);
int CloseBlackboxDir(int handle);
int ChangeBlackboxDir(const char *path);
int RewindBlackboxDir(int handle);
