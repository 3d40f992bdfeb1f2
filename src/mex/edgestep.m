% EDGESTEP  Normalised descent on an edge-weighted total variation of a 3-D volume.
%
%   OUT = edgestep(IMG)
%   OUT = edgestep(IMG, ALPHA, NG)
%   OUT = edgestep(IMG, ALPHA, NG, DELTA)
%   OUT = edgestep(IMG, 'sigma', SIGMA)     SIGMA a number or 'auto'
%   OUT = edgestep(IMG, ALPHA, NG, 'sigma', SIGMA)
%   [OUT, USED] = edgestep(...)
%   OUT = edgestep(..., 'spacing', [DX DY DZ])
%
%   IMG    real single or double array (the volume; it is not changed): 3-D,
%          2-D (one plane) or 4-D (a batch: each IMG(:,:,:,k) smoothed as if
%          alone, with the bits of a call of its own). A double IMG is smoothed
%          in single precision, with the bits of single(IMG); OUT is then double.
%          A volume holding NaN or infinite voxels is refused with their
%          count and the first one's position: one would spread to the whole result.
%   ALPHA  step length, a real scalar (default 15): each step moves the volume by
%          a Euclidean distance of ALPHA. Used in single precision: NaN and Inf are
%          refused, and so is a magnitude whose product with the step count, plus
%          the volume's largest magnitude, exceeds 3e37 (times the square of the
%          smallest step, when it is below 1), since the TV gradient would overflow.
%   NG     number of steps, a real scalar (default 100). Rounded to the nearest
%          integer with halves away from zero; 0 or less (-Inf included) returns
%          the input unchanged; NaN, +Inf and 2^31 or more are refused.
%   DELTA  edge scale (default 0.005), in the units of IMG. Each difference t
%          between neighbouring voxels is weighted by exp(-(t/DELTA)^2), so
%          differences well below DELTA are smoothed like plain TV and those well
%          above it are kept. The default suits CT attenuation images in mm^-1:
%          noise differences of a few 1e-3 get weights of 0.7 to 0.9, tissue edges
%          of 1e-2 and more weights below 0.02. Scale it with your image's units.
%          Only its first element is used. Used in single precision: 0 and NaN
%          are refused; Inf gives every difference the weight 1 (the result of
%          gradstep).
%   SIGMA  given as 'sigma', S after the other inputs: The standard deviation of
%          the volume's noise, or auto to estimate it; a step length, number of
%          steps and edge scale not given are set from it: 50 steps that move
%          the volume by 3 sigma sqrt(N) in all (N voxels), and an edge scale of
%          2 sigma. It must be positive and finite.
%   USED   struct of the values the call used (USED.alpha, USED.ng, USED.delta),
%          with SIGMA when it was given or estimated.
%
%   'spacing', [DX DY DZ]  after the other arguments: the grid steps along
%          the first, second and third dimension of IMG (default [1 1 1], the
%          voxel grid; [DX DY] for a 2-D IMG), for voxels that are not cubes; the
%          name may be in any case. One step per axis, used in single precision:
%          each must be positive and finite, from 1e-18 to 1e18 (beyond them
%          rofsolve's step bound leaves single precision); every difference
%          along an axis is divided by its step. See the documentation's
%          parameter page for how the other parameters scale with the steps.
%
%   ALPHA, NG and DELTA may be numeric or logical; text, complex and sparse
%   values, cells, structs and function handles are refused.
%
%   OUT has the size and class of IMG. A volume whose weighted TV
%   gradient is zero is returned unchanged. The computation runs on an NVIDIA GPU
%   when one is present, otherwise on all CPU cores; the results agree except for
%   the last bits of the exponential in the weights.
%   With several GPUs IMG is split over all of them, with the same result;
%   setenv('TVREG_DEVICES', '0,2') chooses them.
%
%   Errors carry the identifier "err".
%   Ctrl-C stops a call within about one iteration with the error "Interrupted
%   by the user"; IMG is unchanged and no output is returned.
%
%   See also ESTIMATE_SIGMA, GRADSTEP, PDSMOOTH.
