function rmse = fewview_recon(mex_dir, n, views, iterations, figure_file)
  % FEWVIEW_RECON  Few-view CT reconstruction with TV steps, in Octave.
  %
  %   fewview_recon(MEX_DIR)                   a 64^3 phantom, 20 views, 20 iterations
  %   fewview_recon(MEX_DIR, N, VIEWS, ITERATIONS)
  %   fewview_recon(MEX_DIR, N, VIEWS, ITERATIONS, FIGURE_FILE)   also writes a PNG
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
  if nargin >= 5
    write_figure(figure_file, truth, volumes, names, rmse, views, iterations);
  end
end

function write_figure(file, truth, volumes, names, rmse, views, iterations)
  % The middle slice of the truth and of each reconstruction, with its RMSE, in mm^-1.
  % Without a display Octave draws through gnuplot (Debian gnuplot-nox).
  if any(strcmp(available_graphics_toolkits(), 'gnuplot'))
    quiet = warning('off', 'all');  % gnuplot's notice that it is unmaintained, Ghostscript's absence
    graphics_toolkit('gnuplot');
  end
  n = rows(truth);
  f = figure('visible', 'off', 'position', [0, 0, 1500, 360]);
  panels = [{truth}, volumes];
  titles = [{sprintf('truth, %d^3', n)}, names];
  notes = [{sprintf('%d views, %d iterations', views, iterations)}, ...
           arrayfun(@(e) sprintf('RMSE %.5f', e), rmse, 'UniformOutput', false)];
  for k = 1:numel(panels)
    subplot(1, numel(panels), k);
    imagesc(panels{k}(:, :, n / 2)', [0, 0.03]);
    axis image off;
    colormap(gray);
    title(titles{k});
    text(n / 2, n * 1.12, notes{k}, 'horizontalalignment', 'center');
  end
  last = gca();
  where = get(last, 'position');
  bar = colorbar();
  set(last, 'position', where);  % the colour bar beside the last panel, not taking its room
  set(bar, 'position', [0.93, 0.25, 0.012, 0.5]);
  ylabel(bar, 'attenuation (mm^{-1})');
  print(f, file, '-dpngcairo', '-r100');
  close(f);
  if exist('quiet', 'var')
    warning(quiet);
  end
  printf('figure written to %s\n', file);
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
