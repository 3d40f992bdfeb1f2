// The target file of a run, never changed in place: the result goes into a new file
// beside it (a copy of the target when there is one), which is flushed to disk and renamed
// over the target only once everything has succeeded. Until then the target stays byte for
// byte as it was, whatever fails.
//
// One run at a time writes a target: the run holds an exclusive lock on a lock file beside
// it, named .tvreg-HASH.lock after the target's resolved path, and a second run on the
// same target fails at once, naming the first. The partial file is .tvreg-HASH-PID.partial
// in the same folder; a run stopped by SIGKILL or a lost machine can leave it behind, and
// the next run on that target removes it.
//
// Used by process 0 alone.
#pragma once

#include <cstdint>
#include <string>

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

    // Makes the partial file: a copy of the target when it exists, a new empty HDF5 file
    // otherwise, with `bytes` more reserved on disk, so that a full disk or a file-size
    // limit is found before any work. Throws VolumeError with the system's reason.
    void create(int64_t bytes);
    // Flushes the partial file to disk and renames it over the target.
    void commit();

private:
    std::string given_;
    std::string target_;
    std::string folder_;
    std::string lock_;
    std::string partial_;
    int lock_fd_ = -1;
    bool created_ = false;
    bool committed_ = false;
};
