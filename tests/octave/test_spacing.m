function test_spacing()
  % 'spacing', [dx dy dz] after every module's positional arguments: unit steps are the
  % call without them, the steps follow MATLAB's dimensions, and what the option refuses
  % is refused under the module's identifier, while calls without it keep their messages.
  img = single(0.03 * rand(7, 6, 5));
  g = 'err';
  p = 'CBCT:CUDA:TVdenoising';
  r = 'tvreg:rofsolve';
  % pdsmooth and rofsolve also take bounds and a norm, rofsolve its dual field.
  every = '''sigma'', ''spacing'' and ''slices''';
  bounded = '''sigma'', ''spacing'', ''slices'', ''lower'', ''upper'' and ''norm''';
  with_dual = '''sigma'', ''spacing'', ''slices'', ''dual'', ''lower'', ''upper'' and ''norm''';
  modules = {
    % name       call with the options given              identifier  the options
    'gradstep',  @(varargin) gradstep(img, 0.05, 4, varargin{:}),          g, every
    'edgestep',  @(varargin) edgestep(img, 0.05, 4, 0.01, varargin{:}),    g, every
    'pdsmooth',  @(varargin) pdsmooth(img, 30, 6, varargin{:}),            p, bounded
    'rofsolve',  @(varargin) rofsolve(img, 60, 1e-3, 40, varargin{:}),     r, with_dual
  };
  refused = 'spacing must be positive and finite, from 1e-18 to 1e18 along each axis, got ';
  vector = 'spacing must be a real double or single vector [dx dy dz]';
  refusals = {
    [0 1 1],          [refused '0']
    [1 -2 1],         [refused '-2']
    [1 1 NaN],        [refused 'nan']
    [Inf 1 1],        [refused 'inf']
    [1 1 1e-19],      [refused '1e-19']
    [1 1],            vector
    [1 1 1 1],        vector
    ones(3, 3),       vector
    'abc',            vector
    int32([1 1 1]),   vector
    complex([1 1 1]), vector
    {1, 1, 1},        vector
  };
  for m = 1:rows(modules)
    [name, call, id, options] = modules{m, :};
    unit = call();
    tv_expect(tv_same_bits(call('spacing', [1 1 1]), unit), [name ': unit steps are the call without them']);
    tv_expect(tv_same_bits(call('SPACING', single([1; 1; 1])), unit), [name ': any case, a single column']);
    spaced = call('spacing', [2 1 0.5]);
    tv_expect(~tv_same_bits(spaced, unit), [name ': the steps change the result']);
    tv_expect(tv_same_bits(call('spacing', [1 1 1], 'spacing', [2 1 0.5]), spaced), [name ': the last one counts']);
    for k = 1:rows(refusals)
      tv_expect_error(@() call('spacing', refusals{k, 1}), id, refusals{k, 2}, sprintf('%s: refusal %d', name, k));
    end
    tv_expect_error(@() call('spacing'), id, 'The option ''spacing'' needs a value', [name ': no value']);
    tv_expect_error(@() call('spacing', [1 1 1], 'slice', 1), id, ...
                    ['Unknown option ''slice''; the options are ' options], [name ': unknown option']);
    tv_expect_error(@() call('spacing', [1 1 1], 3, 1), id, ...
                    ['Options come in name-value pairs after the positional arguments; the options are ' options], ...
                    [name ': a number where a name belongs']);
  end
  % With the volume alone, the defaults and the steps.
  tv_expect(tv_same_bits(gradstep(img, 'spacing', [2 1 0.5]), gradstep(img, 15, 100, 'spacing', [2 1 0.5])), ...
            'gradstep: defaults before the option');
  tv_expect_error(@() rofsolve(img, 'spacing', [1 1 1]), r, ...
                  'Usage: out = rofsolve(img, lambda), rofsolve(img, lambda, tol, max_iter) or [out, info, p] = rofsolve(...)', ...
                  'rofsolve: lambda is still needed');
  tv_expect_error(@() pdsmooth(img, 4, 'spacing', [1 1 1]), p, 'Only 1 TV hyperparemter inputed', ...
                  'pdsmooth: one parameter before the option');
  tv_expect_error(@() gradstep(img, 'abc'), g, 'Only 1 POCS hyperparemter inputed', 'gradstep: other text as before');
  [~, info] = rofsolve(img, 60, 1e-3, 40, 'spacing', [2 1 0.5]);
  tv_expect(isstruct(info) && info.iterations > 0, 'rofsolve: info with the steps');

  % A volume that varies along its third dimension only: the steps of the first two divide
  % differences of zero and change nothing, the third's changes the edge weights.
  column = single(0.05 * rand(1, 1, 6));
  layered = repmat(column, [5, 4, 1]);
  third = edgestep(layered, 0.05, 4, 0.01, 'spacing', [1 1 2]);
  tv_expect(tv_same_bits(edgestep(layered, 0.05, 4, 0.01, 'spacing', [3 7 2]), third), ...
            'the first two steps are those of the first two dimensions');
  tv_expect(~tv_same_bits(edgestep(layered, 0.05, 4, 0.01, 'spacing', [3 7 1]), third), ...
            'the third step is that of the third dimension');
end
