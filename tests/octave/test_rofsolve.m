function test_rofsolve()
  % rofsolve as a user calls it.
  id = 'tvreg:rofsolve';
  [x, y, z] = ndgrid(linspace(-1, 1, 14), linspace(-1, 1, 12), linspace(-1, 1, 10));
  clean = single(0.02 * (x.^2 + y.^2 + z.^2 < 0.5));
  img = clean + single(0.004 * (rand(size(clean)) - 0.5));
  copy = img;

  tv_expect(strcmp(which('rofsolve'), fullfile(fileparts(which('rofsolve')), 'rofsolve.mex')), ...
            'the module is called, not the help file');
  [out, info] = rofsolve(img, 250);
  tv_expect(strcmp(class(out), 'single') && isequal(size(out), size(img)), 'single output of the input size');
  tv_expect(tv_same_bits(img, copy), 'input unchanged');
  tv_expect(isstruct(info) && isequal(sort(fieldnames(info)), {'gap'; 'iterations'; 'lambda'; 'max_iter'; 'tol'}), ...
            'info has iterations, gap and the values used');
  tv_expect(info.gap <= 1e-4 && info.iterations > 0 && mod(info.iterations, 10) == 0, 'default tol 1e-4 reached');
  tv_expect(tv_same_bits(out, rofsolve(img, 250, 1e-4, 1000)), 'defaults are tol 1e-4, max_iter 1000');
  tv_expect(tv_same_bits(out, rofsolve(img, 250, 1e-4)), 'max_iter may be left out');
  % A ball of 5 voxels' radius keeps its contrast at a larger lambda.
  tv_expect(norm(rofsolve(img, 1000)(:) - clean(:)) < norm(img(:) - clean(:)) / 2, 'the noise is more than halved');
  [~, tight] = rofsolve(img, 250, 1e-6, 5000);
  tv_expect(tight.gap <= 1e-6 && tight.iterations > info.iterations, 'a smaller tol takes more iterations');
  [capped, capped_info] = rofsolve(img, 250, 0, 25);
  tv_expect(capped_info.iterations == 25 && capped_info.gap > 0, 'tol 0 runs max_iter iterations');
  tv_expect(tv_same_bits(rofsolve(img, 250, 0, 24.5), capped), 'max_iter 24.5 runs 25 iterations');
  [same, none] = rofsolve(img, 250, 0, 0);
  tv_expect(tv_same_bits(same, img) && none.iterations == 0 && none.gap == 1, 'max_iter 0 returns the input');
  tv_expect(tv_same_bits(rofsolve(img, single(250)), out), 'single parameters');
  tv_expect(tv_same_bits(rofsolve(img, 250, true, 1000), img), 'tol 1 (true) stops at once');

  positive = 'lambda must be positive and finite, with a finite 1/lambda';
  usage = 'Usage: out = rofsolve(img, lambda), rofsolve(img, lambda, tol, max_iter) or [out, info, p] = rofsolve(...)';
  cases = {
    @() rofsolve(),                         usage,                                   'no input'
    @() rofsolve(img),                      usage,                                   'no lambda'
    @() rofsolve(img, 1, 1e-4, 10, 5),      'Too many imput argumets',               'five inputs'
    @() rofsolve(img, 0),                   positive,                                'lambda 0'
    @() rofsolve(img, -2),                  positive,                                'lambda negative'
    @() rofsolve(img, Inf),                 positive,                                'lambda Inf'
    @() rofsolve(img, NaN),                 positive,                                'lambda NaN'
    @() rofsolve(img, 1e38),                'lambda must be from 2.08e-18 to 3.98e+36 with these steps and max_iter, since the step sizes or the duality gap would overflow single precision', 'lambda 1e38'
    @() rofsolve(img, 1, -1e-9),            'tol must be 0 or more',                 'tol negative'
    @() rofsolve(img, 1, NaN),              'tol must be 0 or more',                 'tol NaN'
    @() rofsolve(img, 1, 1e-4, -1),         'max_iter must be a number from 0 to 2^31 - 1', 'max_iter negative'
    @() rofsolve(img, 1, 1e-4, Inf),        'max_iter must be a number from 0 to 2^31 - 1', 'max_iter Inf'
    @() rofsolve(img, [1 2]),               'rofsolve parameters must be 1x1',       'lambda 1x2'
    @() rofsolve(img, 1, [], 5),            'rofsolve parameters must be 1x1',       'empty tol'
    @() rofsolve(img, 'a'),                 'lambda must be a real number, got char', 'text lambda'
    @() rofsolve(single(rand(2, 2, 2, 2, 2)), 1), 'Image is not 3D',                 'five dimensions'
    @() rofsolve(complex(double(img)), 1),  'Image must be a real single array, got complex double', 'complex double image'
  };
  for k = 1:rows(cases)
    tv_expect_error(cases{k, 1}, id, cases{k, 2}, cases{k, 3});
  end

  e = rofsolve(zeros(3, 0, 2, 'single'), 5);
  tv_expect(strcmp(class(e), 'single') && isequal(size(e), [3 0 2]), 'empty volume');
  c = 0.5 * ones(6, 6, 6, 'single');
  [flat, flat_info] = rofsolve(c, 15);
  tv_expect(tv_same_bits(flat, c) && flat_info.iterations == 0 && flat_info.gap == 0, 'a flat volume is solved');
  rofsolve(img, 40, 0, 12);
  tv_expect(tv_same_bits(ans, rofsolve(img, 40, 0, 12)), 'result in ans');

  % The dual field out and back in: a warm start of the next outer iteration's volume.
  [~, ~, p] = rofsolve(img, 250);
  tv_expect(strcmp(class(p), 'single') && isequal(size(p), [size(img) 3]), 'p is single, [size(img) 3]');
  moved = img + single(2e-4 * (rand(size(img)) - 0.5));
  [cold, cold_info] = rofsolve(moved, 250);
  [warm, warm_info, p_next] = rofsolve(moved, 250, 'dual', p);
  tv_expect(warm_info.gap <= 1e-4 && warm_info.iterations < cold_info.iterations, 'a warm start takes fewer iterations');
  tv_expect(norm(warm(:) - cold(:)) < 1e-3 * norm(cold(:)), 'to the same minimiser');
  tv_expect(tv_same_bits(rofsolve(moved, 250, 'DUAL', double(p)), warm), 'a double p is rounded to single');
  [~, ~, p_again] = rofsolve(moved, 250, 'dual', p);
  tv_expect(tv_same_bits(p_again, p_next), 'the dual of the result is the same each time');
  plane = img(:, :, 5);
  [~, ~, p2] = rofsolve(plane, 250);
  tv_expect(isequal(size(p2), [size(plane) 2]), 'a 2-D img has two components');
  [~, w2] = rofsolve(plane + single(1e-5), 250, 'dual', p2);
  [~, c2] = rofsolve(plane + single(1e-5), 250);
  tv_expect(w2.iterations < c2.iterations, 'and starts warm from them');
  bad = p;
  bad(3, 4, 5, 2) = NaN;
  one = 'The dual field is that of one volume: give a 2-D or 3-D img without ''slices'' to take or return it';
  cases = {
    @() rofsolve(img, 250, 'dual', p(:, :, :, 1:2)), 'dual must be of size [14 12 10 3], img''s with one component per dimension of img', 'dual of another size'
    @() rofsolve(img, 250, 'dual', int8(p)),         'dual must be a real single or double array (the p of an earlier call)', 'integer dual'
    @() rofsolve(img, 250, 'dual', bad),             'the dual field to start from holds 1 NaN or infinite values; rofsolve''s own dual fields are finite', 'NaN in the dual'
    @() rofsolve(cat(4, img, img), 250, 'dual', p),  one,                                     'dual of a batch'
    @() rofsolve(img, 250, 'slices', true, 'dual', p), one,                                   'dual with slices'
  };
  for k = 1:rows(cases)
    tv_expect_error(cases{k, 1}, id, cases{k, 2}, cases{k, 3});
  end
  % lambda of img's size: a weight per voxel.
  [scalar, scalar_info] = rofsolve(img, 250);
  [same, same_info] = rofsolve(img, 250 * ones(size(img)));
  tv_expect(tv_same_bits(same, scalar) && same_info.iterations == scalar_info.iterations, ...
            'a constant lambda array gives the scalar''s bits');
  tv_expect(isequal(same_info.lambda, 250 * ones(size(img))), 'info.lambda is the array');
  tv_expect(tv_same_bits(rofsolve(img, single(250) * ones(size(img), 'single')), scalar), 'a single array too');
  strong = 250 * ones(size(img));
  strong(1:7, :, :) = 5000;
  held = abs(rofsolve(img, strong) - img);
  tv_expect(mean(held(1:7, :, :)(:)) < 0.3 * mean(held(8:end, :, :)(:)), 'a larger weight keeps its voxels closer');
  negative = strong;
  negative(2, 3, 4) = -1;
  missing = strong;
  missing(2, 3, 4) = NaN;
  cases = {
    @() rofsolve(img, negative),             'lambda must be positive and finite, with a finite 1/lambda', 'a negative weight'
    @() rofsolve(img, missing),              'lambda''s array holds 1 NaN or infinite values; each voxel''s weight must be finite', 'a NaN weight'
    @() rofsolve(img, strong(:, :, 1:5)),    'rofsolve parameters must be 1x1',      'a lambda array of another size'
  };
  for k = 1:rows(cases)
    tv_expect_error(cases{k, 1}, id, cases{k, 2}, cases{k, 3});
  end
  tv_expect_error(@() gradstep(img, 0.1, 2, 'dual', p), 'err', ...
                  'Unknown option ''dual''; the options are ''sigma'', ''spacing'' and ''slices''', 'dual is rofsolve''s');
end
