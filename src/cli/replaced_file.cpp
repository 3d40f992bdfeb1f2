#include "cli/replaced_file.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "cli/hdf5_volume.h"

namespace fs = std::filesystem;

namespace {

std::string system_reason(int error) { return std::strerror(error); }

// The target file: an existing file after its symlinks, or a new name in an existing folder.
std::string resolved_target(const std::string& given)
{
    const fs::path path(given);
    struct stat info {};
    if (stat(given.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            throw VolumeError("cannot write " + given + ": it is " + kind_of_file(info.st_mode) +
                              ", not a regular file");
        }
        return fs::canonical(path).string();
    }
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw VolumeError("cannot write " + given + ": " +
                          (fs::exists(folder, error) ? folder.string() + " is not a folder"
                                                     : "the folder " + folder.string() + " does not exist"));
    }
    return (fs::canonical(folder) / path.filename()).string();
}

// A short name for the target that is the same for every spelling of it.
std::string hash_of(const std::string& text)
{
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
    return hex;
}

std::string this_run()
{
    char host[256] = "this machine";
    gethostname(host, sizeof host - 1);
    char started[32] = "";
    const std::time_t now = std::time(nullptr);
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    return "process " + std::to_string(getpid()) + " on " + host + ", started " + started;
}

std::string what_holds(int fd)
{
    char text[512] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string("a run that is starting");
}

std::string size_text(int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

ReplacedFile::ReplacedFile(const std::string& given) : given_(given), target_(resolved_target(given))
{
    folder_ = fs::path(target_).parent_path().string();
    if (target_exists() && access(target_.c_str(), W_OK) != 0) {
        throw VolumeError("cannot write " + given + ": " + system_reason(errno));
    }
    const std::string prefix = ".tvreg-" + hash_of(target_);
    lock_ = folder_ + "/" + prefix + ".lock";
    partial_ = folder_ + "/" + prefix + "-" + std::to_string(getpid()) + ".partial";
    take_lock_file();
    try {
        hold_target();
    } catch (const VolumeError&) {
        unlink(lock_.c_str());
        close(lock_fd_);
        throw;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix + "-", 0) == 0 && name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0 &&
            fs::remove(entry.path(), error)) {
            std::fprintf(stderr, "tvreg: removed %s, left by an earlier run on %s that was stopped\n",
                         entry.path().c_str(), given_.c_str());
        }
    }
}

