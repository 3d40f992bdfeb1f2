#include "cli/hdf5_volume.h"

#include "cli/file_version.h"
#include <hdf5.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// An HDF5 identifier, closed when it goes out of scope.
class Handle {
public:
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Handle()
    {
        if (id_ >= 0) {
            close_(id_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }
    // Closes it now, for the status of the close.
    herr_t close()
    {
        const herr_t status = close_(id_);
        id_ = -1;
        return status;
    }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// HDF5 prints its error stack on every failed call; the messages here say what failed.
void silence_hdf5_errors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

void check(herr_t status, const std::string& what)
{
    if (status < 0) {
        throw VolumeError(what);
    }
}

std::string type_name(hid_t type)
{
    const size_t bits = H5Tget_size(type) * 8;
    switch (H5Tget_class(type)) {
    case H5T_FLOAT:
        return "float" + std::to_string(bits);
    case H5T_INTEGER:
        return (H5Tget_sign(type) == H5T_SGN_NONE ? "uint" : "int") + std::to_string(bits);
    case H5T_STRING:
        return "string";
    case H5T_COMPOUND:
        return "compound (complex numbers are stored as one)";
    case H5T_ENUM:
        return "enum";
    case H5T_ARRAY:
        return "array";
    case H5T_VLEN:
        return "variable-length";
    case H5T_REFERENCE:
        return "reference";
    case H5T_BITFIELD:
        return "bitfield";
    case H5T_OPAQUE:
        return "opaque";
    default:
        return "unknown";
    }
}

hid_t mpio_access(MPI_Comm comm)
{
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_fapl_mpio(fapl, comm, MPI_INFO_NULL);
    return fapl;
}

// Counts the values a conversion to float32 finds beyond its range (a float64 of 1e300);
// HDF5 makes them infinite, as it does without a count.
H5T_conv_ret_t count_values_beyond(H5T_conv_except_t kind, hid_t, hid_t, void*, void*, void* count)
{
    if (kind == H5T_CONV_EXCEPT_RANGE_HI || kind == H5T_CONV_EXCEPT_RANGE_LOW) {
        ++*static_cast<int64_t*>(count);
    }
    return H5T_CONV_UNHANDLED;
}

// The name MPI-IO (ROMIO) opens `file` by. ROMIO reads what comes before a ':' as the
// name of a file-system driver ("nfs:", "ufs:") and refuses names it does not know, so a
// name holding a ':' gets the prefix of the driver ROMIO would have chosen itself.
std::string mpi_io_name(const std::string& file)
{
    if (file.find(':') == std::string::npos) {
        return file;
    }
    const std::string folder = std::filesystem::path(file).has_parent_path()
                                   ? std::filesystem::path(file).parent_path().string()
                                   : std::string(".");
    struct statfs system {};
    if (statfs(folder.c_str(), &system) == 0) {
        switch (static_cast<uint32_t>(system.f_type)) {
        case 0x6969u:  // NFS
            return "nfs:" + file;
        case 0x0bd00bd0u:  // Lustre
            return "lustre:" + file;
        case 0x47504653u:  // GPFS
            return "gpfs:" + file;
        default:
            break;
        }
    }
    return "ufs:" + file;
}

hid_t collective_transfer()
{
    const hid_t dxpl = H5Pcreate(H5P_DATASET_XFER);
    H5Pset_dxpl_mpio(dxpl, H5FD_MPIO_COLLECTIVE);
    return dxpl;
}

// The dataset's extents in HDF5's order (the slowest first): (count, nz, ny, nx) cut to its
// rank's last axes.
std::vector<hsize_t> dataset_dims(const Stack& s)
{
    const hsize_t all[4] = {static_cast<hsize_t>(s.count), static_cast<hsize_t>(s.extents.nz),
                            static_cast<hsize_t>(s.extents.ny), static_cast<hsize_t>(s.extents.nx)};
    return std::vector<hsize_t>(all + 4 - s.rank, all + 4);
}

// The planes of all ranges.
int64_t planes_in(const std::vector<Slab>& ranges)
{
    int64_t planes = 0;
    for (const Slab& r : ranges) {
        planes += r.planes();
    }
    return planes;
}

// The file space of a dataset with the planes of `ranges` selected (each range cut where a
// volume ends), and the matching memory space (nothing selected for a process without
// planes).
struct PlaneSelection {
    Handle file;
    Handle memory;

    PlaneSelection(hid_t dataset, const Stack& s, const std::vector<Slab>& ranges)
        : file(H5Dget_space(dataset), H5Sclose), memory(memory_space(s, ranges), H5Sclose)
    {
        H5Sselect_none(file.get());
        const int64_t nz = s.extents.nz;
        for (const Slab& r : ranges) {
            for (int64_t p = r.z_begin; p < r.z_end;) {
                const int64_t end = std::min(r.z_end, (p / nz + 1) * nz);
                const hsize_t start[4] = {static_cast<hsize_t>(p / nz), static_cast<hsize_t>(p % nz), 0, 0};
                std::vector<hsize_t> block = dataset_dims(Stack{s.extents, 1, 4});
                block[1] = static_cast<hsize_t>(end - p);
                H5Sselect_hyperslab(file.get(), H5S_SELECT_OR, start + 4 - s.rank, nullptr, block.data() + 4 - s.rank,
                                    nullptr);
                p = end;
            }
        }
        if (planes_in(ranges) == 0) {
            H5Sselect_none(memory.get());
        }
    }

    static hid_t memory_space(const Stack& s, const std::vector<Slab>& ranges)
    {
        const hsize_t count = static_cast<hsize_t>(std::max<int64_t>(1, planes_in(ranges) * plane_stride(s.extents)));
        return H5Screate_simple(1, &count, nullptr);
    }
};

bool file_exists(const std::string& file) { return std::filesystem::exists(file); }

}  // namespace

std::string kind_of_file(unsigned mode)
{
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : "a special file";
}

namespace {

// Whether the object at path exists, walking the groups on the way so that a missing one
// is not an error.
bool path_exists(hid_t file, const std::string& path)
{
    size_t next = 0;
    while ((next = path.find('/', next + 1)) != std::string::npos) {
        if (H5Lexists(file, path.substr(0, next).c_str(), H5P_DEFAULT) <= 0) {
            return false;
        }
    }
    return H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0;
}

// What failed, with the system's reason when the failed call left one.
std::string write_failure(const std::string& what) { return errno != 0 ? what + ": " + std::strerror(errno) : what; }

void write_text_attribute(hid_t dataset, const std::string& name, const std::string& text)
{
    const Handle scalar(H5Screate(H5S_SCALAR), H5Sclose);
    const Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), text.size() + 1);
    const Handle attribute(H5Acreate2(dataset, name.c_str(), type.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT),
                           H5Aclose);
    check(H5Awrite(attribute.get(), type.get(), text.c_str()), "cannot write the attribute " + name);
}

void write_attributes(hid_t dataset, const std::string& module, const std::vector<Attribute>& attributes)
{
    write_text_attribute(dataset, "module", module);
    write_text_attribute(dataset, "tvreg_version", TVREG_VERSION);
    for (const Attribute& a : attributes) {
        if (a.values.empty()) {
            write_text_attribute(dataset, a.name, a.text);
            continue;
        }
        const hsize_t count = a.values.size();
        const Handle space(a.each ? H5Screate_simple(1, &count, nullptr) : H5Screate(H5S_SCALAR), H5Sclose);
        const Handle attribute(
            H5Acreate2(dataset, a.name.c_str(), H5T_NATIVE_DOUBLE, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        check(H5Awrite(attribute.get(), H5T_NATIVE_DOUBLE, a.values.data()), "cannot write the attribute " + a.name);
    }
}

// Chunks of whole planes, about 4 MB each, where a plane takes less than HDF5's limit of a
// chunk (below 4 GiB); else rows of a plane, or parts of a row, below that limit; a chunk
// holds planes of one volume of a batch. Every chunk extent is 1 or more, also for a volume
// without voxels.
hid_t plane_chunks(const Stack& s)
{
    const Extents& e = s.extents;
    constexpr int64_t kChunkBytes = (int64_t{1} << 32) - 1;
    const int64_t nx = std::max<int64_t>(1, e.nx);
    const int64_t ny = std::max<int64_t>(1, e.ny);
    const int64_t x = std::min<int64_t>(nx, kChunkBytes / 4);
    const int64_t rows = std::clamp<int64_t>(kChunkBytes / (x * 4), 1, ny);
    const int64_t planes =
        rows < ny ? 1 : std::clamp<int64_t>((int64_t{4} << 20) / (ny * x * 4), 1, std::max<int64_t>(1, e.nz));
    const hsize_t chunk[4] = {1, static_cast<hsize_t>(planes), static_cast<hsize_t>(rows), static_cast<hsize_t>(x)};
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, s.rank, chunk + 4 - s.rank);
    return dcpl;
}

hid_t result_space(const Stack& s)
{
    const std::vector<hsize_t> dims = dataset_dims(s);
    return H5Screate_simple(s.rank, dims.data(), nullptr);
}

void write_dataset(hid_t file, const std::string& path, const Stack& s, const std::vector<Slab>& ranges,
                   const float* planes, const std::string& module, const std::vector<Attribute>& attributes)
{
    const Handle space(result_space(s), H5Sclose);
    const Handle lcpl(H5Pcreate(H5P_LINK_CREATE), H5Pclose);
    H5Pset_create_intermediate_group(lcpl.get(), 1);
    const Handle dcpl(plane_chunks(s), H5Pclose);
    errno = 0;
    const Handle dataset(
        H5Dcreate2(file, path.c_str(), H5T_IEEE_F32LE, space.get(), lcpl.get(), dcpl.get(), H5P_DEFAULT), H5Dclose);
    if (!dataset.valid()) {
        throw VolumeError(write_failure("cannot create the dataset " + path));
    }
    if (voxel_count(s.extents) * s.count > 0) {
        const PlaneSelection own(dataset.get(), s, ranges);
        const Handle dxpl(collective_transfer(), H5Pclose);
        errno = 0;
        check(H5Dwrite(dataset.get(), H5T_NATIVE_FLOAT, own.memory.get(), own.file.get(), dxpl.get(), planes),
              write_failure("cannot write the dataset " + path));
    }
    write_attributes(dataset.get(), module, attributes);
}

// Link access that follows no external link: the first one a call meets fails it, and is
// kept as "FILE:/PATH" (where it leads) for the message.
class InFileLinks {
public:
    InFileLinks() : lapl_(H5Pcreate(H5P_LINK_ACCESS), H5Pclose) { H5Pset_elink_cb(lapl_.get(), refuse, &met_); }

    hid_t get() const { return lapl_.get(); }
    const std::string& met() const { return met_; }

private:
    static herr_t refuse(const char*, const char*, const char* file, const char* object, unsigned*, hid_t, void* met)
    {
        std::string& first = *static_cast<std::string*>(met);
        if (first.empty()) {
            first = std::string(file) + ":" + object;
        }
        return -1;
    }

    Handle lapl_;
    std::string met_;
};

// Where the external link at path leads, as "FILE:/PATH".
std::string external_link_target(hid_t file, const std::string& path, size_t size)
{
    std::vector<char> value(size);
    const char* target_file = "";
    const char* target_path = "";
    unsigned flags = 0;
    if (H5Lget_val(file, path.c_str(), value.data(), size, H5P_DEFAULT) >= 0) {
        H5Lunpack_elink_val(value.data(), size, &flags, &target_file, &target_path);
    }
    return std::string(target_file) + ":" + target_path;
}

VolumeError leaves_the_file(const DatasetName& output, const std::string& link, const std::string& destination)
{
    return VolumeError("the output " + output.text() + " leads out of " + output.file + ": " + link +
                       " goes through an external link to " + destination + "; write into that file directly");
}

// The object a path leads to, after its links but through no external link; false when
// nothing is there (a missing link, or a soft link to nothing).
bool object_at(hid_t file, const std::string& path, const InFileLinks& links, H5O_info_t& info)
{
    return H5Oget_info_by_name2(file, path.c_str(), &info, H5O_INFO_BASIC, links.get()) >= 0;
}

// The file holding an open object: the one an external link led to, when one did.
std::string file_holding(hid_t object)
{
    const ssize_t length = H5Fget_name(object, nullptr, 0);
    std::string name(static_cast<size_t>(std::max<ssize_t>(length, 0)), '\0');
    if (length > 0) {
        H5Fget_name(object, name.data(), name.size() + 1);
    }
    return name;
}

// A virtual dataset, or one stored through a filter this HDF5 library lacks (h5py's lzf),
// cannot be read: refused with that reason rather than "cannot read" after the check.
void require_readable_layout(hid_t dataset, const DatasetName& input)
{
    const Handle dcpl(H5Dget_create_plist(dataset), H5Pclose);
    if (H5Pget_layout(dcpl.get()) == H5D_VIRTUAL) {
        throw VolumeError(
            input.text() +
            " is a virtual dataset, which the program's parallel HDF5 library cannot read; copy it into a "
            "dataset of its own first");
    }
    const int filters = H5Pget_nfilters(dcpl.get());
    for (int i = 0; i < filters; ++i) {
        unsigned flags = 0;
        size_t values = 0;
        char name[64] = "";
        unsigned config = 0;
        const H5Z_filter_t filter =
            H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &values, nullptr, sizeof name, name, &config);
        if (filter >= 0 && H5Zfilter_avail(filter) <= 0) {
            throw VolumeError(input.text() + " is compressed with the filter " +
                              (name[0] != '\0' ? std::string(name) + " " : std::string()) + "(HDF5 filter " +
                              std::to_string(filter) +
                              "), which this program's HDF5 library does not have; store it with gzip instead "
                              "(h5repack -f GZIP=4)");
        }
    }
}

}  // namespace

