function rmse = fewview_recon(mex_dir, n, views, iterations)
  % FEWVIEW_RECON  Few-view CT reconstruction with TV steps, in Octave.
  %
  %   fewview_recon(MEX_DIR)                   the demo's 128^3 phantom, 20 views, 20 iterations
  %   fewview_recon(MEX_DIR, N, VIEWS, ITERATIONS)
  %
  % Each slice of the phantom is seen from VIEWS parallel-beam directions over 180
  % degrees and reconstructed by filtered back-projection, by SART alone (one view after
  % the other, each normalised by its ray lengths and back-projected weights), and by SART
  % followed by TV steps every outer iteration (the adaptive-steepest-descent POCS
  % scheme), with gradstep and with edgestep. Prints RMSE and the time per outer
  % iteration. The projectors are the image package's radon and iradon (Debian
  % octave-image), one slice and one view at a time; they take nearly all of the time,
  % which is why the default size is 64^3 (the Python example runs the demo's 128^3).
  if nargin < 2, n = 64; end
  if nargin < 3, views = 20; end
  if nargin < 4, iterations = 20; end
  pkg load image
  here = fileparts(mfilename('fullpath'));
  addpath(mex_dir, fullfile(here, '..', 'demo'));
  truth = double(phantom3d(n));
  theta = (0:views - 1) * 180 / views;
  sinograms = cell(1, n);
  for z = 1:n
    sinograms{z} = radon(truth(:, :, z), theta);
  end
  ray_lengths = radon(ones(n), theta);
  weights = cell(1, views);
  for k = 1:views
    weights{k} = backproject(ones(rows(ray_lengths), 1), theta(k), n);
  end

  names = {'filtered back-projection', 'SART alone', 'SART + gradstep', 'SART + edgestep'};
  steps = {[], [], @(v, d) gradstep(v, 0.2 * d, 20), @(v, d) edgestep(v, 0.2 * d, 20, 0.004)};
  volumes = cell(1, 4);
  seconds = zeros(1, 4);
  tic;
  volumes{1} = zeros(n, n, n);
  for z = 1:n
    volumes{1}(:, :, z) = iradon(sinograms{z}, theta, 'linear', 'Ram-Lak', 1, n);
  end
  seconds(1) = toc;
  for k = 2:4
    [volumes{k}, seconds(k)] = reconstruct(sinograms, theta, ray_lengths, weights, n, iterations, steps{k});
  end

  printf('%d^3 phantom (mm^-1), %d parallel-beam views per slice over 180 degrees, %d outer iterations\n', ...
         n, views, iterations);
  printf('%-26s %13s %22s\n', 'reconstruction', 'RMSE (mm^-1)', 's per outer iteration');
  rmse = zeros(1, 4);
  for k = 1:4
    rmse(k) = sqrt(mean((volumes{k}(:) - truth(:)) .^ 2));
    printf('%-26s %13.6f %22.3f\n', names{k}, rmse(k), seconds(k));
  end
end

function b = backproject(sinogram, theta, n)
  % Unfiltered back-projection; its scale cancels in the data step's normalisation.
  b = iradon(sinogram, theta, 'linear', 'none', 1, n);
end

function [v, seconds] = reconstruct(sinograms, theta, ray_lengths, weights, n, iterations, tv_step)
  % From zero: every outer iteration a SART pass over the views of each slice, attenuation
  % kept non-negative, then, with tv_step, TV steps set from how far the data step moved.
  v = zeros(n, n, n);
  tic;
  for it = 1:iterations
    before = v;
    for z = 1:n
      s = v(:, :, z);
      for k = 1:numel(theta)
        residual = (sinograms{z}(:, k) - radon(s, theta(k))) ./ max(ray_lengths(:, k), eps);
        s = s + backproject(residual, theta(k), n) ./ max(weights{k}, eps);
      end
      v(:, :, z) = max(s, 0);
    end
    if ~isempty(tv_step)
      v = double(tv_step(single(v), norm(v(:) - before(:))));
    end
  end
  seconds = toc / iterations;
end
