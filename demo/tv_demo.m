function tv_demo(mex_dir, out_dir)
  % Smooths a noisy 3-D phantom with the toolkit's modules and prints figures of merit.
  % The phantom, the noisy volume and the results are saved as raw single arrays
  % (truth.f32, noisy.f32, gradstep.f32, ...) for the Python demo, which draws the figure.
  addpath(mex_dir, '-begin');
  n = 128;
  truth = phantom3d(n);
  randn('seed', 7);
  noisy = truth + single(0.002 * randn(n, n, n));

  printf('phantom %dx%dx%d, attenuation in mm^-1 (water 0.02), noise sigma 0.002\n', n, n, n);
  printf('%-28s %10s %12s %9s\n', 'volume', 'TV', 'RMSE', 'seconds');
  report('noisy input', noisy, truth, 0);
  results = {};
  tic; g = gradstep(noisy, 0.08, 50); t = toc;
  report('gradstep(0.08, 50)', g, truth, t);
  results(end + 1, :) = {'gradstep', g};
  tic; e = edgestep(noisy, 0.12, 50); t = toc;
  report('edgestep(0.12, 50)', e, truth, t);
  results(end + 1, :) = {'edgestep', e};
  tic; p = pdsmooth(noisy, 300, 100); t = toc;
  report('pdsmooth(300, 100)', p, truth, t);
  results(end + 1, :) = {'pdsmooth', p};
  tic; [r, info] = rofsolve(noisy, 300); t = toc;
  report(sprintf('rofsolve(300): %d its', info.iterations), r, truth, t);
  results(end + 1, :) = {'rofsolve', r};

  if ~exist(out_dir, 'dir')
    mkdir(out_dir);
  end
  save_raw(fullfile(out_dir, 'truth.f32'), truth);
  save_raw(fullfile(out_dir, 'noisy.f32'), noisy);
  for k = 1:rows(results)
    save_raw(fullfile(out_dir, [results{k, 1} '.f32']), results{k, 2});
  end
end

function save_raw(file, v)
  f = fopen(file, 'w');
  fwrite(f, v, 'single');
  fclose(f);
end

function report(name, v, truth, seconds)
  printf('%-28s %10.1f %12.6f %9.2f\n', name, total_variation(v), ...
         sqrt(mean((double(v(:)) - double(truth(:))) .^ 2)), seconds);
end

function tv = total_variation(v)
  v = double(v);
  dx = zeros(size(v)); dy = dx; dz = dx;
  dx(2:end, :, :) = diff(v, 1, 1);
  dy(:, 2:end, :) = diff(v, 1, 2);
  dz(:, :, 2:end) = diff(v, 1, 3);
  tv = sum(sqrt(dx(:) .^ 2 + dy(:) .^ 2 + dz(:) .^ 2));
end
