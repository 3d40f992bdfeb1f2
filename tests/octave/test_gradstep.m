function test_gradstep()
  % gradstep as a user calls it.
  id = 'err';
  img = single(rand(12, 11, 10));
  copy = img;

  tv_expect(strcmp(which('gradstep'), fullfile(fileparts(which('gradstep')), 'gradstep.mex')), ...
            'the module is called, not the help file');

  out = gradstep(img);
  tv_expect(tv_same_bits(out, gradstep(img, 15, 100)), 'defaults are alpha 15, ng 100');
  tv_expect(strcmp(class(out), 'single') && isequal(size(out), size(img)), 'single output of the input size');
  tv_expect(tv_same_bits(img, copy), 'input unchanged');
  tv_expect(~tv_same_bits(out, img), 'the default call changes a noisy volume');

  one = gradstep(img, 0.5, 1);
  tv_expect(abs(norm(double(one(:)) - double(img(:))) - 0.5) < 1e-5, 'a step moves the volume by alpha');
  tv_expect(tv_same_bits(gradstep(img, 0, 3), img), 'alpha 0 changes nothing');
  tv_expect(tv_same_bits(gradstep(img, 0.1, 2), gradstep(img, single(0.1), 2)), 'alpha used as single');

  % Rounding of ng: halves go up.
  three = gradstep(img, 0.3, 3);
  two = gradstep(img, 0.3, 2);
  tv_expect(tv_same_bits(gradstep(img, 0.3, 2.5), three), 'ng 2.5 runs 3 steps');
  tv_expect(tv_same_bits(gradstep(img, 0.3, 2.49), two), 'ng 2.49 runs 2 steps');
  tv_expect(tv_same_bits(gradstep(img, 0.3, -2.5), img), 'ng -2.5 runs no step');
  for ng = [0.4, -0.5, -7]
    tv_expect(tv_same_bits(gradstep(img, 0.3, ng), img), sprintf('ng %g runs no step', ng));
  end

  % Argument errors, in the order the gateway checks them.
  msg_count = 'Only 1 POCS hyperparemter inputed';
  msg_many = 'Too many imput argumets';
  msg_shape = 'POCS parameters shoudl be 1x1';
  msg_3d = 'Image is not 3D';
  cases = {
    @() gradstep(img, 1),                       msg_count, 'two inputs'
    @() gradstep(single(1), 1),                 msg_count, 'two inputs before the image check'
    @() gradstep(img, 1, 2, 3),                 msg_many,  'four inputs'
    @() gradstep(img, 1, 2, 3, 4),              msg_many,  'five inputs'
    @() gradstep(img, [1 2], 5),                msg_shape, 'alpha 1x2'
    @() gradstep(img, 1, []),                   msg_shape, 'empty ng'
    @() gradstep(img, ones(1,1,2), 5),          msg_shape, 'alpha 1x1x2'
    @() gradstep(single(rand(4)), [1 2], 5),    msg_shape, 'shape checks come before the image check'
    @() gradstep(single(rand(3, 3, 3, 2, 2))),  msg_3d,    'five dimensions'
    @() gradstep(img, 1, NaN),                  'ng must not be NaN, Inf or 2^31 or more', 'NaN ng'
    @() gradstep(img, 1, Inf),                  'ng must not be NaN, Inf or 2^31 or more', 'Inf ng'
    @() gradstep(img, 1, 2^31),                 'ng must not be NaN, Inf or 2^31 or more', 'ng 2^31'
    @() gradstep(complex(double(img), 1)),      'Image must be a real single array, got complex double', 'complex double image'
    @() gradstep(uint8(img)),                   'Image must be a real single array, got uint8', 'uint8 image'
    @() gradstep(img > 0.5),                    'Image must be a real single array, got logical', 'logical image'
    @() gradstep(complex(img, img)),            'Image must be a real single array, got complex single', 'complex image'
    @() gradstep(),                             'Usage: out = gradstep(img) or out = gradstep(img, alpha, ng)', 'no input'
  };
  for k = 1:rows(cases)
    tv_expect_error(cases{k, 1}, id, cases{k, 2}, cases{k, 3});
  end
  for ng = [-2^31 - 0.5, -1e10, -Inf]
    tv_expect(tv_same_bits(gradstep(img, 1, ng), img), sprintf('ng %g runs no step', ng));
  end

  % Shapes: extents of 1 and not multiples of 10, empty volumes.
  flat = single(rand(1, 64, 64));
  tv_expect(isequal(size(gradstep(flat, 1, 2)), [1 64 64]), '1x64x64 accepted');
  odd = single(rand(7, 13, 21));
  r = gradstep(odd, 1, 1);
  tv_expect(isequal(size(r), [7 13 21]) && all(r(:) ~= odd(:)), 'every voxel of 7x13x21 updated');
  for shape = {[0 4 5], [4 0 5], [4 5 0]}
    e = gradstep(zeros(shape{1}, 'single'), 1, 3);
    tv_expect(strcmp(class(e), 'single') && isequal(size(e), shape{1}), ...
              sprintf('empty %dx%dx%d', shape{1}));
  end

  % A constant volume and one whose gradient squares underflow stay as they are.
  c = 0.25 * ones(9, 8, 7, 'single');
  tv_expect(tv_same_bits(gradstep(c, 2, 10), c), 'constant volume unchanged');
  tiny = single(1e-37 * rand(9, 8, 7));
  tv_expect(tv_same_bits(gradstep(tiny, 2, 10), tiny), 'underflowing gradient leaves the volume unchanged');

  % No output requested: the result goes to ans.
  gradstep(img, 0.5, 1);
  tv_expect(tv_same_bits(ans, one), 'result in ans');
end
