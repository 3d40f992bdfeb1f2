% TV_INFO  What the modules were built with and what they find here.
%
%   tv_info()
%   INFO = tv_info()
%
%   Prints the version, the backend compiled in, the CUDA runtime and the GPU
%   architectures compiled, the CUDA version the NVIDIA driver supports, the GPUs
%   in use with their memory, where calls run and why (no device, a driver older
%   than the runtime, a build without CUDA), the CPU threads of a call and the
%   OpenMP version, and the MPI and HDF5 libraries of the program.
%
%   INFO is a struct of the same: INFO.version, INFO.backend, INFO.cuda_runtime,
%   INFO.cuda_architectures, INFO.driver, INFO.gpus (one row per GPU: its CUDA
%   device number, free and total bytes), INFO.reason, INFO.cpu_threads,
%   INFO.openmp, INFO.mpi and INFO.hdf5.
%
%   Errors carry the identifier "tvreg:tv_info".
%
%   See also GRADSTEP, EDGESTEP, PDSMOOTH, ROFSOLVE, ESTIMATE_SIGMA.
