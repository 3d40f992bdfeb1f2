function test_edgestep()
  % edgestep as a user calls it.
  id = 'err';
  img = single(0.02 + 0.003 * randn(12, 11, 10));
  copy = img;
  default_delta = 0.005;

  tv_expect(strcmp(which('edgestep'), fullfile(fileparts(which('edgestep')), 'edgestep.mex')), ...
            'the module is called, not the help file');
  out = edgestep(img);
  tv_expect(tv_same_bits(out, edgestep(img, 15, 100, default_delta)), 'defaults are alpha 15, ng 100, delta 0.005');
  tv_expect(tv_same_bits(edgestep(img, 0.01, 4), edgestep(img, 0.01, 4, default_delta)), ...
            'three inputs use the default delta');
  tv_expect(strcmp(class(out), 'single') && isequal(size(out), size(img)), 'single output of the input size');
  tv_expect(tv_same_bits(img, copy), 'input unchanged');
  tv_expect(tv_same_bits(edgestep(img, 0.01, 3, [1 2]), edgestep(img, 0.01, 3, 1)), 'delta [1 2] uses 1');
  tv_expect(tv_same_bits(edgestep(img, 0.01, 3, Inf), gradstep(img, 0.01, 3)), 'delta Inf is gradstep');
  tv_expect(tv_same_bits(edgestep(img, 0.01, 3, -Inf), gradstep(img, 0.01, 3)), 'delta -Inf is gradstep');
  tv_expect(tv_same_bits(edgestep(img, 0.01, 3, -0.004), edgestep(img, 0.01, 3, 0.004)), 'sign of delta');
  tv_expect(tv_same_bits(edgestep(img, 0.1, 2, 1), edgestep(img, single(0.1), 2, single(1))), ...
            'alpha and delta used as single');
  one = edgestep(img, 0.01, 1, 0.004);
  tv_expect(abs(norm(double(one(:)) - double(img(:))) - 0.01) < 1e-6, 'a step moves the volume by alpha');

  % Rounding of ng: to nearest, halves away from zero.
  tv_expect(tv_same_bits(edgestep(img, 0.01, 2.5, 1), edgestep(img, 0.01, 3, 1)), 'ng 2.5 runs 3 steps');
  tv_expect(tv_same_bits(edgestep(img, 0.01, 2.49, 1), edgestep(img, 0.01, 2, 1)), 'ng 2.49 runs 2 steps');
  for ng = [0.4, -2.5, -9, -2^31 - 0.5, -Inf]
    tv_expect(tv_same_bits(edgestep(img, 0.01, ng, 1), img), sprintf('ng %g runs no step', ng));
  end

  range = 'ng must not be NaN, Inf or 2^31 or more';
  bad_delta = 'delta must be a non-zero number (Inf gives the unweighted TV)';
  cases = {
    @() edgestep(img, 1),                        'Only 1 POCS hyperparemter inputed', 'two inputs'
    @() edgestep(single(1), 1),                  'Only 1 POCS hyperparemter inputed', 'two inputs before the image'
    @() edgestep(img, 1, 2, 3, 4),               'Too many imput argumets',           'five inputs'
    @() edgestep(img, [1 2], 5, 1),              'POCS parameters shoudl be 1x1',     'alpha 1x2'
    @() edgestep(img, 1, [], 1),                 'POCS parameters shoudl be 1x1',     'empty ng'
    @() edgestep(img, [1 2], 5),                 'POCS parameters shoudl be 1x1',     'alpha 1x2, three inputs'
    @() edgestep(single(rand(4)), [1 2], 5, 1),  'POCS parameters shoudl be 1x1',     'shape before the image'
    @() edgestep(single(rand(2, 2, 2, 2, 2))),   'Image is not 3D',                   'five dimensions'
    @() edgestep(img, 1, NaN, 1),                range,                               'NaN ng'
    @() edgestep(img, 1, Inf),                   range,                               'Inf ng'
    @() edgestep(img, 1, 2, 0),                  bad_delta,                           'delta 0'
    @() edgestep(img, 1, 2, NaN),                bad_delta,                           'delta NaN'
    @() edgestep(img, 1, 2, 1e-50),              bad_delta,                           'delta 0 in single'
    @() edgestep(img, 1, 2, []),                 bad_delta,                           'empty delta'
    @() edgestep(int32(img)),                    'Image must be a real single array, got int32', 'int32 image'
    @() edgestep(char(65 * ones(3, 3, 3))),      'Image must be a real single array, got char', 'char image'
    @() edgestep(complex(img, img)),             'Image must be a real single array, got complex single', 'complex image'
    @() edgestep(),                              'Usage: out = edgestep(img), edgestep(img, alpha, ng) or edgestep(img, alpha, ng, delta)', 'no input'
  };
  for k = 1:rows(cases)
    tv_expect_error(cases{k, 1}, id, cases{k, 2}, cases{k, 3});
  end

  tv_expect(isequal(size(edgestep(single(rand(1, 64, 64)), 1, 2, 1)), [1 64 64]), '1x64x64 accepted');
  odd = single(rand(7, 13, 21));
  r = edgestep(odd, 1, 1, 0.5);
  tv_expect(isequal(size(r), [7 13 21]) && all(r(:) ~= odd(:)), 'every voxel of 7x13x21 updated');
  e = edgestep(zeros(5, 5, 0, 'single'), 1, 3, 1);
  tv_expect(strcmp(class(e), 'single') && isequal(size(e), [5 5 0]), 'empty volume');
  c = 0.02 * ones(7, 6, 5, 'single');
  tv_expect(tv_same_bits(edgestep(c, 1, 10, 0.005), c), 'constant volume unchanged');

  % Edges well above delta move less than under plain TV.
  step = zeros(16, 16, 16, 'single');
  step(9:end, :, :) = 0.03;
  noisy = step + single(0.001 * randn(size(step)));
  edge_change = @(v) mean(abs(v(8, :)(:) - noisy(8, :)(:)));
  tv_expect(edge_change(edgestep(noisy, 0.05, 20, 0.005)) < edge_change(gradstep(noisy, 0.05, 20)), ...
            'edges are kept better than by gradstep');

  edgestep(img, 0.01, 1, 0.004);
  tv_expect(tv_same_bits(ans, one), 'result in ans');
end
