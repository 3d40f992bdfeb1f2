// The target file of a run, never changed in place: the result goes into a new file
// beside it (a copy of the target when there is one), which is flushed to disk and renamed
// over the target only once everything has succeeded. Until then the target stays byte for
// byte as it was, whatever fails.
//
// One run at a time writes a target: the run holds an exclusive lock on a lock file beside
// it, named .tvreg-HASH.lock after the target's resolved path, and a second run on the
// same target fails at once, naming the first; an existing target also carries a lock of
// its own, so that runs through its other names (hard links) are refused too.
//
// Other programs: an existing target is held open with the shared lock HDF5 takes to read,
// so that programs writing HDF5 with locks cannot open it for writing during the run; and
// its identity (device, inode, size, modification and change times) is compared again
// after the copy and before the rename, so that a change by a program that takes no lock
// fails the run instead of being discarded by the rename. The partial file is .tvreg-HASH-PID.partial
// in the same folder; a run stopped by SIGKILL or a lost machine can leave it behind, and
// the next run on that target removes it.
//
// Used by process 0 alone.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cli/file_version.h"

class ReplacedFile {
public:
    // Takes the lock for the file the user named `given` (a symlink is followed to the file
    // it names) and removes partial files that stopped runs left. Throws VolumeError when
    // the folder cannot be written or another run holds the lock.
    explicit ReplacedFile(const std::string& given);
    // Removes the partial file unless the result was committed, and releases the lock.
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    // The target after symlinks; whether it exists.
    const std::string& target() const { return target_; }
    bool target_exists() const;
    const std::string& partial() const { return partial_; }
    const std::string& lock() const { return lock_; }

    // Makes the partial file: a copy of the target (with its owner, group and mode, as far
    // as this user may set them) when it exists, a new empty HDF5 file otherwise, with
    // `bytes` more reserved on disk, so that a full disk or a file-size limit is found
    // before any work. Throws VolumeError with the system's reason.
    void create(int64_t bytes);
    // Flushes the partial file to disk and renames it over the target, unless another
    // program changed, made or removed the target since the lock was taken (VolumeError).
    void commit();

private:
    void take_lock_file();
    void hold_target();
    void require_unchanged_target() const;

    std::string given_;
    std::string target_;
    std::string folder_;
    std::string lock_;
    std::string partial_;
    int lock_fd_ = -1;
    std::unique_ptr<HeldFile> held_target_;
    struct stat target_info_ {};
    FileIdentity target_identity_;
    bool created_ = false;
    bool committed_ = false;
};
