function test_parameters()
  % The hyperparameters of every module: values that would make every voxel NaN and
  % values that are not real numbers are refused under the module's identifier; numbers
  % of every other kind, and every value with a finite result, work as before.
  img = single(rand(6, 5, 4));
  g = 'err';
  p = 'CBCT:CUDA:TVdenoising';
  modules = {
    % name       call with the first parameter and ng       identifier  first parameter
    'gradstep',  @(a, n) gradstep(img, a, n),              g,          'alpha'
    'edgestep',  @(a, n) edgestep(img, a, n, 0.5),         g,          'alpha'
    'pdsmooth',  @(a, n) pdsmooth(img, a, n),              p,          'lambda'
  };
  % Values that are not real numbers, and the class the message names.
  kinds = {
    'b',             'char'
    {1},             'cell'
    struct('a', 1),  'struct'
    @sin,            'function_handle'
    complex(1, 1),   'complex double'
    sparse(1),       'sparse double'
  };
  not_finite = {
    'alpha',  {NaN, Inf, -Inf, 1e300}, 'alpha must be finite in single precision (at most 3.4e38 in magnitude)'
    'lambda', {0, NaN, 1e-310, single(1e-40), -1e-39, 3e-39, -9.9e-29}, ...
              'lambda must not be NaN or below 1e-28 in magnitude'
  };
  ng_message = 'ng must not be NaN, Inf or 2^31 or more';
  for m = 1:rows(modules)
    [name, call, id, first] = modules{m, :};
    for k = 1:rows(kinds)
      [value, class_name] = kinds{k, :};
      tv_expect_error(@() call(value, 2), id, sprintf('%s must be a real number, got %s', first, class_name), ...
                      sprintf('%s: %s %s', name, first, class_name));
      tv_expect_error(@() call(1, value), id, sprintf('ng must be a real number, got %s', class_name), ...
                      sprintf('%s: ng %s', name, class_name));
    end
    row = find(strcmp(not_finite(:, 1), first));
    for value = not_finite{row, 2}
      tv_expect_error(@() call(value{1}, 2), id, not_finite{row, 3}, sprintf('%s: %s %g', name, first, value{1}));
    end
    for ng = {NaN, Inf, 2^31}
      tv_expect_error(@() call(1, ng{1}), id, ng_message, sprintf('%s: ng %g', name, ng{1}));
    end
    for ng = [-Inf, -1e10]
      tv_expect(tv_same_bits(call(1, ng), img), sprintf('%s: ng %g returns the input', name, ng));
    end
    % Logical and integer scalars are numbers.
    tv_expect(tv_same_bits(call(true, int8(2)), call(1, 2)), [name ': logical and integer parameters']);
  end

  % A volume the module would overflow with its parameters: refused with the largest
  % magnitude allowed.
  huge = img;
  huge(3, 2, 1) = -3e38;
  overflows = {
    @() gradstep(huge, 1, 2),       g, 'gradstep', '3e+37'
    @() edgestep(huge, 1, 2, 0.5),  g, 'edgestep', '3e+37'
    @() pdsmooth(huge, 1, 2),       p, 'pdsmooth', '5e+36'
  };
  for k = 1:rows(overflows)
    [call, id, name, most] = overflows{k, :};
    tv_expect_error(call, id, sprintf(['the volume''s largest magnitude, 3e+38, is beyond %s, the most %s keeps ' ...
                                       'finite in single precision with these parameters'], most, name), ...
                    [name ': a volume of 3e38']);
  end

  % Values with a finite result keep working.
  moved = gradstep(img, -0.5, 1);
  tv_expect(abs(norm(double(moved(:)) - double(img(:))) - 0.5) < 1e-5, 'negative alpha steps uphill by |alpha|');
  tv_expect(tv_same_bits(edgestep(img, 0, 3, 0.5), img), 'alpha 0 changes nothing');
  tv_expect(all(isfinite(pdsmooth(img, 1e-28, 300)(:))), 'the smallest lambda accepted');
  tv_expect(all(isfinite(pdsmooth(img, Inf, 3)(:))), 'lambda Inf');
  % delta's shape is not tested, but its class is, empty or not.
  for k = 1:rows(kinds)
    [value, class_name] = kinds{k, :};
    tv_expect_error(@() edgestep(img, 1, 2, value), g, ['delta must be a real number, got ' class_name], ...
                    ['edgestep: delta ' class_name]);
  end
  for value = {{}, struct([]), '', cell(2, 0)}
    tv_expect_error(@() edgestep(img, 1, 2, value{1}), g, ['delta must be a real number, got ' class(value{1})], ...
                    ['edgestep: empty delta ' class(value{1})]);
  end
  tv_expect_error(@() edgestep(img, 1, 2, single([])), g, ...
                  'delta must be a non-zero number (Inf gives the unweighted TV)', 'edgestep: empty single delta is 0');

  % A NaN or infinite voxel would spread to the whole result: refused before any work, with
  % the count and the first in memory order as MATLAB indexes it.
  bad = img;
  bad(6, 5, 4) = Inf;
  bad(2, 3, 4) = NaN;
  bad(1, 4, 4) = -Inf;
  calls = {@() gradstep(bad), g; @() edgestep(bad, 1, 2, 0.5), g; @() pdsmooth(bad), p;
           @() rofsolve(bad, 4), 'tvreg:rofsolve'};
  for k = 1:rows(calls)
    tv_expect_error(calls{k, 1}, calls{k, 2}, 'Image holds 3 NaN or infinite voxels, the first at img(2, 3, 4)', ...
                    sprintf('non-finite voxels, call %d', k));
  end
end
