// Writing whole buffers to a file descriptor.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Writes all size bytes, resuming after short writes and interruptions; false on an error.
inline bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}
