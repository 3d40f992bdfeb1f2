// Volumes in HDF5 files, read and written by all processes at once with MPI-IO, each
// process its own planes. A dataset's fastest-varying axis is x, so a MATLAB v7.3 file (a
// root dataset with the dimensions reversed) and an Octave HDF5 file (/name/value) read
// as the volume MATLAB and Octave hold.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "dist/slabs.h"
#include "math/tv_platform.h"

// The program works on the distributed drivers' slabs of a volume.
using tvreg::detail::Extents;
using tvreg::detail::Slab;

// FILE:/path/to/dataset, split at the last ":/". The path is kept as HDF5 reads it, with
// repeated slashes and "." taken out ("/" alone names the root group); messages use the
// user's own spelling.
struct DatasetName {
    std::string file;
    std::string path;
    std::string given;

    static DatasetName parse(const std::string& text);
    const std::string& text() const { return given; }
};

// A failure the user can mend (a missing file, a wrong type, an existing output).
class VolumeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a checked input dataset holds, and where it is: the file that holds the dataset
// itself (another file than the one named when an external link leads there) and its
// address in that file.
struct InputInfo {
    Extents extents;
    std::string type;  // e.g. "float32", "int16"
    bool converted;    // not float32: converted on reading
    std::string home;
    uint64_t address;
};

// What a file that is not a regular file is, from its st_mode, for messages: "a folder",
// "a FIFO", "a socket", "a device".
std::string kind_of_file(unsigned mode);

// Throws VolumeError unless `file` is a regular file (after symlinks) that this process
// may open for reading: a FIFO or a device would block or never end.
void require_readable_file(const std::string& file);

// Checks on one process that the dataset exists and is a 3-D array of real numbers.
// Throws VolumeError naming the dataset and what it holds otherwise.
InputInfo check_input(const DatasetName& input);

// Checks on one process that the output may be written into target_file (the output's
// file after symlinks): its path stays inside that file (no external link on the way, nor
// a soft link through one), it names a dataset that is not the input (compared as HDF5
// objects in the file that holds them, whatever links or spelling lead to them), beside
// no dataset where a group is needed, and an existing dataset only with force. Throws
// VolumeError otherwise; returns whether an existing link at the output's path is to be
// replaced.
bool check_output(const DatasetName& output, const std::string& target_file, const InputInfo& input, bool force);

// Checks, in a file in memory, that HDF5 takes the result's dataset of extents e as the
// program writes it (its chunks); throws VolumeError otherwise.
void check_result_layout(const Extents& e);

// Bytes of disk the result of extents e takes in its file, the chunk index included.
int64_t result_bytes(const Extents& e);

// The planes of `slab` of the dataset, as float32 into `planes`, read collectively by every
// process of comm; returns how many of this process's values were beyond float32's range
// (they are infinite in `planes`).
int64_t read_planes(MPI_Comm comm, const DatasetName& input, const Extents& e, const Slab& slab, float* planes);

// A named number the output dataset carries as an attribute.
struct Attribute {
    std::string name;
    double value;
};

// Writes every process's planes collectively into the HDF5 file `file` (the partial copy
// of the target), as a float32 dataset at `path` of extents e, chunked in whole planes,
// with the module's name and parameters as attributes; the link at path is removed first
// when `replaces` (check_output has allowed it).
void write_planes(MPI_Comm comm, const std::string& file, const std::string& path, bool replaces, const Extents& e,
                  const Slab& slab, const float* planes, const std::string& module,
                  const std::vector<Attribute>& attributes);
