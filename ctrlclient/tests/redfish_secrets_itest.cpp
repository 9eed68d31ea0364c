// Secrets of a Redfish session leave no copy behind: after a password login through the BLOB
// tunnel, a request and the logout, neither the password nor the session token is anywhere in
// the process's writable memory. The controller runs in a child process, so that only the
// client's memory is searched.
#include "channel_itest_support.h"
#include "redfish.h"

#include "ctrlsim/redfishservice.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const size_t kPasswordLength = 24;
const size_t kChunk = 1 << 20;

// Copies of the bytes in the readable and writable mappings of the process, the bytes at
// `own` not counted. Mappings above 1 GiB (the sanitizers' shadow) hold no program data.
size_t copiesInMemory(const char *own, size_t length)
{
    void *chunk = mmap(nullptr, kChunk + length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(chunk, MAP_FAILED);
    const uintptr_t chunkStart = reinterpret_cast<uintptr_t>(chunk);
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    std::ifstream maps("/proc/self/maps");
    size_t copies = 0;
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r'
            || perms[1] != 'w' || end - start > (uintptr_t(1) << 30) || start == chunkStart)
            continue;
        for (uintptr_t at = start; at < end; at += kChunk) {
            const size_t wanted = std::min<uintptr_t>(kChunk + length - 1, end - at);
            const ssize_t n = pread(mem, chunk, wanted, static_cast<off_t>(at));
            if (n <= 0)
                break;
            const char *bytes = static_cast<const char *>(chunk);
            for (const char *p = bytes; (p = static_cast<const char *>(
                                             memmem(p, static_cast<size_t>(n) - (p - bytes), own, length)));
                 ++p) {
                const uintptr_t address = at + static_cast<uintptr_t>(p - bytes);
                if (address != reinterpret_cast<uintptr_t>(own) && address < at + kChunk) {
                    ++copies;
                    ADD_FAILURE() << "a copy at " << std::hex << address << " in " << line;
                }
            }
        }
    }
    close(mem);
    munmap(chunk, kChunk + length);
    return copies;
}

class RedfishSecrets : public channeltest::CChannelTest
{
protected:
    void TearDown() override
    {
        if (m_child > 0) {
            close(m_hold);
            waitpid(m_child, nullptr, 0);
        }
        CChannelTest::TearDown();
    }

    // A controller without channel security (logins make REST sessions) in a child process,
    // with an account "admin" of a fresh random password, which lands in `password`.
    void startController(char (&password)[kPasswordLength + 1])
    {
        int ready[2], hold[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(hold), 0);
        fflush(nullptr);
        m_child = fork();
        ASSERT_GE(m_child, 0);
        if (m_child == 0) {
            close(ready[0]);
            close(hold[1]);
            serve(ready[1], hold[0]);
        }
        close(ready[1]);
        close(hold[0]);
        m_hold = hold[1];
        ASSERT_EQ(read(ready[0], password, kPasswordLength), static_cast<ssize_t>(kPasswordLength))
            << "the controller did not start";
        password[kPasswordLength] = 0;
        close(ready[0]);
        initialize();
    }

private:
    [[noreturn]] static void serve(int ready, int hold)
    {
        ctrlsim::CConfig config;
        config.generation = 4;
        std::string password(kPasswordLength, 'a');
        std::ifstream random("/dev/urandom", std::ios::binary);
        for (char &c : password)
            c = static_cast<char>('a' + static_cast<unsigned char>(random.get()) % 26);
        ctrlsim::CSimulator sim(config);
        ctrlsim::CRedfishService service;
        service.setAccounts({{"admin", password}});
        service.attachTunnel(sim.controller().blobs());
        if (sim.start() && write(ready, password.data(), password.size()) > 0) {
            char end;
            while (read(hold, &end, 1) > 0)
                ;
        }
        _exit(0);
    }

    pid_t m_child = -1;
    int m_hold = -1;
};

TEST_F(RedfishSecrets, NoCopyOfThePasswordOrTheTokenOutlivesTheSession)
{
    char password[kPasswordLength + 1];
    startController(password);
    char token[128] = {};
    {
        redfish::Client client("LOCAL:");
        ASSERT_EQ(client.Login("admin", password), 0);
        ASSERT_FALSE(client.AuthToken().IsEmpty());
        ASSERT_LT(client.AuthToken().Length(), sizeof token);
        std::memcpy(token, client.AuthToken().CStr(), client.AuthToken().Length());
        nvsrv::HttpResponse response;
        ASSERT_EQ(client.Transaction("GET", "/redfish/v1/Managers/1", nullptr, nullptr, 0, response), 0);
    }
    EXPECT_EQ(copiesInMemory(password, kPasswordLength), 0u) << "password";
    EXPECT_EQ(copiesInMemory(token, std::strlen(token)), 0u) << "token";
}

} // namespace
