function test_sigma()
  % estimate_sigma, and the modules' parameters from 'sigma': the values they report are
  % the ones they used, explicit values stay, and the refusals.
  addpath(fullfile(fileparts(mfilename('fullpath')), '..', '..', 'demo'));
  truth = phantom3d(48);
  randn('seed', 3);
  img = truth + single(0.002 * randn(size(truth)));

  sigma = estimate_sigma(img);
  tv_expect(isa(sigma, 'double') && abs(sigma / 0.002 - 1) < 0.1, 'estimate within 10 % on the demo phantom');
  tv_expect(abs(estimate_sigma(img(:, :, 24)) / 0.002 - 1) < 0.1, 'a plane');
  tv_expect(estimate_sigma(img) == sigma && estimate_sigma(permute(img, [3 1 2])) == sigma, 'the same on any axis order');
  tv_expect(estimate_sigma(double(img)) == sigma && estimate_sigma(cat(4, img, img)) == sigma, 'doubles and a batch');

  % The modules on a small corner of it (quick on the GPU stand-in too).
  small = img(1:10, 1:10, 1:10);
  [out, used] = gradstep(small, 'sigma', 'auto');
  tv_expect(used.sigma == estimate_sigma(small) && used.ng == 50, 'gradstep reports the estimate and 50 steps');
  tv_expect(abs(used.alpha - 1.25 * used.sigma * sqrt(numel(small)) / 50) < 1e-12, 'gradstep alpha by the rule');
  tv_expect(tv_same_bits(out, gradstep(small, used.alpha, used.ng)), 'gradstep ran what it reports');
  [out, used] = edgestep(small, 0.05, 20, 'sigma', 0.002);
  tv_expect(used.alpha == 0.05 && used.ng == 20 && used.delta == 0.004, 'edgestep keeps alpha and ng given');
  tv_expect(tv_same_bits(out, edgestep(small, 0.05, 20, 0.004)), 'edgestep ran what it reports');
  tiny = small(1:6, 1:6, 1:6);
  [out, used] = pdsmooth(tiny, 'sigma', 0.04);
  tv_expect(used.lambda == 40 && used.ng == 190, 'pdsmooth lambda and ng by the rule');
  tv_expect(tv_same_bits(out, pdsmooth(tiny, 40, 190)), 'pdsmooth ran what it reports');
  [out, info] = rofsolve(tiny, 'sigma', 'auto');
  tv_expect(abs(info.lambda - 1.6 / info.sigma) < 1e-9 && info.tol == 1e-4, 'rofsolve lambda');
  tv_expect(tv_same_bits(out, rofsolve(tiny, info.lambda)), 'rofsolve ran what it reports');
  [~, info] = rofsolve(tiny, 300, 1e-3, 'sigma', 0.002);
  tv_expect(info.lambda == 300 && info.tol == 1e-3 && info.max_iter == 1000, 'rofsolve keeps lambda and tol given');
  [~, used] = gradstep(small);
  tv_expect(used.alpha == 15 && used.ng == 100 && ~isfield(used, 'sigma'), 'without sigma the grid-scale defaults');

  bad = img;
  bad(3, 4, 5) = NaN;
  cases = {
    @() estimate_sigma(),                      'tvreg:estimate_sigma',  'Usage: sigma = estimate_sigma(img)',  'no input'
    @() estimate_sigma(int8(img)),             'tvreg:estimate_sigma',  'Image must be a real single array, got int8', 'int8'
    @() estimate_sigma(bad),                   'tvreg:estimate_sigma',  'Image holds 1 NaN or infinite voxel, the first at img(3, 4, 5)', 'NaN'
    @() estimate_sigma(single(1)),             'tvreg:estimate_sigma',  'the noise estimate needs a volume of 2 or more voxels along some axis', 'one voxel'
    @() gradstep(img, 'sigma', 'guess'),       'err',                   'sigma must be a number or ''auto''',  'sigma text'
    @() gradstep(img, 'sigma', [1 2]),         'err',                   'sigma must be 1x1 (a number) or ''auto''', 'sigma not 1x1'
    @() pdsmooth(img, 'sigma', 0),             'CBCT:CUDA:TVdenoising', 'sigma must be positive and finite (an estimate of 0: the volume holds no noise to smooth)', 'sigma 0'
    @() rofsolve(zeros(8, 8, 8, 'single'), 'sigma', 'auto'), 'tvreg:rofsolve', 'sigma must be positive and finite (an estimate of 0: the volume holds no noise to smooth)', 'no noise'
    @() rofsolve(zeros(2, 2, 2, 2, 2, 'single'), 'sigma', 0.002), 'tvreg:rofsolve', 'Image is not 3D', 'five dimensions'
  };
  for k = 1:rows(cases)
    tv_expect_error(cases{k, 1}, cases{k, 2}, cases{k, 3}, cases{k, 4});
  end
end
