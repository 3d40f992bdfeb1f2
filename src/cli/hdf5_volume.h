// Volumes in HDF5 files, read and written by all processes at once with MPI-IO, each
// process its own planes. A dataset's fastest-varying axis is x, so a MATLAB v7.3 file (a
// root dataset with the dimensions reversed) and an Octave HDF5 file (/name/value) read
// as the volume MATLAB and Octave hold.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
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

// The planes of a dataset as the program reads and writes them: `count` volumes of
// extents.nz planes (of extents.nx * extents.ny values, x fastest) one after another. A 2-D
// dataset (rank 2) is one plane, a 3-D one a volume, a 4-D one a batch of volumes along its
// slowest axis.
struct Stack {
    Extents extents;
    int64_t count;
    int rank;

    int64_t planes() const { return extents.nz * count; }
};

// What a checked input dataset holds, and where it is: the file that holds the dataset
// itself (another file than the one named when an external link leads there) and its
// address in that file.
struct InputInfo {
    Stack stack;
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

// Checks on one process that the dataset exists and is a 2-D, 3-D or 4-D array of real
// numbers.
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

// Checks, in a file in memory, that HDF5 takes the result's dataset of the stack s as the
// program writes it (its chunks); throws VolumeError otherwise.
void check_result_layout(const Stack& s);

// Bytes of disk the result of the stack s takes in its file, the chunk index included.
int64_t result_bytes(const Stack& s);

// The planes of the dataset in `ranges` (of the stack's planes, in order), as float32 into
// `planes` one range after another, read collectively by every process of comm; returns
// how many of this process's values were beyond float32's range (they are infinite in
// `planes`).
int64_t read_planes(MPI_Comm comm, const DatasetName& input, const Stack& s, const std::vector<Slab>& ranges,
                    float* planes);

// A named number the output dataset carries as an attribute, the numbers of each volume
// of a batch (an array attribute), or a text (a string attribute: no numbers).
struct Attribute {
    Attribute(std::string name, double value) : name(std::move(name)), values{value} {}
    Attribute(std::string name, std::vector<double> values, bool each)
        : name(std::move(name)), values(std::move(values)), each(each)
    {
    }
    Attribute(std::string name, std::string text) : name(std::move(name)), text(std::move(text)) {}

    std::string name;
    std::vector<double> values;
    bool each = false;
    std::string text;
};

// Writes every process's planes (its `ranges` of the stack's planes) collectively into the
// HDF5 file `file` (the partial copy of the target), as a float32 dataset at `path` of the
// input's rank and extents, chunked in whole planes, with the module's name and parameters
// as attributes; the link at path is removed first when `replaces` (check_output has
// allowed it).
void write_planes(MPI_Comm comm, const std::string& file, const std::string& path, bool replaces, const Stack& s,
                  const std::vector<Slab>& ranges, const float* planes, const std::string& module,
                  const std::vector<Attribute>& attributes);
