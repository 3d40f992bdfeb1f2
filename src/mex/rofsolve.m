% ROFSOLVE  Total-variation denoising of a 3-D volume to a given accuracy.
%
%   OUT = rofsolve(IMG, LAMBDA)
%   OUT = rofsolve(IMG, LAMBDA, TOL, MAX_ITER)
%   OUT = rofsolve(IMG, 'sigma', SIGMA)     SIGMA a number or 'auto'
%   OUT = rofsolve(IMG, LAMBDA, TOL, 'sigma', SIGMA)
%   [OUT, INFO] = rofsolve(...)
%   [OUT, INFO, P] = rofsolve(...)
%   OUT = rofsolve(..., 'dual', P)
%   OUT = rofsolve(..., 'spacing', [DX DY DZ])
%   OUT = rofsolve(..., 'lower', L, 'upper', U, 'norm', 'anisotropic')
%
%   OUT is the minimiser of TV(u) + LAMBDA/2 * ||u - IMG||^2 (isotropic TV of
%   forward differences), found by an accelerated primal-dual method whose
%   steps are set from LAMBDA. It stops when the duality gap, a bound on how far
%   the energy of OUT is above the minimum, is at most TOL times that energy, or
%   after MAX_ITER iterations.
%
%   IMG       real single or double array (the volume; it is not changed): 3-D,
%             2-D (one plane) or 4-D (a batch: each IMG(:,:,:,k) smoothed as if
%             alone, with the bits of a call of its own). A double IMG is smoothed
%             in single precision, with the bits of single(IMG); OUT is then double.
%             A volume holding NaN or infinite voxels is refused with their
%             count and the first one's position: one would spread to the whole result.
%   LAMBDA    data weight, a real scalar, or an array of IMG's size (single or
%             double). An array of the volume's shape in place of the number gives
%             each voxel its own weight: each entry is checked as the number is
%             (NaN and infinite entries are refused), an array of another shape is
%             refused, rofsolve's step sizes are set from the least entry, and a
%             constant array gives the number's result bit for bit. Larger keeps
%             OUT closer to IMG, smaller
%             smooths more. For attenuation volumes (values around 0.02 per mm with
%             noise of a few 0.001) try a few hundred. Used in single precision: it
%             must be positive and finite, with a finite reciprocal, and when
%             iterations run, on the unit grid from 2.1e-18 to 1e39 / (1 + the most
%             iterations / 4) (the smallest grows with the steps' reciprocals, the
%             largest with their squared reciprocals; the message gives both), since
%             the duality gap's squares and the step sizes would overflow; a volume
%             whose values would overflow the iterations or the duality gap is
%             refused, with the largest magnitude it may hold.
%   TOL       relative duality gap to stop at, a real scalar (default 1e-4, which
%             leaves OUT well within the noise of the minimiser). It must be 0 or
%             more (NaN is refused); 0 runs every iteration up to the most allowed.
%   MAX_ITER  most iterations, a real scalar (default 1000). Rounded to the nearest
%             integer with halves away from zero; it must be from 0 to 2^31 - 1
%             (NaN is refused); 0 returns the input unchanged. A gap of 1e-4 takes
%             a few hundred iterations at 128^3 and about 900 at 256^3; INFO.gap
%             says whether TOL was reached.
%   SIGMA     given as 'sigma', S after the other inputs: The standard deviation
%             of the volume's noise, or auto to estimate it; a data weight not
%             given is set from it: 1.6 / sigma (1.2 / sigma in a plane). It
%             must be positive and finite.
%   INFO      struct: INFO.iterations, the iterations run (the gap is checked
%             every 10), INFO.gap, the relative duality gap of OUT, and the
%             values the call used (INFO.lambda, INFO.tol, INFO.max_iter,
%             INFO.sigma when SIGMA was given or estimated, and INFO.lower,
%             INFO.upper (as given) and INFO.norm ('anisotropic') where they
%             are not the defaults); for a 4-D IMG a 1-by-N struct array, INFO(k)
%             that of volume k.
%
%   P         the dual field of OUT, single, of size [size(IMG) 3] ([size(IMG) 2]
%             for a 2-D IMG): P(:,:,:,k) the component along dimension k. Give
%             it to the next call as 'dual', P.
%
%   'dual', P  after the other arguments: The dual field to start from instead
%          of zero (a warm start), that of a call on a volume of the same
%          shape, one component per axis: NaN and infinite entries are
%          refused, and the components on the last plane of their axis are
%          taken as 0, where the gradient is. Inside a reconstruction loop,
%          whose volume changes little from one outer iteration to the next,
%          the P of the call before makes the iterations to TOL a few of the
%          cold start's; OUT is still the minimiser to TOL. P may be single or
%          double (rounded to single). For a 2-D or 3-D IMG without 'slices'.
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
%   Use PDSMOOTH for a fixed number of smoothing iterations inside a
%   reconstruction loop; use ROFSOLVE when the denoised volume itself is wanted.
%
%   The computation runs on an NVIDIA GPU when one is present, otherwise on all
%   CPU cores; both give the same result bit for bit, and stop at the same
%   iteration. With several GPUs IMG is split over all of them, with the same
%   result; setenv('TVREG_DEVICES', '0,2') chooses them. Errors carry the identifier "tvreg:rofsolve". Ctrl-C stops a call
%   within about ten iterations with the error "Interrupted by the user"; IMG is
%   unchanged and no output is returned.
%
%   See also ESTIMATE_SIGMA, PDSMOOTH, GRADSTEP, EDGESTEP.
