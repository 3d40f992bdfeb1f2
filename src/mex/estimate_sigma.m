% ESTIMATE_SIGMA  The standard deviation of the Gaussian noise of a volume.
%
%   SIGMA = estimate_sigma(IMG)
%
%   IMG    real single array, 3-D (a volume) or 2-D (a plane); it is not changed.
%          A volume holding NaN or infinite voxels is refused with their count
%          and the first one's position.
%   SIGMA  the estimate, a double in the units of IMG: the median absolute
%          value of the finest diagonal Haar wavelet coefficients of IMG over
%          0.6745 (the wavelet estimate of Donoho and Johnstone), at every block
%          of 2 x 2 x 2 neighbouring voxels (2 x 2 in a plane), in one pass on
%          all CPU cores. The coefficient is zero on flat regions, linear ramps
%          and edges along an axis, so the structure of a piecewise-smooth volume
%          adds little: on the demo's phantom (128^3, values 0 to 0.03) the
%          estimate is 1 % to 3 % above the true sigma for noise of 0.001 to
%          0.004, and 6 % above at 64^3. Noise that is not white (streaks of a
%          reconstruction, a volume smoothed already) is underestimated.
%
%   The modules take it as 'sigma', SIGMA (or 'sigma', 'auto', which calls
%   this) and set the parameters not given from it.
%
%   Errors carry the identifier "tvreg:estimate_sigma".
%
%   See also GRADSTEP, EDGESTEP, PDSMOOTH, ROFSOLVE.