void ReplacedFile::take_lock_file()
{
    // A lock file is removed by its holder before it lets go, so a file opened just before
    // that is no longer the lock: try again with the one now at that name.
    for (;;) {
        int fd = open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        const bool ours = fd >= 0;
        // Another user's lock file: a read-only descriptor takes the lock all the same.
        if (fd < 0 && errno == EACCES) {
            fd = open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) {
            throw VolumeError("cannot write " + given_ + ": " + system_reason(errno) + " (in the folder " + folder_ +
                              ")");
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            const std::string holder = what_holds(fd);
            close(fd);
            if (error == EWOULDBLOCK) {
                throw VolumeError(given_ + " is being written by another tvreg run (" + holder +
                                  "); wait for it to end, or write elsewhere");
            }
            throw VolumeError("cannot lock " + given_ + " for writing: " + system_reason(error));
        }
        struct stat held {};
        struct stat named {};
        const bool current = fstat(fd, &held) == 0 && stat(lock_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                             held.st_ino == named.st_ino;
        // Another user's run that ended without removing its lock file: replace it with
        // one of our own where the folder allows, so that it names this run.
        if (current && (ours || unlink(lock_.c_str()) != 0)) {
            lock_fd_ = fd;
            break;
        }
        close(fd);
    }
    const std::string holder = this_run();
    // Without the text the lock holds all the same; a second run then names no process.
    if (ftruncate(lock_fd_, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(lock_fd_, holder.data(), holder.size(), 0);
    }
}

void ReplacedFile::hold_target()
{
    if (stat(target_.c_str(), &target_info_) != 0) {
        return;
    }
    struct stat folder {};
    // In a folder with the sticky bit only the owners of the file and of the folder (and
    // root) may replace the file: found now rather than after all the work.
    if (stat(folder_.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && geteuid() != 0 &&
        geteuid() != target_info_.st_uid && geteuid() != folder.st_uid) {
        throw VolumeError("cannot replace " + given_ + ": it belongs to another user, and the folder " + folder_ +
                          " lets only a file's owner replace it (its sticky bit is set); write elsewhere");
    }
    held_target_ = std::make_unique<HeldFile>(target_, "the output file " + given_, O_RDWR);
    // A write lock on one byte far beyond any HDF5 file's end, which HDF5's own whole-file
    // locks (flock) do not meet: held by a run through another name of this file.
    struct flock run_lock {};
    run_lock.l_type = F_WRLCK;
    run_lock.l_whence = SEEK_SET;
    run_lock.l_start = off_t{1} << 62;
    run_lock.l_len = 1;
    if (fcntl(held_target_->fd(), F_OFD_SETLK, &run_lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
        throw VolumeError(given_ +
                          " is being written by another tvreg run through another name of the same file (a hard "
                          "link); wait for it to end, or write elsewhere");
    }
    target_identity_ = identity_of(held_target_->fd());
}

void ReplacedFile::require_unchanged_target() const
{
    const FileIdentity now = identity_of(target_);
    if (now == target_identity_) {
        return;
    }
    const std::string change = !target_identity_.exists ? "created it"
                               : now.exists             ? "changed it"
                                                        : "removed or renamed it";
    throw VolumeError("cannot replace " + given_ + ": another program " + change +
                      " during the run; the result was not written, so as not to discard that (run again)");
}

ReplacedFile::~ReplacedFile()
{
    if (created_ && !committed_) {
        unlink(partial_.c_str());
    }
    unlink(lock_.c_str());
    close(lock_fd_);
}

bool ReplacedFile::target_exists() const
{
    std::error_code error;
    return fs::exists(target_, error);
}

void ReplacedFile::create(int64_t bytes)
{
    created_ = true;
    if (target_exists()) {
        std::error_code error;
        if (!fs::copy_file(target_, partial_, fs::copy_options::none, error)) {
            throw VolumeError("cannot write " + given_ + ": " + error.message());
        }
        require_unchanged_target();
    } else {
        errno = 0;
        const hid_t file = H5Fcreate(partial_.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
        const int error = errno;
        if (file < 0 || H5Fclose(file) < 0) {
            throw VolumeError("cannot write " + given_ + ": " +
                              (error != 0 ? system_reason(error) : "HDF5 cannot create a file there"));
        }
    }
    const int fd = open(partial_.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        throw VolumeError("cannot write " + given_ + ": " + system_reason(error));
    }
    if (target_identity_.exists) {
        // Owner and group first: a change of owner clears the set-ID bits of the mode.
        if (fchown(fd, target_info_.st_uid, target_info_.st_gid) != 0) {
            [[maybe_unused]] const int group_only = fchown(fd, static_cast<uid_t>(-1), target_info_.st_gid);
        }
        [[maybe_unused]] const int mode = fchmod(fd, target_info_.st_mode & 07777);
    }
    const int error = bytes > 0 ? posix_fallocate(fd, info.st_size, bytes) : 0;
    close(fd);
    // Some file systems cannot reserve space; there the writes themselves find a full disk.
    if (error != 0 && error != EOPNOTSUPP && error != EINVAL && error != ENOSYS) {
        throw VolumeError("cannot write " + given_ + ": " + system_reason(error) + " (the result needs " +
                          size_text(bytes) + ")");
    }
}

void ReplacedFile::commit()
{
    const int fd = open(partial_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        throw VolumeError("cannot write " + given_ + ": " + system_reason(error));
    }
    close(fd);
    require_unchanged_target();
    if (std::rename(partial_.c_str(), target_.c_str()) != 0) {
        throw VolumeError("cannot replace " + given_ + ": " + system_reason(errno));
    }
    committed_ = true;
    const int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}
