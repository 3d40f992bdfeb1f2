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

// FILE:/path/to/dataset, split at the last ":/".
struct DatasetName {
    std::string file;
    std::string path;

    static DatasetName parse(const std::string& text);
    std::string text() const { return file + ":" + path; }
};

// A failure the user can mend (a missing file, a wrong type, an existing output).
class VolumeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a checked input dataset holds.
struct InputInfo {
    Extents extents;
    std::string type;  // e.g. "float32", "int16"
    bool converted;    // not float32: converted on reading
};

// Checks on one process that the dataset exists and is a 3-D array of real numbers.
// Throws VolumeError naming the dataset and what it holds otherwise.
InputInfo check_input(const DatasetName& input);

// Checks on one process that the output may be written: not the input dataset, and not
// an existing dataset unless force. Throws VolumeError otherwise.
void check_output(const DatasetName& output, const DatasetName& input, bool force);

// The planes of `slab` of the dataset, as float32 into `planes`, read collectively by every
// process of comm.
void read_planes(MPI_Comm comm, const DatasetName& input, const Extents& e, const Slab& slab, float* planes);

// A named number the output dataset carries as an attribute.
struct Attribute {
    std::string name;
    double value;
};

// Writes every process's planes collectively as a float32 dataset of extents e, chunked
// in whole planes, with the module's name and parameters as attributes. The data go under
// a temporary name beside the target (a file of its own when the target file does not
// exist yet, a dataset of the target file otherwise) and take the target's name only when
// complete; an existing target dataset is replaced (check_output has allowed it).
void write_planes(MPI_Comm comm, const DatasetName& output, const Extents& e, const Slab& slab,
                  const float* planes, const std::string& module, const std::vector<Attribute>& attributes);
