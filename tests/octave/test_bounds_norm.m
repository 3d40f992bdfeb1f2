function test_bounds_norm()
  % 'lower', L, 'upper', U and 'norm', NAME after pdsmooth's and rofsolve's positional
  % arguments: the defaults given are the call without them, the bounds keep the result in
  % [L, U] (each volume of a batch as if alone), and what the core refuses is refused under
  % the module's identifier; gradstep and edgestep do not know the options.
  img = single(0.03 * rand(7, 6, 5));
  modules = {
    % name       call with the options given                       identifier
    'pdsmooth',  @(x, varargin) pdsmooth(x, 30, 6, varargin{:}),          'CBCT:CUDA:TVdenoising'
    'rofsolve',  @(x, varargin) rofsolve(x, 60, 1e-3, 40, varargin{:}),   'tvreg:rofsolve'
  };
  bounds = 'lower and upper must be numbers with lower <= upper, lower below +Inf and upper above -Inf, got ';
  refusals = {
    {'lower', 0.5, 'upper', 0.25},  [bounds 'lower = 0.5 and upper = 0.25']
    {'lower', NaN},                 [bounds 'lower = NaN and upper = Inf']
    {'upper', -Inf},                [bounds 'lower = -Inf and upper = -Inf']
    {'lower', [0 1]},               'lower must be 1x1 (a number)'
    {'upper', 'abc'},               'upper must be 1x1 (a number)'
    {'norm', 'l1'},                 'norm must be ''isotropic'' or ''anisotropic'', got ''l1'''
    {'norm', 1},                    'norm must be ''isotropic'' or ''anisotropic'''
  };
  for m = 1:rows(modules)
    [name, call, id] = modules{m, :};
    plain = call(img);
    tv_expect(tv_same_bits(call(img, 'lower', -Inf, 'upper', Inf, 'norm', 'isotropic'), plain), ...
              [name ': the defaults given are the call without them']);
    bounded = call(img, 'Lower', 0.01, 'UPPER', single(0.02));
    tv_expect(min(bounded(:)) >= single(0.01) && max(bounded(:)) <= single(0.02), [name ': within the bounds']);
    tv_expect(~tv_same_bits(bounded, plain), [name ': the bounds change the result']);
    % Values of about 1, whose dual vectors reach the norms' dual sets, where the two differ.
    tv_expect(~tv_same_bits(call(30 * img, 'norm', 'anisotropic'), call(30 * img)), ...
              [name ': the anisotropic TV changes the result']);
    batch = cat(4, img, flip(img, 3));
    both = call(batch, 'lower', 0.01, 'norm', 'anisotropic');
    tv_expect(tv_same_bits(both(:, :, :, 2), call(flip(img, 3), 'lower', 0.01, 'norm', 'anisotropic')), ...
              [name ': a batch''s volume gets the call of its own']);
    for k = 1:rows(refusals)
      tv_expect_error(@() call(img, refusals{k, 1}{:}), id, refusals{k, 2}, sprintf('%s: refusal %d', name, k));
    end
    % The values used list the bounds and the norm where they are not the defaults, as given.
    [~, plain_used] = call(img);
    listed = {
      % options given                                   fields listed beyond the plain call's, their values
      {'lower', 0.01, 'norm', 'anisotropic'},            {'lower', 0.01; 'norm', 'anisotropic'}
      {'upper', single(0.02)},                           {'upper', single(0.02)}
      {'lower', -Inf, 'upper', Inf, 'norm', 'isotropic'}, cell(0, 2)
    };
    for k = 1:rows(listed)
      for volumes = {img, batch}
        [~, used] = call(volumes{1}, listed{k, 1}{:});
        where = sprintf('%s: values used, case %d, %d volumes', name, k, size(volumes{1}, 4));
        tv_expect(isequal(fieldnames(used), [fieldnames(plain_used); listed{k, 2}(:, 1)]), [where ': the fields']);
        for f = 1:rows(listed{k, 2})
          tv_expect(all(arrayfun(@(u) isequal(u.(listed{k, 2}{f, 1}), listed{k, 2}{f, 2}), used)), ...
                    [where ': ' listed{k, 2}{f, 1}]);
        end
      end
    end
  end
  tv_expect_error(@() gradstep(img, 0.05, 4, 'lower', 0), 'err', ...
                  'Unknown option ''lower''; the options are ''sigma'', ''spacing'' and ''slices''', ...
                  'gradstep: no bounds');
  tv_expect_error(@() edgestep(img, 0.05, 4, 0.01, 'norm', 'anisotropic'), 'err', ...
                  'Unknown option ''norm''; the options are ''sigma'', ''spacing'' and ''slices''', ...
                  'edgestep: no norm');
end
