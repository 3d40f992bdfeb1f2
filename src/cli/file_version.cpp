/*
 * Takes a file's identity from stat or fstat, and tests or holds a shared flock that conflicts
 * with a writer's exclusive one. A stat that fails for whatever reason yields the default
 * identity, with size -1. No lock request here waits: a conflict is reported at once.
 */
#include "cli/file_version.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/hdf5_volume.h"

namespace {

// Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileIdentity identity_from(const struct stat& info)
{
    return FileIdentity{true, info.st_dev, info.st_ino,
                        FileVersion{static_cast<int64_t>(info.st_size), nanoseconds(info.st_mtim)},
                        nanoseconds(info.st_ctim)};
}

// A shared lock without waiting on an open file: false when a writer holds it exclusively.
// File systems without locks hold nothing and keep nobody out.
bool share_lock(int fd) { return flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

}  // namespace

FileVersion version_of(const std::string& file) { return identity_of(file).version; }

FileIdentity identity_of(const std::string& file)
{
    struct stat info {};
    return stat(file.c_str(), &info) == 0 ? identity_from(info) : FileIdentity{};
}

FileIdentity identity_of(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 ? identity_from(info) : FileIdentity{};
}

bool held_by_a_writer(const std::string& file)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool held = !share_lock(fd);
    // Closing also drops the shared lock the probe may have just taken.
    close(fd);
    return held;
}

std::string held_by_a_writer_text(const std::string& what)
{
    return what +
           " is open for writing in another program (it holds the file's HDF5 lock); close it there, or name "
           "another file";
}

HeldFile::HeldFile(const std::string& file, const std::string& what, int flags)
    : fd_(open(file.c_str(), flags | O_NONBLOCK | O_CLOEXEC))
{
    if (fd_ < 0) {
        throw VolumeError("cannot open " + file + ": " + std::strerror(errno));
    }
    if (!share_lock(fd_)) {
        // A constructor that throws never reaches the destructor, so the descriptor is closed
        // here.
        close(fd_);
        throw VolumeError(held_by_a_writer_text(what));
    }
}

HeldFile::~HeldFile() { close(fd_); }
