// What tells the versions of a file apart, and a file held open against writers, for the
// program's checks that what it reads and replaces is what it checked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// A version of a file as every machine that mounts it sees it: its size and its last
// modification, to the nanosecond; size -1 when there is no such file.
struct FileVersion {
    int64_t size = -1;
    int64_t modified_ns = 0;

    bool operator==(const FileVersion& other) const { return size == other.size && modified_ns == other.modified_ns; }
    bool operator!=(const FileVersion& other) const { return !(*this == other); }
};

FileVersion version_of(const std::string& file);

// A file and its version on this machine: device and inode, and the last change of its
// metadata besides the version; compared before a rename replaces it.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    FileVersion version;
    int64_t changed_ns = 0;

    bool operator==(const FileIdentity& other) const
    {
        return exists == other.exists && (!exists || (device == other.device && inode == other.inode &&
                                                      version == other.version && changed_ns == other.changed_ns));
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

FileIdentity identity_of(const std::string& file);
FileIdentity identity_of(int fd);

// Whether another program holds `file` open for writing with HDF5's file lock (an
// exclusive lock on the whole file), so that opening it for reading fails.
bool held_by_a_writer(const std::string& file);

// The message for a file that held_by_a_writer, named as `what` ("the input in.h5").
std::string held_by_a_writer_text(const std::string& what);

// The file `file` held open (with open(2)'s `flags`) with the shared lock HDF5 takes to
// read, for as long as this lives: programs that write HDF5 files with locks cannot open it
// for writing meanwhile. Throws VolumeError when a writer holds it now (`what` names it in
// the message, as "the input in.h5") or it cannot be opened.
class HeldFile {
public:
    HeldFile(const std::string& file, const std::string& what, int flags);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};