DatasetName DatasetName::parse(const std::string& text)
{
    const size_t split = text.rfind(":/");
    if (split == std::string::npos || split == 0) {
        throw VolumeError("'" + text + "' is not FILE:/DATASET");
    }
    std::string path;
    const std::string given_path = text.substr(split + 1);
    size_t begin = 0;
    while (begin < given_path.size()) {
        const size_t end = std::min(given_path.find('/', begin), given_path.size());
        const std::string name = given_path.substr(begin, end - begin);
        if (!name.empty() && name != ".") {
            path += "/" + name;
        }
        begin = end + 1;
    }
    return DatasetName{text.substr(0, split), path.empty() ? "/" : path, text};
}

void require_readable_file(const std::string& file)
{
    struct stat info {};
    if (stat(file.c_str(), &info) != 0) {
        throw VolumeError("cannot open " + file + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno)));
    }
    if (!S_ISREG(info.st_mode)) {
        throw VolumeError("cannot open " + file + ": it is " + kind_of_file(info.st_mode) + ", not a regular file");
    }
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw VolumeError("cannot open " + file + ": " + std::strerror(errno));
    }
    close(fd);
}

InputInfo check_input(const DatasetName& input)
{
    silence_hdf5_errors();
    require_readable_file(input.file);
    const Handle file(H5Fopen(input.file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file.valid()) {
        throw VolumeError(held_by_a_writer(input.file) ? held_by_a_writer_text("the input " + input.file)
                                                       : "cannot open " + input.file + " as an HDF5 file");
    }
    if (!path_exists(file.get(), input.path)) {
        throw VolumeError("no dataset " + input.path + " in " + input.file);
    }
    const Handle dataset(H5Dopen2(file.get(), input.path.c_str(), H5P_DEFAULT), H5Dclose);
    if (!dataset.valid()) {
        throw VolumeError(input.text() + " is not a dataset (Octave keeps a variable in /NAME/value)");
    }
    const Handle type(H5Dget_type(dataset.get()), H5Tclose);
    const std::string name = type_name(type.get());
    const H5T_class_t kind = H5Tget_class(type.get());
    if (kind != H5T_FLOAT && kind != H5T_INTEGER) {
        throw VolumeError(input.text() + " holds " + name + " data, not real numbers");
    }
    require_readable_layout(dataset.get(), input);
    const Handle space(H5Dget_space(dataset.get()), H5Sclose);
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 2 || rank > 4) {
        throw VolumeError(input.text() + " (" + name + ") has " + std::to_string(rank) +
                          " dimensions, not 3 (nor 2: a plane, nor 4: a batch of volumes)");
    }
    // (count, nz, ny, nx), 1 where the dataset has fewer axes.
    hsize_t dims[4] = {1, 1, 1, 1};
    H5Sget_simple_extent_dims(space.get(), dims + 4 - rank, nullptr);
    // The buffers of a few float fields of the volume must be countable in bytes in 64
    // bits; an extent of 0 counts as 1, for the planes and rows of an empty volume.
    constexpr hsize_t kMostVoxels = hsize_t{1} << 56;
    hsize_t voxels = 1;
    for (const hsize_t n : dims) {
        const hsize_t counted = std::max<hsize_t>(n, 1);
        if (counted > kMostVoxels / voxels) {
            throw VolumeError(input.text() + " (" + name + ") has " + std::to_string(dims[3]) + "x" +
                              std::to_string(dims[2]) + "x" + std::to_string(dims[1]) +
                              (rank == 4 ? "x" + std::to_string(dims[0]) : std::string()) +
                              " voxels, more than a 64-bit process can address (2^56 at most, an extent of 0 "
                              "counted as 1)");
        }
        voxels *= counted;
    }
    const Stack stack{
        Extents{static_cast<int64_t>(dims[3]), static_cast<int64_t>(dims[2]), static_cast<int64_t>(dims[1])},
        static_cast<int64_t>(dims[0]), rank};
    H5O_info_t object;
    check(H5Oget_info2(dataset.get(), &object, H5O_INFO_BASIC), "cannot read " + input.text());
    return InputInfo{stack, name, name != "float32", file_holding(dataset.get()), object.addr};
}

