function test_shapes()
  % The shapes and classes an image may have: a 2-D array is one plane, a 4-D array a batch
  % of volumes along its last dimension and 'slices', true makes each plane an image of its
  % own (each with the bits of a call of its own, rofsolve's info one element per volume),
  % and a double array is smoothed with the bits of its single copy and returned as double.
  modules = {
    'gradstep', @(v, varargin) gradstep(v, 0.05, 4, varargin{:})
    'edgestep', @(v, varargin) edgestep(v, 0.05, 4, 0.02, varargin{:})
    'pdsmooth', @(v, varargin) pdsmooth(v, 40, 6, varargin{:})
    'rofsolve', @(v, varargin) rofsolve(v, 30, 1e-3, 80, varargin{:})
  };
  plane = single(rand(32, 27));
  batch = single(rand(9, 7, 5, 4)) .* reshape(single([0.2 1 3 0.01]), 1, 1, 1, 4);
  stack = single(rand(16, 11, 1, 5));
  data = rand(8, 7, 6);  % doubles that single rounds
  for m = 1:rows(modules)
    [name, call] = modules{m, :};

    out = call(plane);
    tv_expect(strcmp(class(out), 'single') && isequal(size(out), [32 27]) && any(out(:) ~= plane(:)), ...
              [name ': a 2-D image is smoothed and keeps its shape']);
    planes = call(stack);
    same = isequal(size(planes), size(stack));
    for k = 1:size(stack, 4)
      same = same && tv_same_bits(planes(:, :, 1, k), call(stack(:, :, 1, k)));
    end
    tv_expect(same, [name ': a 4-D stack of planes gives each plane''s 2-D result']);

    out = call(batch);
    same = isequal(size(out), size(batch));
    for k = 1:size(batch, 4)
      same = same && tv_same_bits(out(:, :, :, k), call(batch(:, :, :, k)));
    end
    tv_expect(same, [name ': each volume of a batch has the bits of a call of its own']);

    out = call(batch(:, :, :, 2), 'slices', true);
    same = isequal(size(out), size(batch(:, :, :, 2))) && ~isequal(out, call(batch(:, :, :, 2)));
    for k = 1:size(batch, 3)
      same = same && tv_same_bits(out(:, :, k), call(batch(:, :, k, 2)));
    end
    tv_expect(same, [name ': with slices each plane has the bits of its 2-D call']);
    out = call(batch, 'slices', 1);
    tv_expect(tv_same_bits(out(:, :, 3, 4), call(batch(:, :, 3, 4))), [name ': slices of a batch']);

    out = call(data);
    tv_expect(tv_same_bits(out, double(call(single(data)))), [name ': double in, double out, the single bits']);
    tv_expect(tv_same_bits(call(reshape(data, 8, 7, 6, 1)), out), [name ': a batch of one volume']);
  end

  % rofsolve's info has one element per volume, each that of the volume alone.
  [~, info] = rofsolve(batch, 30, 1e-3, 80);
  same = isequal(size(info), [1 4]);
  for k = 1:4
    [~, alone] = rofsolve(batch(:, :, :, k), 30, 1e-3, 80);
    same = same && isequal(info(k), alone);
  end
  tv_expect(same, 'rofsolve: info(k) is the info of volume k alone');
  tv_expect(numel(unique([info.iterations])) > 1, 'rofsolve: the volumes of a batch stop on their own');
  [~, info] = rofsolve(batch(:, :, :, 2), 30, 1e-3, 80, 'slices', true);
  same = isequal(size(info), [1 5]);
  for k = 1:5
    [~, alone] = rofsolve(batch(:, :, k, 2), 30, 1e-3, 80);
    same = same && isequal(info(k), alone);
  end
  tv_expect(same, 'rofsolve: with slices info(k) is the info of plane k alone');

  % A non-finite value anywhere in a batch (a double beyond the single range included) is
  % refused before any work, with its place as MATLAB indexes the image.
  id = 'CBCT:CUDA:TVdenoising';
  bad = batch;
  bad(3, 2, 4, 3) = NaN;
  huge = data;
  huge(2, 5, 6) = 1e39;
  cases = {
    bad,   {},                'Image holds 1 NaN or infinite voxel, the first at img(3, 2, 4, 3)', 'NaN in the third volume'
    bad,   {'slices', true},  'Image holds 1 NaN or infinite voxel, the first at img(3, 2, 4, 3)', 'NaN in a slice'
    huge,  {},                'Image holds 1 NaN or infinite voxel, the first at img(2, 5, 6)',    'a double beyond the single range'
    batch, {'slices', 2},     'slices must be true or false',                                      'slices 2'
    batch, {'slices', 'yes'}, 'slices must be true or false',                                      'slices text'
  };
  for k = 1:rows(cases)
    tv_expect_error(@() pdsmooth(cases{k, 1}, 40, 6, cases{k, 2}{:}), id, cases{k, 3}, ['pdsmooth: ' cases{k, 4}]);
  end
  tv_expect_error(@() gradstep(batch, 1, 'slices', true), 'err', 'Only 1 POCS hyperparemter inputed', ...
                  'gradstep: the positional inputs before the options are checked as before');
  tv_expect(tv_same_bits(pdsmooth(batch(:, :, :, 1), 'slices', false), pdsmooth(batch(:, :, :, 1))), ...
            'pdsmooth: slices false and the defaults');
  e = gradstep(zeros(4, 5, 6, 0, 'single'), 1, 2);
  tv_expect(strcmp(class(e), 'single') && isequal(size(e), [4 5 6 0]), 'a batch of no volume');
  [e, none] = rofsolve(zeros(4, 5, 6, 0), 5);
  tv_expect(strcmp(class(e), 'double') && isequal(size(none), [1 0]), 'rofsolve: a double batch of no volume');
end
