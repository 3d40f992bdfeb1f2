% GRADSTEP  Normalised total-variation gradient descent on a 3-D volume.
%
%   OUT = gradstep(IMG)
%   OUT = gradstep(IMG, ALPHA, NG)
%
%   IMG    real 3-D single array (the volume; it is not changed).
%   ALPHA  step length, a scalar (default 15). Each step moves the volume by a
%          Euclidean distance of ALPHA along the steepest descent direction of its
%          isotropic TV: OUT = IMG - ALPHA * g / norm(g).
%   NG     number of steps, a scalar rounded to the nearest integer with halves
%          going up (default 100). NG <= 0 returns IMG unchanged.
%
%   OUT is a single array of the same size as IMG. A volume whose TV gradient is
%   zero (for example a constant one) is returned unchanged. The computation runs
%   on an NVIDIA GPU when one is present, otherwise on all CPU cores; both give
%   the same result bit for bit.
%
%   Errors carry the identifier "err".
%
%   See also EDGESTEP, PDSMOOTH.