bool check_output(const DatasetName& output, const std::string& target_file, const InputInfo& input, bool force)
{
    silence_hdf5_errors();
    if (output.path == "/") {
        throw VolumeError("the output " + output.text() + " names the root group; name a dataset, such as " +
                          output.file + ":/result");
    }
    if (!file_exists(target_file)) {
        return false;
    }
    const Handle file(H5Fopen(target_file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file.valid()) {
        throw VolumeError(held_by_a_writer(target_file)
                              ? held_by_a_writer_text("the output file " + output.file)
                              : "the output file " + output.file + " exists and is not an HDF5 file");
    }
    // Link by link: each group on the way must be a group in this file, or missing (the
    // rest is created); no link may lead into another file.
    const InFileLinks links;
    H5O_info_t object;
    for (size_t end = output.path.find('/', 1);; end = output.path.find('/', end + 1)) {
        const std::string path = output.path.substr(0, end);
        H5L_info_t link;
        if (H5Lget_info(file.get(), path.c_str(), &link, links.get()) < 0) {
            if (!links.met().empty()) {
                throw leaves_the_file(output, path, links.met());
            }
            return false;
        }
        if (link.type == H5L_TYPE_EXTERNAL) {
            throw leaves_the_file(output, path, external_link_target(file.get(), path, link.u.val_size));
        }
        const bool leads_somewhere = object_at(file.get(), path, links, object);
        if (!links.met().empty()) {
            throw leaves_the_file(output, path, links.met());
        }
        if (end == std::string::npos) {
            if (!leads_somewhere) {
                break;
            }
            std::error_code ignored;
            if (object.addr == input.address && std::filesystem::equivalent(target_file, input.home, ignored)) {
                throw VolumeError("the output " + output.text() + " is the input; write it elsewhere");
            }
            if (object.type != H5O_TYPE_DATASET) {
                throw VolumeError("the output " + output.text() + " is a " +
                                  (object.type == H5O_TYPE_GROUP ? "group" : "named datatype") +
                                  "; --force replaces datasets only");
            }
            break;
        }
        if (!leads_somewhere || object.type != H5O_TYPE_GROUP) {
            throw VolumeError("cannot write " + output.text() + ": " + path + " is not a group");
        }
    }
    if (!force) {
        throw VolumeError("the output " + output.text() + " exists; --force replaces it");
    }
    return true;
}

void check_result_layout(const Stack& s)
{
    const Extents& e = s.extents;
    silence_hdf5_errors();
    const Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    H5Pset_fapl_core(fapl.get(), 64 * 1024, 0);
    const Handle file(H5Fcreate("result layout", H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose);
    const Handle space(result_space(s), H5Sclose);
    const Handle dcpl(plane_chunks(s), H5Pclose);
    const Handle dataset(
        H5Dcreate2(file.get(), "/r", H5T_IEEE_F32LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
    if (!dataset.valid()) {
        throw VolumeError("HDF5 cannot lay out a result of " + std::to_string(e.nx) + "x" + std::to_string(e.ny) + "x" +
                          std::to_string(e.nz) + " voxels in chunks");
    }
}

int64_t result_bytes(const Stack& s)
{
    // A chunk index entry and its share of the B-tree nodes take well under 64 bytes; the
    // attributes of each volume of a batch a few more.
    constexpr int64_t kFixed = 64 * 1024;
    constexpr int64_t kPerChunk = 64;
    const Extents& e = s.extents;
    const int64_t chunks = s.planes() + (s.planes() * plane_stride(e) * 4 >> 20);
    return voxel_count(e) * s.count * 4 + kFixed + kPerChunk * chunks + 16 * s.count;
}

int64_t read_planes(MPI_Comm comm, const DatasetName& input, const Stack& s, const std::vector<Slab>& ranges,
                    float* planes)
{
    silence_hdf5_errors();
    if (voxel_count(s.extents) * s.count == 0) {
        return 0;
    }
    const Handle fapl(mpio_access(comm), H5Pclose);
    const Handle file(H5Fopen(mpi_io_name(input.file).c_str(), H5F_ACC_RDONLY, fapl.get()), H5Fclose);
    const Handle dataset(H5Dopen2(file.get(), input.path.c_str(), H5P_DEFAULT), H5Dclose);
    if (!dataset.valid()) {
        throw VolumeError("cannot open " + input.text() + " for reading");
    }
    const PlaneSelection own(dataset.get(), s, ranges);
    const Handle dxpl(collective_transfer(), H5Pclose);
    int64_t beyond = 0;
    H5Pset_type_conv_cb(dxpl.get(), count_values_beyond, &beyond);
    check(H5Dread(dataset.get(), H5T_NATIVE_FLOAT, own.memory.get(), own.file.get(), dxpl.get(), planes),
          "cannot read " + input.text());
    return beyond;
}

void write_planes(MPI_Comm comm, const std::string& file_name, const std::string& path, bool replaces, const Stack& s,
                  const std::vector<Slab>& ranges, const float* planes, const std::string& module,
                  const std::vector<Attribute>& attributes)
{
    silence_hdf5_errors();
    const Handle fapl(mpio_access(comm), H5Pclose);
    errno = 0;
    Handle file(H5Fopen(mpi_io_name(file_name).c_str(), H5F_ACC_RDWR, fapl.get()), H5Fclose);
    if (!file.valid()) {
        throw VolumeError(write_failure("cannot open the new file for writing"));
    }
    if (replaces) {
        check(H5Ldelete(file.get(), path.c_str(), H5P_DEFAULT), "cannot remove the dataset it replaces");
    }
    write_dataset(file.get(), path, s, ranges, planes, module, attributes);
    errno = 0;
    check(file.close(), write_failure("cannot write the result"));
}
