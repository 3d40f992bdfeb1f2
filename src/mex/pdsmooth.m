% PDSMOOTH  Primal-dual total-variation denoising of a 3-D volume.
%
%   OUT = pdsmooth(IMG)
%   OUT = pdsmooth(IMG, LAMBDA, NG)
%   OUT = pdsmooth(IMG, 'sigma', SIGMA)     SIGMA a number or 'auto'
%   [OUT, USED] = pdsmooth(...)
%   OUT = pdsmooth(..., 'spacing', [DX DY DZ])
%   OUT = pdsmooth(..., 'lower', L, 'upper', U, 'norm', 'anisotropic')
%
%   IMG     real single or double array (the volume; it is not changed): 3-D,
%           2-D (one plane) or 4-D (a batch: each IMG(:,:,:,k) smoothed as if
%           alone, with the bits of a call of its own). A double IMG is smoothed
%           in single precision, with the bits of single(IMG); OUT is then double.
%           A volume holding NaN or infinite voxels is refused with their
%           count and the first one's position: one would spread to the whole result.
%   LAMBDA  fidelity weight, a real scalar (default 15), or an array of IMG's
%           size (single or double). An array of the volume's shape in place of
%           the number gives each voxel its own weight: each entry is checked as
%           the number is (NaN and infinite entries are refused), an array of
%           another shape is refused, rofsolve's step sizes are set from the least
%           entry, and a constant array gives the number's result bit for bit.
%           The iteration approaches
%           the minimiser of TV(u) + LAMBDA/2 * ||u - IMG||^2, so a larger LAMBDA
%           keeps the result closer to IMG and a smaller one smooths more. Used in
%           single precision: NaN and magnitudes below 1e-28 are refused, since
%           every iteration divides by it and the result would overflow; so is a
%           volume whose largest magnitude, plus twice the sum of the steps'
%           reciprocals (6 on the unit grid) divided by this magnitude, times the
%           larger of 1 and 0.3 + 0.02 times the iteration count, exceeds 5e36
%           (times the smallest step, when it is below 1). A negative value is kept:
%           the iterations then sharpen the volume instead of smoothing it.
%   NG      number of iterations, a real scalar (default 100). Rounded to the
%           nearest integer with halves away from zero; 0 or less (-Inf included)
%           returns the input unchanged; NaN, +Inf and 2^31 or more are refused.
%           The defaults are grid-scale ones: a CT volume in mm^-1 needs a
%           LAMBDA of hundreds and NG of about a thousand, which SIGMA sets;
%           ROFSOLVE reaches the same minimiser in fewer iterations.
%   SIGMA   given as 'sigma', S after the other inputs: The standard deviation
%           of the volume's noise, or auto to estimate it; a data weight and
%           number of iterations not given are set from it: a data weight of 1.6
%           / sigma (1.2 / sigma in a plane), and 30 times its square root
%           iterations, at least 100. It must be positive and finite.
%   USED    struct of the values the call used (USED.lambda, USED.ng), with
%           SIGMA when it was given or estimated, and USED.lower, USED.upper
%           (as given) and USED.norm ('anisotropic') where they are not the
%           defaults.
%
%   'spacing', [DX DY DZ]  after the other arguments: the grid steps along
%          the first, second and third dimension of IMG (default [1 1 1], the
%          voxel grid; [DX DY] for a 2-D IMG), for voxels that are not cubes; the
%          name may be in any case. One step per axis, used in single precision:
%          each must be positive and finite, from 1e-18 to 1e18 (beyond them
%          rofsolve's step bound leaves single precision); every difference
%          along an axis is divided by its step. See the documentation's
%          parameter page for how the other parameters scale with the steps.
%   'lower', L  after the other arguments (default -Inf, no bound): the least
%          value of the result, used in single precision: every primal update is
%          projected onto [lower, upper], and rofsolve then gives the minimiser
%          over that box. NaN, +Inf and values above upper are refused. 'lower',
%          0 keeps attenuation non-negative.
%   'upper', U  after the other arguments (default Inf, no bound): the greatest
%          value of the result, used in single precision: every primal update is
%          projected onto [lower, upper], and rofsolve then gives the minimiser
%          over that box. NaN, -Inf and values below lower are refused.
%   'norm', NAME  after the other arguments: the TV's norm (default
%          'isotropic'). isotropic (the Euclidean length of the gradient at each
%          voxel) or anisotropic (the sum of its components' magnitudes, which
%          favours edges along the axes); any other name is refused.
%
%   LAMBDA and NG may be numeric or logical; text, complex and sparse values,
%   cells, structs and function handles are refused.
%
%   The step sizes follow a fixed schedule (tau = 0.3 + 0.02 i). OUT has the size
%   and class of IMG. The computation runs on an NVIDIA GPU when one
%   is present, otherwise on all CPU cores; both give the same result bit for bit.
%   With several GPUs IMG is split over all of them, with the same result;
%   setenv('TVREG_DEVICES', '0,2') chooses them.
%
%   Errors carry the identifier "CBCT:CUDA:TVdenoising".
%   Ctrl-C stops a call within about one iteration with the error "Interrupted
%   by the user"; IMG is unchanged and no output is returned.
%
%   See also ESTIMATE_SIGMA, GRADSTEP, EDGESTEP.
