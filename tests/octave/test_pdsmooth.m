function test_pdsmooth()
  % pdsmooth as a user calls it.
  id = 'CBCT:CUDA:TVdenoising';
  img = single(rand(12, 11, 10));
  copy = img;

  tv_expect(strcmp(which('pdsmooth'), fullfile(fileparts(which('pdsmooth')), 'pdsmooth.mex')), ...
            'the module is called, not the help file');
  out = pdsmooth(img);
  tv_expect(tv_same_bits(out, pdsmooth(img, 15, 100)), 'defaults are lambda 15, ng 100');
  tv_expect(strcmp(class(out), 'single') && isequal(size(out), size(img)), 'single output of the input size');
  tv_expect(tv_same_bits(img, copy), 'input unchanged');
  tv_expect(std(out(:)) < std(img(:)), 'denoising lowers the spread of a noise volume');
  tv_expect(tv_same_bits(pdsmooth(img, 0.1, 5), pdsmooth(img, single(0.1), 5)), 'lambda used as single');

  % Rounding of ng: to nearest, halves away from zero.
  tv_expect(tv_same_bits(pdsmooth(img, 4, 2.5), pdsmooth(img, 4, 3)), 'ng 2.5 runs 3 iterations');
  tv_expect(tv_same_bits(pdsmooth(img, 4, 2.49), pdsmooth(img, 4, 2)), 'ng 2.49 runs 2 iterations');
  for ng = [0, 0.4, -0.5, -3, -1e10, -Inf]
    tv_expect(tv_same_bits(pdsmooth(img, 4, ng), img), sprintf('ng %g returns the input', ng));
  end

  range = 'ng must not be NaN, Inf or 2^31 or more';
  cases = {
    @() pdsmooth(img, 1),                       'Only 1 TV hyperparemter inputed', 'two inputs'
    @() pdsmooth(single(1), 1),                 'Only 1 TV hyperparemter inputed', 'two inputs before the image'
    @() pdsmooth(img, 1, 2, 3),                 'Too many imput argumets',         'four inputs'
    @() pdsmooth(img, [1 2], 5),                'TV parameters shoudl be 1x1',     'lambda 1x2'
    @() pdsmooth(img, 1, ones(1, 1, 2)),        'TV parameters shoudl be 1x1',     'ng 1x1x2'
    @() pdsmooth(img, [], 5),                   'TV parameters shoudl be 1x1',     'empty lambda'
    @() pdsmooth(single(rand(4)), [1 2], 5),    'TV parameters shoudl be 1x1',     'shape before the image'
    @() pdsmooth(single(rand(3, 3, 3, 2, 2))),  'Image is not 3D',                 'five dimensions'
    @() pdsmooth(img, 1, NaN),                  range,                             'NaN ng'
    @() pdsmooth(img, 1, 2^31 - 0.5),           range,                             'ng rounding to 2^31'
    @() pdsmooth(int16(img)),                   'Image must be a real single array, got int16', 'int16 image'
    @() pdsmooth(complex(img)),                 'Image must be a real single array, got complex single', 'complex image'
    @() pdsmooth(),                             'Usage: out = pdsmooth(img) or out = pdsmooth(img, lambda, ng)', 'no input'
  };
  for k = 1:rows(cases)
    tv_expect_error(cases{k, 1}, id, cases{k, 2}, cases{k, 3});
  end

  odd = single(rand(7, 13, 21));
  r = pdsmooth(odd, 5, 3);
  tv_expect(isequal(size(r), [7 13 21]) && all(r(:) ~= odd(:)), 'every voxel of 7x13x21 updated');
  tv_expect(isequal(size(pdsmooth(single(rand(1, 30, 20)), 5, 3)), [1 30 20]), '1x30x20 accepted');
  e = pdsmooth(zeros(3, 0, 2, 'single'));
  tv_expect(strcmp(class(e), 'single') && isequal(size(e), [3 0 2]), 'empty volume');
  c = 0.5 * ones(6, 6, 6, 'single');
  tv_expect(max(abs(pdsmooth(c, 15, 20)(:) - 0.5)) < 1e-6, 'a constant volume stays constant');
  pdsmooth(img, 4, 2);
  tv_expect(tv_same_bits(ans, pdsmooth(img, 4, 2)), 'result in ans');

  % lambda of img's size: a weight per voxel.
  tv_expect(tv_same_bits(pdsmooth(img, 4 * ones(size(img)), 6), pdsmooth(img, 4, 6)), ...
            'a constant lambda array gives the scalar''s bits');
  [~, used] = pdsmooth(img, 4 * ones(size(img)), 6);
  tv_expect(isequal(used.lambda, 4 * ones(size(img))), 'the values used hold the array');
  weights = 4 * ones(size(img));
  weights(2, 2, 2) = NaN;
  tv_expect_error(@() pdsmooth(img, weights, 6), 'CBCT:CUDA:TVdenoising', ...
                  'lambda''s array holds 1 NaN or infinite values; each voxel''s weight must be finite', 'a NaN weight');
  weights(2, 2, 2) = 0;
  tv_expect_error(@() pdsmooth(img, weights, 6), 'CBCT:CUDA:TVdenoising', ...
                  'lambda must not be NaN or below 1e-28 in magnitude', 'a weight of 0');
end
